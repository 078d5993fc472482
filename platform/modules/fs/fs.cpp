/*
 * Serves the file-system module's three commands. write_file replaces a whole file, open creates a
 * numbered handle tied to the calling page, and write sends bytes through such a handle. Each path
 * is first resolved and checked by admit() against the run-time set filled through allow_file, the
 * scopes of the call's grant and global scope, and the base directories set in start(). Open
 * handles live in a HandleTable that is shared with web-view signal data, so a handle closes when
 * its page starts a new load or its web view goes.
 */
#include "platform/modules/fs/fs.hpp"

#include <fcntl.h>
#include <webkit/webkit.h>

#include <map>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/acl/authority.hpp"
#include "platform/app/app.hpp"
#include "platform/app/invoke.hpp"
#include "platform/modules/fs/durable_write.hpp"
#include "platform/modules/fs/manifest.hpp"
#include "platform/modules/fs/path_scope.hpp"
#include "platform/runtime/file_system.hpp"
#include "platform/runtime/mutex.hpp"
#include "platform/webview/callbacks.hpp"
#include "platform/webview/engine.hpp"

namespace webshell::modules::fs {

namespace {

// One open file. The descriptor closes when the last user lets go, so a
// write in progress finishes even if its handle is closed meanwhile.
struct Handle {
    Handle(rt::Fd file, std::string opener) : window(std::move(opener)), fd(std::move(file)) {}

    // write() compares this label with the caller's, so only the window that opened the handle can
    // write through it.
    const std::string window;  // the label of the window that opened it
    // The descriptor is written only under this lock, so two writes on one handle never interleave
    // their bytes.
    rt::Mutex write_mutex;     // serialises writes on the descriptor
    rt::Fd fd GUARDED_BY(write_mutex);
};

// The open handles. Shared with the web-view signal connections that close
// a handle when its page goes.
struct HandleTable {
    rt::Mutex mutex;
    // Handles are shared so write() can keep one alive after dropping the table lock, even if
    // close() erases it meanwhile.
    std::map<std::uint64_t, std::shared_ptr<Handle>> open GUARDED_BY(mutex);
    // Starts at 1 and grows by one per open, so a closed handle's id is not given to a later one.
    std::uint64_t next GUARDED_BY(mutex) = 1;

    void close(std::uint64_t id) EXCLUDES(mutex) {
        // Declared before the lock, so it is destroyed after the lock is released: any descriptor
        // close happens outside the table lock. An unknown or already closed id does nothing.
        std::shared_ptr<Handle> gone;
        rt::MutexLock lock(mutex);
        if (auto it = open.find(id); it != open.end()) {
            gone = std::move(it->second);
            open.erase(it);
        }
    }
};

// Data of one web-view signal connection: closes its handle when the page
// starts loading another document, and when the connection goes (the web
// view was destroyed, or the handler disconnected itself).
struct PageWatch {
    // Weak, so a connection does not keep the table alive after the module is gone; in that case
    // nothing is closed.
    std::weak_ptr<HandleTable> table;
    std::uint64_t id;
};

// Only the start of a new load matters. Disconnecting the handler that carries this data ends the
// connection, and its notify, on_watch_gone, then closes the handle.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) noexcept {
    if (event != WEBKIT_LOAD_STARTED) return;
    g_signal_handlers_disconnect_matched(view, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, data);
}

// Runs once per connection, whether the handler was disconnected or the web view was finalized. It
// closes the handle if the table still exists, then frees the boxed PageWatch.
void on_watch_gone(gpointer data, GClosure*) noexcept {
    const PageWatch& watch = webview::GBox<PageWatch>::of(data);
    if (auto table = watch.table.lock()) table->close(watch.id);
    webview::GBox<PageWatch>::destroy(data);
}

class FileSystem final : public app::Module {
  public:
    FileSystem() : manifest_(fs::manifest()), handles_(std::make_shared<HandleTable>()) {}

