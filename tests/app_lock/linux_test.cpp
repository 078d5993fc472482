// The Linux desktop variant against fake fingerprint tools: small scripts in
// a fixture directory per case, passed as the tool directory.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "src/app_lock/app_lock.hpp"
#include "src/app_lock/platform.hpp"
#include "src/app_lock/variants/fprintd.hpp"

namespace tarvex::app_lock {
namespace {

using namespace std::chrono_literals;
using fprintd::Tools;

// Checks the Linux desktop fingerprint lock by pointing fprintd::status and fprintd::authenticate
// at a fixture directory of fake tools, chosen by name for each case. Status cases compare
// availability and the start of the reason text. Authenticate cases compare the verdict and how
// often a prompt was opened and closed. FakePrompt stands in for the prompt and can fire the
// cancel callback from its own thread after a delay. The dialog tests use fprintd::dialog_prompt
// with a real GTK window: authenticate runs on another thread while the test thread pumps the
// default main context. The static assertion stops this file from building for any other variant.
static_assert(kBuildVariant == Variant::LinuxDesktop);

// Limits far above what a fixture takes: a test that needs a limit to pass
// sets a short one itself, and a verdict of false from the hanging tool can
// only come from cancelling.
Tools tools(const char* name) {
    // The directory is the fixtures root joined with the case name; for example "enrolled" gives
    // TARVEX_FPRINTD_FIXTURES + "/enrolled".
    return Tools{.dir = std::string(TARVEX_FPRINTD_FIXTURES) + "/" + name,
                 .list_limit = 60s,
                 .verify_limit = 120s};
}

TEST(LinuxVariant, DefaultToolDirectoryIsTheBuildSetting) {
    // Both sides come from build definitions, so this holds only while default_tools reads the
    // same setting the build passes in.
    EXPECT_EQ(fprintd::default_tools().dir, TARVEX_FPRINTD_DIR);
}

TEST(LinuxVariant, StatusTable) {
    const std::string fixtures = TARVEX_FPRINTD_FIXTURES;
    struct Case {
        const char* dir;
        bool available;
        // Only a prefix is compared because the "no-finger" message goes on with text this table
        // does not fix; available rows leave it empty and it is not read for them.
        std::string reason;  // beginning of the reason
    } cases[] = {
        {"not-installed", false,
         "The fingerprint service is not installed (no fprintd-list in " + fixtures +
             "/not-installed)."},
        {"no-reader", false,
         "No fingerprint reader is available, or the fingerprint service is not running."},
        {"no-finger", false, "No fingerprint is enrolled for "},
        {"enrolled", true, ""},
        {"invalid-utf8", true, ""},
    };
    // An available case must equal the exact available status for method "fprintd". An unavailable
    // one must report method "none" and a reason that starts with the row's prefix.
    for (const auto& c : cases) {
        const AppLockStatus s = fprintd::status(tools(c.dir));
        EXPECT_EQ(s.is_available(), c.available) << c.dir;
        if (c.available) {
            EXPECT_EQ(s, AppLockStatus::available("fprintd")) << c.dir;
        } else {
            EXPECT_EQ(s.method(), "none");
            // ASSERT stops this case before the dereference below could touch a missing reason.
            ASSERT_TRUE(s.reason()) << c.dir;
            EXPECT_TRUE(s.reason()->starts_with(c.reason)) << c.dir << ": " << *s.reason();
        }
    }
}

TEST(LinuxVariant, StatusOfAToolThatHangsIsBoundedByTheLimit) {
    Tools t = tools("hang");
    t.list_limit = 300ms;
    const auto start = std::chrono::steady_clock::now();
    const AppLockStatus s = fprintd::status(t);
    // A 10 s bound is far above the 300 ms limit but far below the 60 s default, so passing shows
    // the short limit was used.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(
        s, AppLockStatus::unavailable("The fingerprint service did not answer within 1 second."));
}

// A prompt that records what it was asked to show, and can cancel.
struct FakePrompt {
    // Guards texts and both counters, since the open and close functions may be called from
    // whatever thread authenticate uses.
    std::mutex m;
    std::vector<std::string> texts;
    int opened = 0, closed = 0;
    std::function<void()> cancel;
    // A negative delay means never cancel; zero or more starts a thread that calls on_cancel after
    // that many milliseconds.
    std::chrono::milliseconds cancel_after{-1};
    std::thread canceller;

