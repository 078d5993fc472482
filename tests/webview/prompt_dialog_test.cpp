// The modal prompt dialog in a real GTK window under the test display.
#include "platform/webview/prompt_dialog.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/runtime/fatal.hpp"

namespace webshell::webview {
namespace {

using namespace std::chrono_literals;

// Depth-first search by widget name, root included; returns the first match or nullptr.
GtkWidget* find_named(GtkWidget* root, const char* name) {
    if (g_strcmp0(gtk_widget_get_name(root), name) == 0) return root;
    for (GtkWidget* c = gtk_widget_get_first_child(root); c; c = gtk_widget_get_next_sibling(c)) {
        if (GtkWidget* found = find_named(c, name)) return found;
    }
    return nullptr;
}

// Searches the toplevel windows for the one named webshell-prompt. The item reference is dropped
// at once because the toplevel list keeps its own.
GtkWidget* find_prompt() {
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
        auto* w = GTK_WIDGET(g_list_model_get_item(toplevels, i));
        g_object_unref(w);
        if (g_strcmp0(gtk_widget_get_name(w), "webshell-prompt") == 0) return w;
    }
    return nullptr;
}

template <class Pred>
bool pump_until(Pred pred, std::chrono::milliseconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Shown means present and mapped, not just created.
bool prompt_shown() {
    return find_prompt() && gtk_widget_get_mapped(find_prompt());
}
bool prompt_gone() {
    return find_prompt() == nullptr;
}

class PromptDialogTest : public testing::Test {
  protected:
    // Skips when GTK cannot open a display; otherwise it presents a window to be the prompts'
    // parent.
    void SetUp() override {
        if (!gtk_init_check()) GTEST_SKIP() << "no display";
        parent_ = gtk_window_new();
        gtk_window_present(GTK_WINDOW(parent_));
    }
    void TearDown() override {
        if (parent_) gtk_window_destroy(GTK_WINDOW(parent_));
        // Lets pending destruction and idle work run, so nothing from one test reaches the next.
        pump_until([] { return false; }, 50ms);
    }
    // Opens a prompt from another thread, as the blocking pool does.
    std::optional<PromptDialog> open_from_worker(const PromptParent& parent, std::string text) {
        std::optional<PromptDialog> dialog;
        std::thread([&] {
            dialog.emplace(PromptDialog::open(parent, std::move(text), [this] {
                cancel_thread = rt::current_thread_name();
                ++cancels;
            }));
        }).join();
        return dialog;
    }
    GtkWidget* parent_ = nullptr;
    // Counts cancel callbacks. It is atomic because the thread the callback runs on is itself
    // under test.
    std::atomic<int> cancels{0};
    // Name of the thread the last cancel callback ran on.
    std::string cancel_thread;
};

TEST_F(PromptDialogTest, ShowsTheTextModallyOverItsParentAndCancelsOnce) {
    PromptParent parent(app::NativeWindowRef{parent_});
    auto dialog = open_from_worker(parent, "Confirm it is you");
    ASSERT_TRUE(pump_until(prompt_shown));
    GtkWidget* prompt = find_prompt();
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(prompt)), GTK_WINDOW(parent_));
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(prompt)));
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(find_named(prompt, "webshell-prompt-text"))),
                 "Confirm it is you");

    // Activating the cancel button stands for the user's cancel. The callback must run once, and
    // on the main thread.
    gtk_widget_activate(find_named(prompt, "webshell-prompt-cancel"));
    ASSERT_TRUE(pump_until(prompt_gone));
    EXPECT_EQ(cancels.load(), 1);
    EXPECT_EQ(cancel_thread, "main");
    dialog->cancel();  // after the end: nothing more
    dialog->close();
    // Gives any late callback the chance to run before checking that the count is still one.
    pump_until([] { return false; }, 50ms);
    EXPECT_EQ(cancels.load(), 1);
}

TEST_F(PromptDialogTest, CloseFromAnotherThreadDoesNotCancel) {
    PromptParent parent(app::NativeWindowRef{parent_});
    auto dialog = open_from_worker(parent, "x");
    ASSERT_TRUE(pump_until(prompt_shown));
    // Closing through the handle, even off the main thread, removes the prompt without calling the
    // cancel callback.
    std::thread([&] { dialog->close(); }).join();
    ASSERT_TRUE(pump_until(prompt_gone));
    EXPECT_EQ(cancels.load(), 0);
}

TEST_F(PromptDialogTest, ClosedBeforeItAppearsItNeverShows) {
    auto dialog = open_from_worker(PromptParent{}, "x");
    // The handle is destroyed before the main loop has run at all.
    dialog.reset();  // the handle closes it
    // Leaves 100ms for any queued showing to happen, had the close not stopped it.
    pump_until([] { return false; }, 100ms);
    EXPECT_TRUE(prompt_gone());
    EXPECT_EQ(cancels.load(), 0);
}

TEST_F(PromptDialogTest, TheWindowCloseButtonCancels) {
    PromptParent parent(app::NativeWindowRef{parent_});
    auto first = open_from_worker(parent, "x");
    ASSERT_TRUE(pump_until(prompt_shown));
    gtk_widget_activate_action(find_prompt(), "window.close", nullptr);  // the close button
    ASSERT_TRUE(pump_until(prompt_gone));
    EXPECT_EQ(cancels.load(), 1);
}

TEST_F(PromptDialogTest, APromptWhoseParentGoesAwayIsCancelled) {
    PromptParent parent(app::NativeWindowRef{parent_});
    auto dialog = open_from_worker(parent, "x");
    ASSERT_TRUE(pump_until(prompt_shown));
    // std::exchange clears parent_, so TearDown does not destroy the window a second time.
    gtk_window_destroy(GTK_WINDOW(std::exchange(parent_, nullptr)));
    ASSERT_TRUE(pump_until(prompt_gone));
    EXPECT_EQ(cancels.load(), 1);

    // A prompt asked for over a window that is gone by the time it would show.
    auto again = open_from_worker(parent, "x");
    // No prompt appears; the cancel arrives through the callback instead.
    ASSERT_TRUE(pump_until([&] { return cancels.load() == 2; }));
    EXPECT_TRUE(prompt_gone());
}

TEST_F(PromptDialogTest, TheParentReferenceIsReleasedOnTheMainThread) {
    GObject* window = G_OBJECT(parent_);
    // Reads the GObject reference count directly to watch the hold that PromptParent takes.
    const guint before = window->ref_count;
    std::thread([&] {
        PromptParent parent(app::NativeWindowRef{parent_});
        // Constructing a PromptParent adds exactly one reference.
        EXPECT_EQ(window->ref_count, before + 1);
    }).join();
    EXPECT_EQ(window->ref_count, before + 1);  // still held: released by the main loop
    // Running the main loop performs the release and brings the count back to where it started.
    ASSERT_TRUE(pump_until([&] { return window->ref_count == before; }));
}

}  // namespace
}  // namespace webshell::webview
