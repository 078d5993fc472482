#include "platform/webview/prompt_dialog.hpp"

#include <gtk/gtk.h>

#include <utility>

#include "platform/runtime/mutex.hpp"
#include "platform/webview/callbacks.hpp"

namespace webshell::webview {

namespace {

using MainFn = std::move_only_function<void()>;

// Queues `fn` on the default main context. An idle source rather than
// g_main_context_invoke: invoke would run `fn` on the calling thread whenever
// that thread manages to acquire an idle context.
void queue_on_main(MainFn fn) {
    post_idle([fn = std::move(fn)]() mutable noexcept {
        try {
            fn();
        } catch (...) {
            // A fatal error has been reported by the hook; nothing may
            // unwind into GLib.
        }
    });
}

}  // namespace

// ---- PromptParent -----------------------------------------------------------

PromptParent::PromptParent(app::NativeWindowRef window) : window_(window.handle) {
    if (window_) g_object_ref(window_);  // atomic: safe on any thread
}

PromptParent::PromptParent(PromptParent&& other) noexcept
    : window_(std::exchange(other.window_, nullptr)) {}

PromptParent& PromptParent::operator=(PromptParent&& other) noexcept {
    if (this != &other) {
        PromptParent old(std::move(*this));
        window_ = std::exchange(other.window_, nullptr);
    }
    return *this;
}

PromptParent::~PromptParent() {
    if (void* window = std::exchange(window_, nullptr)) {
        // The last reference may go here, and a window is finalised on the
        // main thread only.
        try {
            queue_on_main([window] { g_object_unref(window); });
        } catch (...) {
            g_object_unref(window);  // out of memory: better than a leak
        }
    }
}

// ---- PromptDialog -----------------------------------------------------------

struct PromptDialog::State {
    explicit State(std::move_only_function<void()> cancel) : on_cancel(std::move(cancel)) {}

    std::string text;
    GRef<GtkWindow> parent;  // released on the main thread

    rt::Mutex mutex;
    bool finished GUARDED_BY(mutex) = false;
    std::move_only_function<void()> on_cancel GUARDED_BY(mutex);

    GtkWidget* window = nullptr;  // main thread only
    gulong parent_gone = 0;       // the parent's "unrealize" handler, main thread only
};

namespace {

using StatePtr = std::shared_ptr<PromptDialog::State>;

// Main thread: ends the prompt once, cancelled or closed.
void finish(const StatePtr& state, bool cancelled) {
    std::move_only_function<void()> callback;
    {
        rt::MutexLock lock(state->mutex);
        if (state->finished) return;
        state->finished = true;
        callback = std::move(state->on_cancel);
        state->on_cancel = nullptr;
    }
    if (GtkWidget* window = std::exchange(state->window, nullptr)) {
        gtk_window_destroy(GTK_WINDOW(window));
    }
    if (GRef<GtkWindow> parent = std::move(state->parent)) {
        if (gulong id = std::exchange(state->parent_gone, 0))
            g_signal_handler_disconnect(parent.get(), id);
    }
    if (cancelled && callback) {
        try {
            callback();
        } catch (...) {
        }
    }
}

// Connects `handler` with its own reference to the state.
gulong connect(gpointer instance, const char* signal, GCallback handler, const StatePtr& state) {
    return connect_boxed(instance, signal, handler, state);
}

void on_cancel_clicked(GtkButton*, gpointer data) noexcept {
    finish(GBox<StatePtr>::of(data), true);
}

gboolean on_close_request(GtkWindow*, gpointer data) noexcept {
    finish(GBox<StatePtr>::of(data), true);
    return TRUE;  // finish has destroyed the window
}

void on_destroy(GtkWidget*, gpointer data) noexcept {
    // Destroyed from outside (its parent went away): nothing to close, but
    // the prompt was not answered.
    StatePtr& state = GBox<StatePtr>::of(data);
    state->window = nullptr;
    finish(state, true);
}

void on_parent_gone(GtkWidget*, gpointer data) noexcept {
    // The parent is being destroyed (our reference only delays its disposal):
    // the prompt goes with it, unanswered.
    finish(GBox<StatePtr>::of(data), true);
}

gboolean on_escape(GtkWidget*, GVariant*, gpointer data) noexcept {
    finish(GBox<StatePtr>::of(data), true);
    return TRUE;
}

// Main thread: builds and presents the dialog, unless it ended already.
void show(const StatePtr& state) {
    {
        rt::MutexLock lock(state->mutex);
        if (state->finished) return;
    }
    if (!gtk_is_initialized()) {
        // No display to prompt on: nobody can answer.
        finish(state, true);
        return;
    }
    if (state->parent && !gtk_widget_get_realized(GTK_WIDGET(state->parent.get()))) {
        // The calling window is gone already, or was never shown.
        finish(state, true);
        return;
    }
    GtkWidget* window = gtk_window_new();
    GtkWindow* w = GTK_WINDOW(window);
    gtk_widget_set_name(window, "webshell-prompt");
    gtk_window_set_modal(w, TRUE);
    gtk_window_set_resizable(w, FALSE);
    if (state->parent) {
        gtk_window_set_transient_for(w, state->parent.get());
        gtk_window_set_destroy_with_parent(w, TRUE);
    }

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_margin_top(box, 18);
    gtk_widget_set_margin_bottom(box, 18);
    gtk_widget_set_margin_start(box, 18);
    gtk_widget_set_margin_end(box, 18);

    GtkWidget* label = gtk_label_new(state->text.c_str());
    gtk_widget_set_name(label, "webshell-prompt-text");
    gtk_label_set_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 40);
    gtk_box_append(GTK_BOX(box), label);

