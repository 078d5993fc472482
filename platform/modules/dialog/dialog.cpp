/*
 * Runs the save command: handle() passes "save" to save(), which checks the title and default path
 * on the calling thread, takes the call's resolver and moves to the main thread to build a modal
 * native file chooser. A heap SaveRequest carries the app, resolver, chooser and parent between
 * two signal handlers, the dialog's "response" and the parent's "destroy". Whichever runs first
 * owns and frees it, and the destructor tears down the other route. An accepted local path is
 * added to the file-system module's run-time scope before the path is sent.
 */
#include "platform/modules/dialog/dialog.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/acl/manifest.hpp"
#include "platform/app/app.hpp"
#include "platform/app/invoke.hpp"
#include "platform/modules/dialog/manifest.hpp"
#include "platform/modules/fs/fs.hpp"
#include "platform/modules/fs/manifest.hpp"
#include "platform/webview/engine.hpp"
#include "platform/webview/gref.hpp"

namespace webshell::modules::dialog {

namespace {

using webview::adopt_ref;
using webview::GRef;
using webview::GUniquePtr;

// One save dialog on its way to an answer; freed when the dialog responds.
struct SaveRequest {
    // The app handle, used in answer() to look up the file-system module.
    app::App app;
    // Shared with save()'s main-thread task, so the call can still be answered from a signal
    // handler after save() has returned.
    std::shared_ptr<app::Resolver> resolver;
    GRef<GtkFileChooserNative> chooser;
    // Used only to disconnect the destroy handler. While that handler is connected, the window has
    // not been destroyed, since its destruction would have freed this request.
    GtkWindow* parent = nullptr;
    // Zero means there is nothing to disconnect.
    gulong parent_destroy = 0;

    // Lets go of the dialog and of the parent's signal.
    ~SaveRequest() {
        if (parent_destroy) g_signal_handler_disconnect(parent, parent_destroy);
        gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(chooser.get()));
    }
};

// Returns the chosen file's local path, or its URI when it has none, and sets *is_local_path to
// tell which. Returns nullopt when no file is chosen or neither form can be had.
std::optional<std::string> chosen_destination(GtkFileChooser* chooser, bool* is_local_path) {
    GRef<GFile> file = adopt_ref(gtk_file_chooser_get_file(chooser));
    if (!file) return std::nullopt;
    std::optional<std::string> out;
    if (GUniquePtr<char> path{g_file_get_path(file.get())}) {
        out = path.get();
        *is_local_path = true;
    } else if (GUniquePtr<char> uri{g_file_get_uri(file.get())}) {
        // A destination without a local path (a remote location) is
        // answered as it is and admits no write.
        out = uri.get();
        *is_local_path = false;
    }
    return out;
}

void answer(SaveRequest& request, GtkFileChooser* chooser, int response) {
    // Any response other than Accept, such as Cancel or closing the dialog, answers null.
    if (response != GTK_RESPONSE_ACCEPT) return request.resolver->resolve_json("null");
    bool local = false;
    std::optional<std::string> destination = chosen_destination(chooser, &local);
    if (!destination) return request.resolver->resolve_json("null");
    // The file-system module, when in service, admits exactly this file; the
    // page learns the path only once that is done.
    if (local)
        if (app::Module* fs_module = request.app.module(fs::kIdentifier))
            if (auto added = fs::allow_file(*fs_module, *destination); !added)
                return request.resolver->reject(added.error());
    // A URI destination reaches this point with no scope addition.
    request.resolver->resolve_with([&](json::Writer& w) { w.string(*destination); });
}

void on_response(GtkNativeDialog* dialog, int response, gpointer data) noexcept {
    // Takes ownership at once, so the request is freed however answer() ends, even by an
    // exception. Freeing it destroys the dialog and disconnects the parent's destroy handler.
    std::unique_ptr<SaveRequest> request(static_cast<SaveRequest*>(data));
    // The handler is noexcept and runs inside GTK's C signal emission, so every exception is
    // turned into a rejection here.
    try {
        answer(*request, GTK_FILE_CHOOSER(dialog), response);
    } catch (const std::exception& e) {
        request->resolver->reject(std::string("the save dialog failed: ") + e.what());
    } catch (...) {
        request->resolver->reject("the save dialog failed");
    }
}

// The calling window went while its dialog was open: no response follows
// once the dialog is hidden, so the call is answered here.
void on_parent_destroyed(GtkWidget*, gpointer data) noexcept {
    std::unique_ptr<SaveRequest> request(static_cast<SaveRequest*>(data));
    request->parent_destroy = 0;  // the window disconnects its own handlers
    // The dialog is hidden first; freeing the request then destroys it.
    gtk_native_dialog_hide(GTK_NATIVE_DIALOG(request->chooser.get()));
    request->resolver->reject("the calling window closed while the save dialog was open");
}

// For example, "/home/u/report.csv" opens "/home/u" and proposes "report.csv", and "/report.csv"
// opens "/". "/tmp/" sets only the folder. A path not starting with '/' is proposed whole as the
// name, slashes included.
void set_default_path(GtkFileChooser* chooser, const std::string& default_path) {
    if (default_path.empty()) return;
    const std::size_t slash = default_path.find_last_of('/');
    if (default_path.front() == '/' && slash != std::string::npos) {
        const std::string folder = slash == 0 ? "/" : default_path.substr(0, slash);
        GRef<GFile> dir = adopt_ref(g_file_new_for_path(folder.c_str()));
        gtk_file_chooser_set_current_folder(chooser, dir.get(), nullptr);
        const std::string name = default_path.substr(slash + 1);
        if (!name.empty()) gtk_file_chooser_set_current_name(chooser, name.c_str());
        return;
    }
    gtk_file_chooser_set_current_name(chooser, default_path.c_str());
}

class Dialog final : public app::Module {
  public:
    Dialog() : manifest_(dialog::manifest()) {}
    std::string_view id() const override { return kIdentifier; }
    const acl::Manifest& manifest() const override { return manifest_; }

