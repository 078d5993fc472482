// A small modal prompt: a text and a Cancel button, shown over a window while
// some work runs elsewhere (for instance a fingerprint check on a blocking
// pool). The worker opens it, and closes it when the work ends; the person can
// cancel it with the button, the Escape key or the window's close button.
//
// The dialog lives on the GTK main thread. Every call here may be made from
// any thread: what touches GTK is queued on the default main context and runs
// when the main loop next runs there (never on the calling thread, also when
// the main loop is idle). GTK must be initialised on the main thread and its
// main loop must run for the dialog to appear.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/app/native_window.hpp"

namespace webshell::webview {

// A strong reference to the window that a prompt is parented to. Taking it is
// safe on any thread while the window is alive (the caller borrows the window
// for the duration of the call). The reference is released on the main
// thread. An empty parent (a null handle) gives a prompt without a parent.
class PromptParent {
  public:
    PromptParent() = default;
    explicit PromptParent(app::NativeWindowRef window);
    PromptParent(PromptParent&& other) noexcept;
    PromptParent& operator=(PromptParent&& other) noexcept;
    PromptParent(const PromptParent&) = delete;
    PromptParent& operator=(const PromptParent&) = delete;
    ~PromptParent();

    app::NativeWindowRef window() const { return app::NativeWindowRef{window_}; }

  private:
    void* window_ = nullptr;  // GtkWindow*, one reference held
};

// The handle of one open prompt. Destroying the handle closes the prompt.
class PromptDialog {
  public:
    // Opens the prompt, modal and transient for `parent`. `on_cancel` runs on
    // the main thread when the person cancels, at most once, and not once the
    // prompt has been closed by `close`. A prompt whose parent is destroyed is
    // cancelled too.
    static PromptDialog open(const PromptParent& parent, std::string text,
                             std::move_only_function<void()> on_cancel);

    PromptDialog(PromptDialog&&) noexcept = default;
    PromptDialog& operator=(PromptDialog&&) = delete;
    ~PromptDialog();

    // Closes the prompt without cancelling; idempotent.
    void close();
    // Cancels as if the person had pressed Cancel.
    void cancel();

    struct State;

  private:
    explicit PromptDialog(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace webshell::webview