    GtkWidget* spinner = gtk_spinner_new();
    gtk_spinner_start(GTK_SPINNER(spinner));
    gtk_box_append(GTK_BOX(box), spinner);

    GtkWidget* cancel = gtk_button_new_with_mnemonic("_Cancel");
    gtk_widget_set_name(cancel, "webshell-prompt-cancel");
    gtk_widget_set_halign(cancel, GTK_ALIGN_END);
    gtk_box_append(GTK_BOX(box), cancel);
    gtk_window_set_child(w, box);

    GtkEventController* keys = gtk_shortcut_controller_new();
    GtkShortcutAction* action =
        gtk_callback_action_new(on_escape, GBox<StatePtr>::make(state), GBox<StatePtr>::destroy);
    gtk_shortcut_controller_add_shortcut(
        GTK_SHORTCUT_CONTROLLER(keys),
        gtk_shortcut_new(gtk_keyval_trigger_new(GDK_KEY_Escape, GdkModifierType(0)), action));
    gtk_widget_add_controller(window, keys);

    connect(cancel, "clicked", G_CALLBACK(on_cancel_clicked), state);
    connect(window, "close-request", G_CALLBACK(on_close_request), state);
    connect(window, "destroy", G_CALLBACK(on_destroy), state);
    if (state->parent) {
        state->parent_gone =
            connect(state->parent.get(), "unrealize", G_CALLBACK(on_parent_gone), state);
    }

    state->window = window;
    gtk_window_present(w);
    gtk_widget_grab_focus(cancel);
}

}  // namespace

PromptDialog PromptDialog::open(const PromptParent& parent, std::string text,
                                std::move_only_function<void()> on_cancel) {
    auto state = std::make_shared<State>(std::move(on_cancel));
    state->text = std::move(text);
    if (void* window = parent.window().handle) {
        // The caller's reference keeps the window alive while we take ours.
        state->parent = add_ref(GTK_WINDOW(window));
    }
    queue_on_main([state] { show(state); });
    return PromptDialog(std::move(state));
}

PromptDialog::~PromptDialog() {
    close();
}

void PromptDialog::close() {
    if (!state_) return;
    queue_on_main([state = state_] { finish(state, false); });
}

void PromptDialog::cancel() {
    if (!state_) return;
    queue_on_main([state = state_] { finish(state, true); });
}

}  // namespace webshell::webview
