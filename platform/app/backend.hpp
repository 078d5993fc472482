// The backend interface behind `App` and `Window` (platform/app/app.hpp,
// platform/app/window.hpp): what a window toolkit and web engine provide to
// the engine-free application. The engine-backed implementation lives in
// platform/webview/ (core.hpp); tests may supply their own.
//
// An `AppBackend` carries the application's engine-free record (context,
// managed state, command handler, directories, modules in service), which
// `App` serves itself, and the window operations it forwards.
//
// Thread safety: the context, state, handler and directories are immutable
// once the application runs; the modules are behind `modules_mutex`. The
// window operations, and every `WindowBackend` apart from its `label`, are
// main-thread only; the engine's backend checks it (a call from another
// thread is a fatal error).
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app/app.hpp"
#include "platform/app/module.hpp"
#include "platform/app/window.hpp"
#include "platform/runtime/mutex.hpp"

namespace webshell::app::detail {

class WindowBackend {
  public:
    virtual ~WindowBackend() = default;
    // The GtkWindow* (or the backend's own), or null once the window has
    // closed.
    virtual NativeWindowRef native_ref() const = 0;
    virtual bool is_open() const = 0;
    virtual void close() = 0;

    std::string label;
};

class AppBackend {
  public:
    virtual ~AppBackend() = default;

    // The open windows, in the order they were built.
    virtual std::vector<std::shared_ptr<WindowBackend>> open_windows() const = 0;
    // The open window with this label, or null (on every page call: no
    // allocation).
    virtual std::shared_ptr<WindowBackend> find_window(std::string_view label) const = 0;
    // Builds a window as `WindowBuilder::build` describes it.
    [[nodiscard]] virtual std::expected<Window, std::string> build_window(WindowSpec spec) = 0;

    Context context;
    StateMap state;
    CommandHandler handler;
    std::filesystem::path data_dir;
    std::filesystem::path cache_dir;

    mutable rt::Mutex modules_mutex;
    std::map<std::string, std::unique_ptr<Module>, std::less<>> modules GUARDED_BY(modules_mutex);
};

}  // namespace webshell::app::detail