    // A std::thread that is still joinable when destroyed terminates the program, so the canceller
    // is joined before the prompt goes away.
    ~FakePrompt() {
        if (canceller.joinable()) canceller.join();
    }
    fprintd::OpenPrompt open() {
        // The returned function captures this, so the FakePrompt must outlive both it and the
        // close function it hands back.
        return [this](std::string text, std::function<void()> on_cancel) {
            std::lock_guard lock(m);
            texts.push_back(std::move(text));
            ++opened;
            if (cancel_after.count() >= 0) {
                canceller = std::thread([on_cancel, after = cancel_after] {
                    std::this_thread::sleep_for(after);
                    on_cancel();
                });
            }
            return std::function<void()>([this] {
                std::lock_guard lock(m);
                ++closed;
            });
        };
    }
};

TEST(LinuxVariant, AuthenticateTable) {
    struct Case {
        const char* dir;
        std::expected<bool, std::string> verdict;
        bool prompted;
    } cases[] = {
        {"enrolled", true, true},
        {"no-match", false, true},
        {"invalid-utf8", true, true},
        {"no-reader", false, true},
        {"not-installed",
         std::unexpected("The fingerprint service is not installed (no fprintd-verify in " +
                         std::string(TARVEX_FPRINTD_FIXTURES) + "/not-installed)."),
         false},
    };
    for (const auto& c : cases) {
        // A fresh prompt for each case keeps opened, closed and texts counting only that case.
        FakePrompt prompt;
        auto verdict = fprintd::authenticate(tools(c.dir), "Unlock the delivery", prompt.open());
        EXPECT_EQ(verdict, c.verdict) << c.dir;
        EXPECT_EQ(prompt.opened, c.prompted ? 1 : 0) << c.dir;
        // Equal counts mean every prompt that was opened has been closed by the time authenticate
        // returns.
        EXPECT_EQ(prompt.closed, prompt.opened) << c.dir;  // closed when the check ends
        if (c.prompted) {
            EXPECT_EQ(prompt.texts.at(0), "Unlock the delivery");
        }
    }
}

TEST(LinuxVariant, AVerificationThatHangsIsStoppedAtTheLimit) {
    Tools t = tools("hang");
    t.verify_limit = 300ms;
    FakePrompt prompt;
    const auto start = std::chrono::steady_clock::now();
    auto verdict = fprintd::authenticate(t, "x", prompt.open());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(verdict, std::unexpected(
                           std::string("The fingerprint check did not finish within 1 second.")));
    // Even when the check times out, the prompt is closed exactly once.
    EXPECT_EQ(prompt.closed, 1);
}

TEST(LinuxVariant, CancellingThePromptStopsTheVerificationAndAnswersFalse) {
    FakePrompt prompt;
    prompt.cancel_after = 100ms;
    const auto start = std::chrono::steady_clock::now();
    auto verdict = fprintd::authenticate(tools("hang"), "x", prompt.open());
    // The bound is below the 120 s verify limit, so a return before it can only come from the
    // cancel fired after 100 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);  // well before the limit
    EXPECT_EQ(verdict, false);
    EXPECT_EQ(prompt.closed, 1);
}

// ---- with the real prompt dialog ------------------------------------------------

GtkWidget* find_named(GtkWidget* root, const char* name) {
    // Searches depth first, root before children, and returns the first widget with that name, or
    // nullptr.
    if (g_strcmp0(gtk_widget_get_name(root), name) == 0) return root;
    for (GtkWidget* c = gtk_widget_get_first_child(root); c; c = gtk_widget_get_next_sibling(c)) {
        if (GtkWidget* found = find_named(c, name)) return found;
    }
    return nullptr;
}

GtkWidget* find_prompt() {
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
        auto* w = GTK_WIDGET(g_list_model_get_item(toplevels, i));
        // g_list_model_get_item returns a new reference; dropping it at once leaves the window
        // held by GTK's toplevel list, so the returned pointer is borrowed.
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
        // Dispatches every ready source without blocking, then sleeps 2 ms, so GTK work runs on
        // this thread while the predicate is polled.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class LinuxVariantDialog : public testing::Test {
  protected:
    void SetUp() override {
        // Without a display gtk_init_check fails and the test is skipped; parent_ then stays null,
        // which TearDown checks.
        if (!gtk_init_check()) GTEST_SKIP() << "no display";
        parent_ = gtk_window_new();
        gtk_window_present(GTK_WINDOW(parent_));
    }
    void TearDown() override {
        if (parent_) gtk_window_destroy(GTK_WINDOW(parent_));
        // The predicate is always false, so this simply pumps for 50 ms to let the window's
        // destruction be processed.
        pump_until([] { return false; }, 50ms);
    }
    GtkWidget* parent_ = nullptr;
};

TEST_F(LinuxVariantDialog, CancelButtonStopsTheCheckAndAnswersFalse) {
    platform::Parent parent = platform::parent_of(webshell::app::NativeWindowRef{parent_});
    // authenticate runs on its own thread because this thread must keep pumping GTK for the dialog
    // to appear and react.
    auto verdict = std::async(std::launch::async, [&] {
        return fprintd::authenticate(tools("hang"), "Unlock to sign the delivery",
                                     fprintd::dialog_prompt(parent));
    });
    // Waits until the prompt window exists and is mapped before its properties are inspected.
    ASSERT_TRUE(pump_until([] { return find_prompt() && gtk_widget_get_mapped(find_prompt()); }));
    GtkWidget* prompt = find_prompt();
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(prompt)), GTK_WINDOW(parent_));
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(prompt)));
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(find_named(prompt, "webshell-prompt-text"))),
                 "Unlock to sign the delivery");
    // Activating the cancel button must end the hanging check with false and then remove the
    // prompt window.
    gtk_widget_activate(find_named(prompt, "webshell-prompt-cancel"));
    ASSERT_TRUE(pump_until([&] { return verdict.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(verdict.get(), false);
    EXPECT_TRUE(pump_until([] { return find_prompt() == nullptr; }));
}

TEST_F(LinuxVariantDialog, PromptClosesItselfWhenTheCheckEnds) {
    platform::Parent parent = platform::parent_of(webshell::app::NativeWindowRef{parent_});
    auto verdict = std::async(std::launch::async, [&] {
        // The "enrolled" fixture finishes by itself, so the prompt must close without any
        // interaction.
        return fprintd::authenticate(tools("enrolled"), "Unlock", fprintd::dialog_prompt(parent));
    });
    ASSERT_TRUE(pump_until([&] { return verdict.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(verdict.get(), true);
    EXPECT_TRUE(pump_until([] { return find_prompt() == nullptr; }));
}

}  // namespace
}  // namespace tarvex::app_lock
