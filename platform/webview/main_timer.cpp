/*
 * Runs a stored callback once from a one-shot GLib timeout on the default main context; arming
 * first cancels any earlier source, and firing moves the callback out before calling it.
 */
#include "platform/webview/main_timer.hpp"

#include <algorithm>
#include <utility>

namespace webshell::webview {

void MainTimer::arm(std::chrono::steady_clock::duration after, std::function<void()> fire) {
    cancel();
    // Rounds up to whole milliseconds, so 1.2 ms waits 2 ms; a negative duration is clamped to 0.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(after).count();
    source_ = adopt_ref(g_timeout_source_new(static_cast<guint>(std::max<long long>(ms, 0))));
    fire_ = std::move(fire);
    g_source_set_callback(source_.get(), on_fire, this, nullptr);
    g_source_attach(source_.get(), g_main_context_default());
}

void MainTimer::cancel() {
    if (source_) g_source_destroy(source_.get());
    source_.reset();
    fire_ = nullptr;
}

gboolean MainTimer::on_fire(gpointer data) noexcept {
    auto* self = static_cast<MainTimer*>(data);
    // The source ends here; `fire` may destroy this timer or arm it again.
    std::function<void()> fire = std::move(self->fire_);
    self->source_.reset();
    if (fire) fire();
    return G_SOURCE_REMOVE;
}

}  // namespace webshell::webview
