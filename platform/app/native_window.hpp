// A reference to a window's native toolkit object, for facilities that must
// parent something to it (a dialog, a prompt) without including toolkit
// headers in their public interface.
#pragma once

namespace webshell::app {

struct NativeWindowRef {
    // The GtkWindow* on the GTK build; null when there is no native window.
    void* handle = nullptr;
};

}  // namespace webshell::app
