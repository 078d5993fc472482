// Values handed to GLib as callback data, owned by GLib from then on: GLib
// frees each through the destroy notify it was given (when an idle source has
// run or is removed, when a signal connection goes, when bytes are
// finalised), never by hand.
//
// Thread safety: `post_idle` and `invoke_on_main` may be called on any thread;
// the callable runs on the thread that runs the default main context. The
// rest is for the thread that owns the instance concerned.
#pragma once

#include <glib-object.h>

#include <type_traits>
#include <utility>

#include "platform/webview/gref.hpp"

namespace webshell::webview {

// A `T` on the heap whose lifetime GLib ends through `destroy` (or, for a
// signal connection, `destroy_closure`).
template <class T>
struct GBox {
    template <class... Args>
    static gpointer make(Args&&... args) {
        return new T(std::forward<Args>(args)...);
    }
    static T& of(gpointer data) noexcept { return *static_cast<T*>(data); }
    static void destroy(gpointer data) noexcept { delete static_cast<T*>(data); }
    static void destroy_closure(gpointer data, GClosure*) noexcept { destroy(data); }
};

namespace detail {
template <class F>
gboolean run_once(gpointer data) noexcept {
    // An exception escaping the callable ends the process here (noexcept):
    // callables that may throw catch it themselves.
    GBox<F>::of(data)();
    return G_SOURCE_REMOVE;
}
}  // namespace detail

// Queues `fn` as an idle source on the default main context: it runs once, on
// the thread running that context, and never at once on the calling thread
// (unlike g_main_context_invoke, which runs it there whenever the calling
// thread can acquire an idle context). `fn` must not throw.
template <class F>
void post_idle(F fn, int priority = G_PRIORITY_DEFAULT) {
    GRef<GSource> source = adopt_ref(g_idle_source_new());
    g_source_set_priority(source.get(), priority);
    g_source_set_callback(source.get(), detail::run_once<F>, GBox<F>::make(std::move(fn)),
                          GBox<F>::destroy);
    g_source_attach(source.get(), g_main_context_default());
}

// Runs `fn` once through g_main_context_invoke on the default main context: at
// once when the calling thread owns (or can acquire) it, else queued. `fn`
// must not throw.
template <class F>
void invoke_on_main(F fn, int priority = G_PRIORITY_DEFAULT) {
    g_main_context_invoke_full(nullptr, priority, detail::run_once<F>, GBox<F>::make(std::move(fn)),
                               GBox<F>::destroy);
}

// Connects `handler` to `signal` of `instance` with a `T` made of `value` as
// its data (`GBox<T>::of(data)` in the handler); the value goes with the
// connection.
template <class T>
gulong connect_boxed(gpointer instance, const char* signal, GCallback handler, T value,
                     GConnectFlags flags = GConnectFlags(0)) {
    return g_signal_connect_data(instance, signal, handler, GBox<T>::make(std::move(value)),
                                 GBox<T>::destroy_closure, flags);
}

// Bytes that keep `container` (a string or a byte vector) and free it when
// they are finalised; nothing is copied.
template <class C>
[[nodiscard]] GRef<GBytes> bytes_taking(C&& container) {
    auto* owned = static_cast<std::remove_cvref_t<C>*>(
        GBox<std::remove_cvref_t<C>>::make(std::forward<C>(container)));
    return adopt_ref(g_bytes_new_with_free_func(owned->data(), owned->size(),
                                                GBox<std::remove_cvref_t<C>>::destroy, owned));
}

}  // namespace webshell::webview