    std::string_view id() const override { return kIdentifier; }
    const acl::Manifest& manifest() const override { return manifest_; }

    [[nodiscard]] std::expected<void, std::string> start(app::App& app) override {
        // admit() reads authority_ and dirs_, which are only set here.
        authority_ = app.context().acl;
        dirs_ = linux_base_dirs(app.config().identifier, app.data_dir().string(),
                                app.cache_dir().string());
        return {};
    }

    // Each comma expression runs the command, then returns true to say the call was taken.
    bool handle(app::Invoke& call) override {
        const std::string& c = call.command();
        if (c == "write_file") return write_file(call), true;
        if (c == "open") return open(call), true;
        if (c == "write") return write(call), true;
        return false;
    }

    // Resolves the path with the same resolve_path that admit() uses, so the stored entry matches
    // later checks. A repeated path is absorbed by the set.
    [[nodiscard]] std::expected<void, std::string> allow(std::string_view path) {
        auto resolved = resolve_path(path);
        if (!resolved)
            return std::unexpected(
                "the file " + std::string(path) +
                " cannot be added to the file-system scope: " + resolved.error());
        rt::MutexLock lock(scope_mutex_);
        run_time_.insert(std::move(*resolved));
        return {};
    }

  private:
    // The resolved path when admitted, else the refusal.
    [[nodiscard]] std::expected<std::string, std::string> admit(const app::Invoke& call,
                                                                const std::string& path) const {
        auto resolved = resolve_path(path);
        // A path that fails to resolve gets the same refusal text as one outside every scope.
        if (!resolved) return std::unexpected(forbidden_path(path));
        // Collects the scopes that apply to this call: one per granted entry with a scope id that
        // the authority knows, plus the module's global scope. With no authority there are none.
        std::vector<acl::Scopes> scopes;
        if (authority_) {
            for (const acl::ResolvedCommand& entry : call.grant())
                if (entry.scope_id)
                    if (auto s = authority_->command_scope(*entry.scope_id)) scopes.push_back(*s);
            if (auto s = authority_->global_scope(kIdentifier)) scopes.push_back(*s);
        }
        // run_time_ can grow through allow() on another thread, so the check holds scope_mutex_.
        rt::MutexLock lock(scope_mutex_);
        if (!admitted(*resolved, run_time_, scopes, dirs_))
            return std::unexpected(forbidden_path(path));
        return *resolved;
    }

    void write_file(app::Invoke& call) {
        auto path = call.arg_string("path");
        if (!path) return call.reject(path.error());
        auto data = call.arg_bytes("data");
        if (!data) return call.reject(data.error());
        auto resolved = admit(call, *path);
        if (!resolved) return call.reject(resolved.error());
        // The bytes go to a temporary file that is renamed over the target, so the file holds
        // either its old or its new contents.
        if (auto written = write_whole_file(*resolved, *data); !written)
            return call.reject(written.error());
        call.resolve_json("null");
    }

