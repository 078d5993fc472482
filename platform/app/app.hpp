// The application builder and the running application.
//
// An application is assembled on a `Builder` (managed state, the command
// handler, the setup step) and run with its `Context`:
//
//     webshell::app::Builder builder;
//     builder.manage(MyState{...});
//     builder.invoke_handler(my_commands);
//     builder.setup([](webshell::app::App& app) -> std::expected<void, std::string> {
//         auto window = webshell::app::WindowBuilder(app, "main", WebviewUrl::app("index.html"))
//                           .build();
//         if (!window) return std::unexpected(window.error());
//         return {};
//     });
//     auto ran = std::move(builder).run(std::move(context));
//
// `run` first reads the command line (platform/webview/options.hpp). With
// `enable_gtk_app_id` set in the configuration it runs as a GTK application
// whose id is the configuration's identifier, and only once per data
// directory: a later start for the same directory asks the running one to
// present its window and returns `RunEnd::OtherInstance` without building
// anything more. Starts for other data directories run side by side; the
// first of them in a session owns the id on the session bus.
//
// `run` builds the application (the web engine, the persistent website data
// under the application's directories, the asset scheme), opens the windows
// of the configuration, calls the assets' set-up and then the setup step once
// on the main thread when the event loop is ready, and runs the event loop
// until the last window has closed. It returns an error when the application
// cannot be built. A fatal error raised on the main thread while the loop
// runs (an error returned by the setup step among them) ends the loop and is
// raised again from `run`, so the caller's guard sees it.
//
// `App` and `Window` are handles over a backend (platform/app/backend.hpp):
// what needs no engine (state, context, directories, modules, capabilities)
// they serve themselves (platform/app/app.cpp); windows they ask the backend
// for. The one backend is the web engine's (platform/webview/), and
// `Builder::run` is defined there: running an application is starting the
// engine, so a program that runs one links platform/webview, while code that
// only uses a running application's handle needs platform/app alone.
//
// Thread safety: `Builder` is used on one thread. `App` is a handle that may
// be copied to and used from any thread for its state, context and modules;
// operations on windows run on the main thread only.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/app/context.hpp"
#include "platform/app/state.hpp"
#include "platform/runtime/fatal.hpp"

namespace webshell::acl {
class CapabilityBuilder;
}

namespace webshell::app {

// A command call from page script; defined by the command bridge
// (platform/app/invoke.hpp).
class Invoke;
// Where the bridge runs an application command once it is admitted.
enum class Lane {
    // On the main thread, as soon as the call arrives: for commands that do
    // no blocking work and take no large arguments.
    Main,
    // On a small set of workers of its own, never behind bulk calls: for
    // short blocking work (a directory scan, a removal).
    Quick,
    // On the bulk workers, shared by every page: anything that may be large
    // or slow.
    Bulk,
};

// What the bridge needs to know of a command before its handler sees it.
struct CommandTraits {
    Lane lane = Lane::Bulk;
    // The command reads no arguments: its request body is neither read nor
    // checked, so any body (one that is not a JSON object too) is ignored.
    bool ignores_arguments = false;
};

// The application's single command handler: `handle` is true when it
// handled the call (and so answers it), false when the command is not its
// own; `classify`, when set, gives each command's traits (otherwise every
// command has the default ones).
struct CommandHandler {
    using Handle = std::function<bool(Invoke& call)>;
    using Classify = std::function<CommandTraits(std::string_view command)>;

    CommandHandler() = default;
    CommandHandler(std::nullptr_t) {}
    template <class F>
    requires std::is_invocable_r_v<bool, F&, Invoke&> CommandHandler(F f) : handle(std::move(f)) {}
    CommandHandler(Handle h, Classify c) : handle(std::move(h)), classify(std::move(c)) {}

    explicit operator bool() const { return static_cast<bool>(handle); }
    bool operator()(Invoke& call) const { return handle(call); }
    CommandTraits traits(std::string_view command) const {
        return classify ? classify(command) : CommandTraits{};
    }

    Handle handle;
    Classify classify;
};

class App;
using SetupStep = std::function<std::expected<void, std::string>(App& app)>;

class Module;
class Window;

namespace detail {
class AppBackend;
}

class App {
  public:
    // The value of type T under management, or null.
    template <class T>
    T* try_state() const {
        return state_map().get<T>();
    }
    // The value of type T under management; a fatal error when there is none.
    template <class T>
    T& state() const {
        T* value = try_state<T>();
        if (!value) missing_state(typeid(T));
        return *value;
    }

    const Context& context() const;
    const Config& config() const;
    const PackageInfo& package_info() const;
    const CommandHandler& command_handler() const;

    // The application's data directory (XDG data home joined with the bundle
    // identifier), created with mode 0700 when the application was built.
    const std::filesystem::path& data_dir() const;
    const std::filesystem::path& cache_dir() const;

    // Adds a module to the running application: its identifier must be new
    // and its start must succeed; it is in service from then on.
    [[nodiscard]] std::expected<void, std::string> add_module(std::unique_ptr<Module> module);
    // The module in service with this identifier, or null.
    Module* module(std::string_view id) const;

    // Resolves a run-time capability against the access-control facility's
    // manifests and adds it to the grants; from success on, the access check
    // applies it to every command call.
    [[nodiscard]] std::expected<void, std::string> add_capability(
        const acl::CapabilityBuilder& capability);

    // The open window with this label (main thread).
    std::optional<Window> window(std::string_view label) const;
    // Labels of the open windows, in the order they were built (main thread).
    std::vector<std::string> window_labels() const;

    // The application's backend (platform/app/backend.hpp), for the
    // platform's own engine-backed code.
    detail::AppBackend& backend() const { return *core_; }
    explicit App(std::shared_ptr<detail::AppBackend> backend) : core_(std::move(backend)) {}

  private:
    const StateMap& state_map() const;
    [[noreturn]] static void missing_state(const std::type_info& type);
    std::shared_ptr<detail::AppBackend> core_;
};

// How `Builder::run` ended without an error.
enum class RunEnd {
    Closed,         // the event loop ran until the last window closed
    Answered,       // the command line was answered; no window was opened
    OtherInstance,  // another instance runs for this data directory and was asked to present its
                    // window
};

class Builder {
  public:
    Builder() = default;

    // Puts a value under management; a second value of one type is a fatal
    // error.
    template <class T>
    Builder& manage(T value) {
        state_.manage(std::move(value));
        return *this;
    }
    template <class T, class... Args>
    Builder& emplace(Args&&... args) {
        state_.emplace<T>(std::forward<Args>(args)...);
        return *this;
    }
    Builder& invoke_handler(CommandHandler handler) {
        handler_ = std::move(handler);
        return *this;
    }
    Builder& setup(SetupStep step) {
        setup_ = std::move(step);
        return *this;
    }
    // A short text that the running instance hands every later start for its
    // data directory (what it was started with, for one), and the function
    // that such a later start calls with the running instance's text before
    // `run` returns `RunEnd::OtherInstance` ("" when it gave none).
    Builder& instance_note(std::string note) {
        instance_note_ = std::move(note);
        return *this;
    }
    Builder& on_other_instance(std::function<void(std::string_view running_note)> seen) {
        on_other_instance_ = std::move(seen);
        return *this;
    }

    // See the file comment. Call on the main thread.
    [[nodiscard]] std::expected<RunEnd, std::string> run(Context context) &&;

  private:
    StateMap state_;
    CommandHandler handler_;
    SetupStep setup_;
    std::string instance_note_;
    std::function<void(std::string_view)> on_other_instance_;
};

}  // namespace webshell::app
