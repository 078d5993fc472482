// The GLib owners: references, freed memory, out-parameters, and callback data
// that GLib frees through its destroy notifies. No display is needed.
#include "platform/webview/gref.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/webview/callbacks.hpp"

namespace webshell::webview {
namespace {

// Reads the count directly from the object, so the check itself takes no reference.
guint ref_count(gpointer object) {
    return G_OBJECT(object)->ref_count;
}

// Runs every source that is ready on the default main context.
void drain() {
    // With a null context and no blocking, each call dispatches one ready source and returns TRUE.
    // The loop stops once nothing is ready.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// The weak reference sets the flag when the object is finalised, which shows exactly when the last
// reference went.
TEST(GRef, TakesAndDropsEachReferenceOnce) {
    GObject* raw = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
    bool finalised = false;
    g_object_weak_ref(
        raw, [](gpointer flag, GObject*) noexcept { *static_cast<bool*>(flag) = true; },
        &finalised);
    {
        // Takes over the reference from g_object_new, so the count stays at 1.
        GRef<GObject> owner = adopt_ref(raw);
        EXPECT_EQ(ref_count(raw), 1u) << "adopting takes no reference";
        GRef<GObject> second = add_ref(raw);
        EXPECT_EQ(ref_count(raw), 2u);
        GRef<GObject> copy = second;
        EXPECT_EQ(ref_count(raw), 3u);
        GRef<GObject> moved = std::move(copy);
        EXPECT_FALSE(copy);
        EXPECT_EQ(moved.get(), raw);
        EXPECT_EQ(ref_count(raw), 3u) << "moving hands the reference over";
        // Copy-assignment drops the reference second held and takes one from moved. Both point at
        // raw, so the count stays at 3.
        second = moved;  // the old reference goes, a new one comes
        EXPECT_EQ(ref_count(raw), 3u);
        // Each of these drops one reference: 3 goes to 1, and only owner is left.
        moved.reset();
        second = nullptr;
        EXPECT_EQ(ref_count(raw), 1u);
        EXPECT_FALSE(add_ref<GObject>(nullptr));
        EXPECT_FALSE(finalised);
    }
    EXPECT_TRUE(finalised) << "the last owner released the object";

    // The same owner works for GBytes. The copy keeps the data alive after the first owner lets
    // go.
    GRef<GBytes> bytes = adopt_ref(g_bytes_new("abc", 3));
    GRef<GBytes> other = bytes;
    bytes.reset();
    ASSERT_TRUE(other);
    EXPECT_EQ(g_bytes_get_size(other.get()), 3u) << "the copy kept the bytes alive";
}

// A call that reads the value it is given and replaces it.
void replace_with_upper(char** text) {
    // The helper frees the old value itself. So out() must hand in the current pointer, and the
    // owner must then take the new one without freeing the old one again.
    char* upper = g_ascii_strup(*text, -1);
    g_free(*text);
    *text = upper;
}

TEST(GUniquePtr, OutParametersFillAndReplaceTheOwnersValue) {
    GUniquePtr<GError> error;
    GUniquePtr<char> contents;
    // The path does not exist, so the call fails, fills only the error, and leaves contents empty.
    EXPECT_FALSE(g_file_get_contents("/nonexistent/gref-test", out(contents), nullptr, out(error)));
    ASSERT_TRUE(error) << "the error reached its owner after the call";
    EXPECT_EQ(error->code, G_FILE_ERROR_NOENT);
    EXPECT_FALSE(contents);

    GUniquePtr<char> text(g_strdup("abc"));
    replace_with_upper(out(text));
    ASSERT_TRUE(text);
    EXPECT_STREQ(text.get(), "ABC") << "the call saw the old value and left the new one";

    // The char* form owns a null-terminated array of strings. "a b c" split on spaces gives 3
    // entries.
    GUniquePtr<char*> words(g_strsplit("a b c", " ", -1));
    EXPECT_EQ(g_strv_length(words.get()), 3u);
}

TEST(PostIdle, RunsOnceOnTheLoopAndFreesTheCallable) {
    // Drains first, so sources left over from earlier tests do not run during this test's counts.
    drain();
    auto token = std::make_shared<int>(0);
    int runs = 0;
    post_idle([token, &runs]() noexcept { ++runs; });
    EXPECT_EQ(runs, 0) << "never at once, even on the thread that owns the context";
    // The lambda holds a copy of token, so the count is 2 while it is queued and 1 once it has
    // been freed.
    EXPECT_EQ(token.use_count(), 2);
    drain();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(token.use_count(), 1) << "freed once it has run";
    drain();
    EXPECT_EQ(runs, 1);

    // Posted on another thread, it runs where the context is iterated.
    std::thread::id ran_on;
    // Joining before the drain makes sure the source is already queued on the default context.
    std::thread([&] {
        post_idle([&ran_on]() noexcept { ran_on = std::this_thread::get_id(); });
    }).join();
    drain();
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(InvokeOnMain, RunsAtOnceWhereTheContextCanBeAcquired) {
    drain();
    auto token = std::make_shared<int>(0);
    int runs = 0;
    // This thread can acquire the default context, so the callable runs before the call returns.
    invoke_on_main([token, &runs]() noexcept { ++runs; });
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(token.use_count(), 1) << "freed after the call";
}

void count_signal(GObject*, GParamSpec*, gpointer data) noexcept {
    // of() gets the boxed shared_ptr back from the signal's user data and increments the counter
    // it shares.
    ++*GBox<std::shared_ptr<int>>::of(data);
}

TEST(ConnectBoxed, TheDataGoesWithTheConnection) {
    // The data of a "notify" handler, kept by the connection until it goes:
    // by a disconnect, or with the object.
    for (const bool disconnect : {true, false}) {
        SCOPED_TRACE(disconnect ? "disconnected" : "object finalised");
        auto counter = std::make_shared<int>(0);
        GRef<GObject> object = adopt_ref(G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr)));
        const gulong id = connect_boxed(object.get(), "notify", G_CALLBACK(count_signal), counter);
        // The connection holds its own copy of counter until the connection is removed, either by
        // disconnecting or when the object is finalised.
        EXPECT_EQ(counter.use_count(), 2);
        g_signal_emit_by_name(object.get(), "notify", nullptr);
        EXPECT_EQ(*counter, 1);
        if (disconnect)
            g_signal_handler_disconnect(object.get(), id);
        else
            object.reset();
        EXPECT_EQ(counter.use_count(), 1);
    }
}

TEST(BytesTaking, KeepsTheContainerWithoutACopy) {
    std::vector<std::uint8_t> data(4096, 7);
    const std::uint8_t* buffer = data.data();
    // A moved vector keeps its buffer, so the GBytes data pointing at that same buffer shows that
    // nothing was copied.
    GRef<GBytes> bytes = bytes_taking(std::move(data));
    gsize size = 0;
    EXPECT_EQ(g_bytes_get_data(bytes.get(), &size), buffer);
    EXPECT_EQ(size, 4096u);

    GRef<GBytes> text = bytes_taking(std::string(100, 'x'));
    EXPECT_EQ(g_bytes_get_size(text.get()), 100u);
    // An empty string still gives a valid GBytes, of size 0.
    GRef<GBytes> empty = bytes_taking(std::string());
    EXPECT_EQ(g_bytes_get_size(empty.get()), 0u);
}

}  // namespace
}  // namespace webshell::webview
