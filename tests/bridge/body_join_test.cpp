// A call's pieces gathered as one body: in order, one at a time, each once,
// and the gathered chunks read back in order, each let go once read.

#include "platform/webview/body_join.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace webshell;
using namespace webshell::webview;

namespace {

GRef<GBytes> bytes_of(const std::string& text) {
    return adopt_ref(g_bytes_new(text.data(), text.size()));
}

// Everything `body` gives, read in small reads.
std::string read_all(BodyChunks& body) {
    std::string out;
    char buf[3];
    while (std::size_t got = body.read(buf, sizeof buf)) out.append(buf, got);
    return out;
}

// Runs what `piece_read` hands back, as the transport does.
void run(const std::vector<std::function<void()>>& callbacks) {
    for (const auto& c : callbacks)
        if (c) c();
}

TEST(BodyJoin, TakesThePiecesInOrderAndAnswersEachOnceItIsRead) {
    BodyJoin join(3);
    std::vector<int> received(3);
    auto count = [&](int i) { return [&received, i] { ++received[i]; }; };
    EXPECT_EQ(join.offer(0, count(0)), BodyJoin::Offer::Take);
    join.body().add(bytes_of("{\"a\":"));
    // Sent again while it is read: answered with the first copy.
    EXPECT_EQ(join.offer(0, count(0)), BodyJoin::Offer::Duplicate);
    EXPECT_EQ(received[0], 0);
    // The next piece may not come before this one is read.
    EXPECT_EQ(join.offer(1, count(1)), BodyJoin::Offer::OutOfOrder);
    run(join.piece_read());
    EXPECT_EQ(received[0], 2);
    EXPECT_EQ(join.offer(1, count(1)), BodyJoin::Offer::Take);
    join.body().add(bytes_of("[1,2,"));
    join.body().add(bytes_of(""));  // an empty read adds nothing
    run(join.piece_read());
    EXPECT_FALSE(join.whole());
    // Sent again after it was read: answered at once.
    EXPECT_EQ(join.offer(1, count(1)), BodyJoin::Offer::Duplicate);
    EXPECT_EQ(received[1], 2);
    EXPECT_EQ(join.offer(2, count(2)), BodyJoin::Offer::Take);
    run(join.piece_read());
    EXPECT_TRUE(join.whole());
    // The last piece's request is answered with the call, not here, also
    // when it is sent again.
    EXPECT_EQ(join.offer(2, count(2)), BodyJoin::Offer::Duplicate);
    EXPECT_EQ(received, (std::vector<int>{2, 2, 0}));
    EXPECT_EQ(join.body().size(), 10u);
    EXPECT_EQ(read_all(join.body()), "{\"a\":[1,2,");
    EXPECT_EQ(join.body().size(), 10u);  // what was gathered, not what is left
}

TEST(BodyJoin, APieceAheadOfItsTurnOrPastTheLastIsOutOfOrder) {
    BodyJoin join(4);
    EXPECT_EQ(join.offer(1, {}), BodyJoin::Offer::OutOfOrder);
    EXPECT_EQ(join.offer(0, {}), BodyJoin::Offer::Take);
    run(join.piece_read());
    EXPECT_EQ(join.offer(2, {}), BodyJoin::Offer::OutOfOrder);
    EXPECT_EQ(join.offer(4, {}), BodyJoin::Offer::OutOfOrder);
    EXPECT_EQ(join.taken(), 1u);
}

TEST(BodyJoin, ChunksAreLetGoAsTheyAreRead) {
    static const char kText[] = "abcd";
    bool freed = false;
    BodyChunks body;
    body.add(adopt_ref(g_bytes_new_with_free_func(
        kText, 4, [](gpointer flag) { *static_cast<bool*>(flag) = true; }, &freed)));
    body.add(bytes_of("ef"));
    char buf[8];
    ASSERT_EQ(body.read(buf, 3), 3u);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_FALSE(freed) << "let go before it was read";
    ASSERT_EQ(body.read(buf, 8), 3u);
    EXPECT_EQ(std::string(buf, 3), "def");
    EXPECT_TRUE(freed) << "held after it was read";
    EXPECT_EQ(body.read(buf, 8), 0u);
}

}  // namespace
