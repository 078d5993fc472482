// A one-shot timer on the default main context, owned by its holder: arming
// it again replaces the earlier deadline, and it never fires once its holder
// has let it go.
//
// Thread safety: main thread only.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>

#include "platform/webview/gref.hpp"

namespace webshell::webview {

class MainTimer {
  public:
    MainTimer() = default;
    MainTimer(const MainTimer&) = delete;
    MainTimer& operator=(const MainTimer&) = delete;
    ~MainTimer() { cancel(); }

    // Runs `fire` once, `after` from now, unless armed again or cancelled
    // first. `fire` may let go of this timer.
    void arm(std::chrono::steady_clock::duration after, std::function<void()> fire);
    void cancel();
    bool armed() const { return source_.get() != nullptr; }

  private:
    static gboolean on_fire(gpointer data) noexcept;
    GRef<GSource> source_;
    std::function<void()> fire_;
};

}  // namespace webshell::webview
