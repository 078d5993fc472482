// The address grammar of page calls, as data: what each address means, and
// which are not command addresses at all.

#include "platform/webview/command_address.hpp"

#include <gtest/gtest.h>

using namespace webshell;
using namespace webshell::webview;

namespace {

// A 32-character lowercase page identity; the refused addresses show that 31 characters or
// uppercase letters are not accepted.
const std::string kPage(32, 'c');

// Builds the CallTag a row expects. Its parameters come in the order call, piece, acks, attempt,
// left, while the CallTag is filled as page, call, attempt, piece, acks, left. A defaulted
// parameter stands for a query key the address leaves out.
CallTag tag(std::optional<std::uint64_t> call, std::optional<PieceTag> piece = std::nullopt,
            std::vector<std::uint64_t> acks = {}, std::optional<std::uint64_t> attempt = {},
            bool left = false) {
    return CallTag{kPage, call, attempt, piece, std::move(acks), left};
}

// Each row pairs an address with the command it decodes to: the name is percent-decoded ("%3A"
// becomes ':' and "%2F" becomes '/'), "page=new" sets the last field with no call tag, and the
// order of the query keys does not matter.
TEST(CommandAddress, ReadsTheCommandAndItsCallTag) {
    struct Row {
        std::string uri;
        CommandAddress want;
    };
    const std::string base = "ipc://localhost/";
    const std::string page = "?page=" + kPage;
    // 9007199254740991 is the largest call number accepted; the refused list rejects
    // 9007199254740992.
    const Row rows[] = {
        {base + "queue_put", {"queue_put", std::nullopt, false}},
        {base + "module%3Afs%2Fread", {"module:fs/read", std::nullopt, false}},
        {base + "%C3%A9", {"\xc3\xa9", std::nullopt, false}},
        {base + "echo?page=new", {"echo", std::nullopt, true}},
        {base + "echo" + page + "&call=7", {"echo", tag(7), false}},
        {base + "echo" + page + "&call=7&try=3", {"echo", tag(7, {}, {}, 3), false}},
        {base + "echo" + page + "&ack=1,5,9", {"echo", tag({}, {}, {1, 5, 9}), false}},
        {base + "echo" + page + "&left=1", {"echo", tag({}, {}, {}, {}, true), false}},
        {base + "echo" + page + "&call=2&piece=0&pieces=2",
         {"echo", tag(2, PieceTag{0, 2}), false}},
        {base + "echo" + page + "&pieces=128&piece=127&call=2",
         {"echo", tag(2, PieceTag{127, 128}), false}},
        {base + "echo" + page + "&call=9007199254740991", {"echo", tag(9007199254740991u), false}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.uri);
        auto got = command_of(r.uri);
        // ASSERT ends the row on failure, so *got is never read from an error.
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, r.want);
    }
}

// Every refusal carries the same message, with the address cut to its first 200 characters.
TEST(CommandAddress, RefusesWhatIsNotACommandAddress) {
    const std::string base = "ipc://localhost/echo?";
    const std::string page = "page=" + kPage;
    std::string too_many_acks = page + "&ack=1";
    // Holds 257 ack values, from 1 through 257, more than the address accepts.
    for (int i = 2; i <= 257; ++i) too_many_acks += "," + std::to_string(i);
    // From these, a call number is nonzero with no leading zero, and a key may appear only once.
    // "try" needs a call and is at least 1. "left" only takes 1. "piece" and "pieces" come
    // together, with piece below pieces and pieces from 2 up to kMaxPieces.
    const std::string malformed[] = {
        "ipc://localhost/",
        "ipc://other/echo",
        "ipc://localhost/a/b",
        "ipc://localhost/echo#x",
        "ipc://localhost/%4",
        "ipc://localhost/%zz",
        base,
        base + page,      // neither a call nor an ack
        base + "call=1",  // no identity
        base + "page=" + std::string(31, 'c') + "&call=1",
        base + "page=" + std::string(32, 'C') + "&call=1",
        base + page + "&call=0",
        base + page + "&call=01",
        base + page + "&call=9007199254740992",
        base + page + "&call=1&call=2",
        base + page + "&call=1&extra=1",
        base + page + "&call=1&",
        base + page + "&ack=1,,2",
        base + page + "&piece=0&pieces=2",
        base + page + "&call=1&piece=0",
        base + page + "&call=1&pieces=2",
        base + page + "&call=1&piece=2&pieces=2",
        base + page + "&call=1&piece=0&pieces=1",
        base + page + "&call=1&piece=00&pieces=2",
        base + page + "&call=1&piece=0&pieces=129",
        base + page + "&ack=1&try=1",
        base + page + "&call=1&try=0",
        base + page + "&left=0",
        base + "page=new&call=1",
        too_many_acks,
    };
    for (const std::string& uri : malformed) {
        SCOPED_TRACE(uri);
        auto got = command_of(uri);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), "not a command address: " + uri.substr(0, 200));
    }
    // The escapes "%4" and "%zz" are malformed, but "%FF" is a well-formed escape that decodes to
    // a byte that is not valid UTF-8, so it gets its own message.
    auto bad_name = command_of("ipc://localhost/%FF");
    ASSERT_FALSE(bad_name);
    EXPECT_EQ(bad_name.error(), "the command name is not valid UTF-8");
    // Matches the rows where pieces=128 is read and pieces=129 is refused.
    EXPECT_EQ(kMaxPieces, 128u);
}

}  // namespace
