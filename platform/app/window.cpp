// Windows: handles over the backend's windows.

#include "platform/app/window.hpp"

#include "platform/app/app.hpp"
#include "platform/app/backend.hpp"

namespace webshell::app {

// ---- Window -------------------------------------------------------------------

const std::string& Window::label() const {
    return core_->label;
}
const std::string& Window::webview_label() const {
    // The web view carries the window's label, so both accessors return the same string.
    return core_->label;
}
NativeWindowRef Window::native_ref() const {
    // These forward to the shared backend; copies of a Window hold one backend, so closing through
    // any copy closes the same window.
    return core_->native_ref();
}
bool Window::is_open() const {
    return core_->is_open();
}
void Window::close() {
    core_->close();
}

// ---- WindowBuilder ------------------------------------------------------------

WindowBuilder::WindowBuilder(App& app, std::string label, WebviewUrl url) : app_(app) {
    // Settings never given keep the WindowSpec defaults: 800 by 600, main-frame checks only, no
    // title and no callback.
    spec_.label = std::move(label);
    spec_.url = std::move(url);
}

WindowBuilder& WindowBuilder::on_navigation(NavigationCallback callback) {
    spec_.navigation = std::move(callback);
    return *this;
}
WindowBuilder& WindowBuilder::navigation_frames(NavigationFrames frames) {
    spec_.frames = frames;
    return *this;
}
WindowBuilder& WindowBuilder::title(std::string title) {
    spec_.title = std::move(title);
    return *this;
}
WindowBuilder& WindowBuilder::size(int width, int height) {
    spec_.width = width;
    spec_.height = height;
    return *this;
}

std::expected<Window, std::string> WindowBuilder::build() {
    // The spec is moved into the backend, which returns the window or the error described for
    // build.
    return app_.backend().build_window(std::move(spec_));
}

}  // namespace webshell::app