    void open(app::Invoke& call) {
        auto path = call.arg_string("path");
        if (!path) return call.reject(path.error());
        // When arg_value fails or gives null, the file is truncated. Any other value that is not a
        // boolean is refused.
        auto append = call.arg_value("append");
        bool appending = false;
        if (append && !(*append)->is_null()) {
            auto flag = (*append)->as_bool();
            if (!flag) return call.reject(call.invalid_argument("append", "expected a boolean"));
            appending = *flag;
        }
        auto window = call.arg_window();
        if (!window) return call.reject(window.error());
        auto resolved = admit(call, *path);
        if (!resolved) return call.reject(resolved.error());
        {
            rt::MutexLock lock(handles_->mutex);
            // The open is refused before the disk is touched once kMaxOpenHandles handles are
            // already open.
            if (handles_->open.size() >= kMaxOpenHandles)
                return call.reject("too many open files: at most " +
                                   std::to_string(kMaxOpenHandles) + " may be open at once");
        }
        // The final name is never followed: a link there could lead anywhere.
        const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | (appending ? O_APPEND : O_TRUNC);
        // A new file gets 0666 less the umask. Appending keeps the existing bytes; otherwise they
        // are truncated at open.
        auto file = rt::open_file(*resolved, flags, 0666);
        if (!file) return call.reject("could not open " + *resolved + ": " + file.error().text());
        auto handle = std::make_shared<Handle>(std::move(*file), call.window_label());
        std::uint64_t id;
        {
            rt::MutexLock lock(handles_->mutex);
            // The handle enters the table before the page watch exists, so the main-thread task
            // can close it by id if the window has gone.
            id = handles_->next++;
            handles_->open.emplace(id, std::move(handle));
        }
        // Tie the handle to the page: it closes when the window's page is
        // left or the window goes. The answer follows the connection.
        auto resolver = std::make_shared<app::Resolver>(call.take_resolver());
        // The window may have closed before this runs. The handle is then closed and the call
        // rejected, so no handle outlives its page.
        webview::run_on_main([table = handles_, id, window = *window, resolver]() noexcept {
            WebKitWebView* view = window.is_open() ? webview::Engine::web_view(window) : nullptr;
            if (!view) {
                table->close(id);
                return resolver->reject("the calling window has closed");
            }
            // The connection owns the boxed PageWatch; on_watch_gone frees it and closes the
            // handle.
            g_signal_connect_data(view, "load-changed", G_CALLBACK(on_load_changed),
                                  webview::GBox<PageWatch>::make(table, id), on_watch_gone,
                                  GConnectFlags(0));
            // The answer is the handle's id as a JSON number.
            resolver->resolve_json(std::to_string(id));
        });
    }

    void write(app::Invoke& call) {
        auto handle_arg = call.arg_value("handle");
        if (!handle_arg) return call.reject(handle_arg.error());
        auto id = (*handle_arg)->as_uint64();
        // Any value as_uint64 rejects is refused as not a file handle.
        if (!id) return call.reject(call.invalid_argument("handle", "expected a file handle"));
        auto data = call.arg_bytes("data");
        if (!data) return call.reject(data.error());
        std::shared_ptr<Handle> handle;
        {
            rt::MutexLock lock(handles_->mutex);
            // The shared_ptr is copied and the table lock released before writing, so a slow write
            // blocks neither other handles nor close().
            if (auto it = handles_->open.find(*id); it != handles_->open.end()) handle = it->second;
        }
        // A handle of another window is as unknown as a closed one.
        if (!handle || handle->window != call.window_label())
            return call.reject("unknown file handle " + std::to_string(*id));
        rt::MutexLock lock(handle->write_mutex);
        if (auto written = rt::write_all(handle->fd, std::as_bytes(std::span(*data))); !written)
            return call.reject("could not write to file handle " + std::to_string(*id) + ": " +
                               written.error().text());
        // Success answers with the number of bytes in data.
        call.resolve_json(std::to_string(data->size()));
    }

    acl::Manifest manifest_;
    std::shared_ptr<acl::Authority> authority_;
    BaseDirs dirs_;
    // Mutable so the const admit() can lock it.
    mutable rt::Mutex scope_mutex_;
    // std::less<> lets the set be searched by string_view without building a string.
    std::set<std::string, std::less<>> run_time_ GUARDED_BY(scope_mutex_);
    std::shared_ptr<HandleTable> handles_;
};

}  // namespace

std::unique_ptr<app::Module> init() {
    return std::make_unique<FileSystem>();
}

// Works only on the FileSystem object made by init(). Any other module is refused by the
// dynamic_cast, whatever its identifier.
std::expected<void, std::string> allow_file(app::Module& module, std::string_view path) {
    auto* fs = dynamic_cast<FileSystem*>(&module);
    if (!fs)
        return std::unexpected("the module \"" + std::string(module.id()) +
                               "\" is not the file-system module");
    return fs->allow(path);
}

}  // namespace webshell::modules::fs