    [[nodiscard]] std::expected<void, std::string> start(app::App&) override {
        // Without a default GDK display no dialog can be shown, so the module refuses to start
        // instead of failing at each save.
        if (!gdk_display_get_default())
            return std::unexpected("there is no display to show dialogs on");
        return {};
    }

    bool handle(app::Invoke& call) override {
        // Only "save" is taken. The manifest's "message" and "open" return false, as not handled
        // here.
        if (call.command() != "save") return false;
        save(call);
        return true;
    }

  private:
    static void save(app::Invoke& call) {
        // Each optional argument is an expected holding an optional. An error rejects the call; an
        // absent value takes its default below.
        auto title = call.arg_optional_string("title");
        if (!title) return call.reject(title.error());
        auto default_path = call.arg_optional_string("default_path");
        if (!default_path) return call.reject(default_path.error());
        // GTK takes these texts as UTF-8, so invalid bytes are refused before any dialog exists.
        for (const auto* text : {&*title, &*default_path})
            if (*text && !g_utf8_validate((*text)->data(), (*text)->size(), nullptr))
                return call.reject("the dialog texts must be valid Unicode");
        auto window = call.arg_window();
        if (!window) return call.reject(window.error());
        auto app = call.arg_app();
        if (!app) return call.reject(app.error());
        // The resolver is taken out of the call so it can be answered after save() returns, from
        // the main thread or a signal handler.
        auto resolver = std::make_shared<app::Resolver>(call.take_resolver());
        // Everything is captured by value. A missing title becomes "Save File", and an empty
        // default path proposes nothing.
        webview::run_on_main([app = *app, window = *window, resolver,
                              title = title->value_or("Save File"),
                              default_path = default_path->value_or("")]() noexcept {
            auto* parent = static_cast<GtkWindow*>(window.native_ref().handle);
            // The window may close between the call and this main-thread task; its native handle
            // is then null.
            if (!parent) return resolver->reject("the calling window has closed");
            GRef<GtkFileChooserNative> chooser = adopt_ref(gtk_file_chooser_native_new(
                title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel"));
            GtkNativeDialog* dialog = GTK_NATIVE_DIALOG(chooser.get());
            gtk_native_dialog_set_modal(dialog, TRUE);
            set_default_path(GTK_FILE_CHOOSER(dialog), default_path);
            auto request =
                std::make_unique<SaveRequest>(app, resolver, std::move(chooser), parent, 0);
            // Both handlers receive the same raw pointer. The one that runs first frees the
            // request, and its destructor removes the other handler's route.
            g_signal_connect(dialog, "response", G_CALLBACK(on_response), request.get());
            request->parent_destroy =
                g_signal_connect(parent, "destroy", G_CALLBACK(on_parent_destroyed), request.get());
            gtk_native_dialog_show(dialog);
            // The first of the two handlers to run frees it.
            (void)request.release();
        });
    }

    acl::Manifest manifest_;
};

}  // namespace

std::unique_ptr<app::Module> init() {
    return std::make_unique<Dialog>();
}

}  // namespace webshell::modules::dialog
