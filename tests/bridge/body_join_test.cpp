// A call's pieces read as one body: in order, each once, and a call whose
// pieces stop coming fails rather than waits for ever.

#include "platform/webview/body_join.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace webshell;
using namespace webshell::webview;
using namespace std::chrono_literals;

namespace {

GRef<GInputStream> stream_of(const std::string& text) {
    GRef<GBytes> bytes = adopt_ref(g_bytes_new(text.data(), text.size()));
    return adopt_ref(g_memory_input_stream_new_from_bytes(bytes.get()));
}

// Callbacks posted "to the main thread", run when the test says.
struct Posted {
    std::vector<std::function<void()>> work;
    std::mutex mutex;
    std::function<void(std::function<void()>)> post() {
        return [this](std::function<void()> w) {
            std::lock_guard lock(mutex);
            work.push_back(std::move(w));
        };
    }
    void run() {
        std::vector<std::function<void()>> now;
        {
            std::lock_guard lock(mutex);
            now.swap(work);
        }
        for (auto& w : now) w();
    }
};

// Everything `join` gives, read in small reads, or the error.
std::string read_all(BodyJoin& join) {
    std::string out;
    char buf[3];
    for (;;) {
        auto got = join.read(buf, sizeof buf);
        if (!got) return "error: " + got.error();
        if (*got == 0) return out;
        out.append(buf, *got);
    }
}

TEST(BodyJoin, ReadsThePiecesInOrderAndAnswersEachOnceItIsRead) {
    Posted posted;
    BodyJoin join(3, 10s, posted.post());
    std::vector<int> received(3);
    auto count = [&](int i) { return [&received, i] { ++received[i]; }; };
    EXPECT_EQ(join.offer(0, stream_of("{\"a\":"), count(0)), BodyJoin::Offer::Taken);
    std::string body;
    std::thread reader([&] { body = read_all(join); });
    // A piece sent again before it was read is answered with the first.
    EXPECT_EQ(join.offer(0, stream_of("ignored"), count(0)), BodyJoin::Offer::Duplicate);
    EXPECT_EQ(join.offer(1, stream_of("[1,2,"), count(1)), BodyJoin::Offer::Taken);
    EXPECT_EQ(join.offer(2, GRef<GInputStream>(), count(2)), BodyJoin::Offer::Taken);
    reader.join();
    EXPECT_EQ(body, "{\"a\":[1,2,");
    posted.run();
    // The last piece's request is answered with the call, not here.
    EXPECT_EQ(received, (std::vector<int>{2, 1, 0}));
    // Sent again after it was read: answered at once.
    EXPECT_EQ(join.offer(1, stream_of("ignored"), count(1)), BodyJoin::Offer::Duplicate);
    EXPECT_EQ(received[1], 2);
}

TEST(BodyJoin, APieceOutOfOrderIsRefusedAndAFailureWakesTheReader) {
    Posted posted;
    BodyJoin join(4, 10s, posted.post());
    EXPECT_EQ(join.offer(0, stream_of("x"), {}), BodyJoin::Offer::Taken);
    EXPECT_EQ(join.offer(2, stream_of("y"), {}), BodyJoin::Offer::OutOfOrder);
    EXPECT_EQ(join.offer(4, stream_of("y"), {}), BodyJoin::Offer::OutOfOrder);
    std::string body;
    std::thread reader([&] { body = read_all(join); });
    std::this_thread::sleep_for(20ms);
    join.fail("the page went");
    reader.join();
    EXPECT_EQ(body, "error: the page went");
}

TEST(BodyJoin, APieceThatDoesNotComeFailsTheRead) {
    Posted posted;
    BodyJoin join(2, 50ms, posted.post());
    EXPECT_EQ(join.offer(0, stream_of("abc"), {}), BodyJoin::Offer::Taken);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read_all(join), "error: piece 1 of 2 did not come");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    // Nor does a piece that comes afterwards revive it.
    EXPECT_EQ(join.offer(1, stream_of("d"), {}), BodyJoin::Offer::Taken);
    char buf[4];
    EXPECT_FALSE(join.read(buf, sizeof buf));
}

}  // namespace
