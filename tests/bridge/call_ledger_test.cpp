// The native side of calls sent again: what the ledger runs, answers, keeps
// and lets go, and the identities it issues.

#include "platform/webview/call_ledger.hpp"

#include <gtest/gtest.h>

#include <memory>

using namespace webshell;
using namespace webshell::webview;
using Clock = CallLedger::Clock;
using Admission = CallLedger::Admission;

namespace {

// What one attempt was told.
struct Probe {
    int answers = 0;
    int send_again = 0;
    SharedAnswer last;
};

Attempt attempt(const std::shared_ptr<Probe>& p, std::uint64_t number = 0) {
    return Attempt{[p](const SharedAnswer& a) {
                       ++p->answers;
                       p->last = a;
                   },
                   [p] { ++p->send_again; }, number};
}

SharedAnswer answer(std::string json) {
    return std::make_shared<const app::Answer>(app::Answer{true, std::move(json), {}, false});
}

const std::string kOrigin = "http://127.0.0.1:3000";

struct Ledger : ::testing::Test {
    CallLedger ledger;
    Clock::time_point now = Clock::now();
    const CallKey call{kOrigin, ledger.issue(kOrigin), 7};
    Admission admit(const CallKey& key, const std::shared_ptr<Probe>& p, std::uint64_t n = 0) {
        return ledger.admit(key, "queue_put", attempt(p, n), now);
    }
    CallKey number(std::uint64_t n) const { return {call.origin, call.page, n}; }
};

TEST_F(Ledger, IssuesIdentitiesOfThirtyTwoHexDigitsEachItsOwn) {
    const std::string other = ledger.issue(kOrigin);
    EXPECT_EQ(other.size(), 32u);
    EXPECT_EQ(other.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(other, call.page);
    EXPECT_TRUE(ledger.live(kOrigin, other));
    EXPECT_EQ(ledger.identities(), 2u);
}

TEST_F(Ledger, RepeatWhileRunningWaitsForTheFirstRunsAnswer) {
    auto first = std::make_shared<Probe>(), second = std::make_shared<Probe>(),
         third = std::make_shared<Probe>();
    EXPECT_EQ(admit(call, first), Admission::Run);
    EXPECT_EQ(admit(call, second), Admission::Repeat);
    // The page gave up on the first request when it sent the second.
    EXPECT_EQ(first->send_again, 1);
    EXPECT_EQ(second->answers + second->send_again, 0);
    EXPECT_EQ(admit(call, third), Admission::Repeat);
    EXPECT_EQ(second->send_again, 1);

    auto result = answer("null");
    EXPECT_TRUE(ledger.finish(call, result, now));
    EXPECT_EQ(third->answers, 1);
    EXPECT_EQ(third->last, result);
    EXPECT_EQ(first->answers + second->answers, 0);
    EXPECT_EQ(third->send_again, 0);
    // A second answer of the same run is not the ledger's to deliver.
    EXPECT_FALSE(ledger.finish(call, answer("1"), now));
    EXPECT_EQ(third->answers, 1);
}

// Of numbered attempts the later one waits, whichever the engine hands over
// last: an abandoned attempt that comes late is the one sent back.
TEST_F(Ledger, TheLaterAttemptWaitsWhateverOrderTheyCome) {
    auto one = std::make_shared<Probe>(), three = std::make_shared<Probe>(),
         two = std::make_shared<Probe>();
    EXPECT_EQ(admit(call, one, 1), Admission::Run);
    EXPECT_EQ(admit(call, three, 3), Admission::Repeat);
    EXPECT_EQ(one->send_again, 1);
    EXPECT_EQ(admit(call, two, 2), Admission::Repeat);
    EXPECT_EQ(two->send_again, 1) << "the abandoned attempt";
    EXPECT_EQ(three->send_again, 0) << "the live one keeps waiting";
    ASSERT_TRUE(ledger.finish(call, answer("5"), now));
    EXPECT_EQ(three->answers, 1);
    EXPECT_EQ(one->answers + two->answers, 0);
}

TEST_F(Ledger, RepeatAfterTheAnswerGetsTheSameAnswerUntilAcknowledged) {
    EXPECT_EQ(admit(call, std::make_shared<Probe>()), Admission::Run);
    auto result = answer(R"({"key":"k"})");
    ASSERT_TRUE(ledger.finish(call, result, now));
    EXPECT_EQ(ledger.kept(), 1u);
    for (int i = 0; i < 2; ++i) {
        auto again = std::make_shared<Probe>();
        EXPECT_EQ(admit(call, again), Admission::Repeat);
        EXPECT_EQ(again->answers, 1);
        EXPECT_EQ(again->last, result);  // the kept answer itself, not a copy
    }
    ledger.acknowledge(call.origin, call.page, {call.number});
    EXPECT_EQ(ledger.kept(), 0u);
    EXPECT_EQ(ledger.kept_bytes(), 0u);
    // Once let go, a repeat still does not run the call a second time.
    auto late = std::make_shared<Probe>();
    EXPECT_EQ(admit(call, late), Admission::Repeat);
    ASSERT_EQ(late->answers, 1);
    EXPECT_FALSE(late->last->ok);
    EXPECT_EQ(late->last->json,
              "\"command \\\"queue_put\\\" was sent again after its answer was delivered; it "
              "did not run again\"");
}

TEST_F(Ledger, AnswersAreKeptForABoundedTimeAndExpireAtTheEarliestDeadline) {
    EXPECT_FALSE(ledger.next_expiry());
    EXPECT_EQ(admit(call, std::make_shared<Probe>()), Admission::Run);
    ledger.acknowledge(call.origin, call.page, {call.number});  // no answer out yet
    ASSERT_TRUE(ledger.finish(call, answer("null"), now));
    EXPECT_EQ(admit(number(8), std::make_shared<Probe>()), Admission::Run);
    ASSERT_TRUE(ledger.finish(number(8), answer("8"), now + std::chrono::seconds(1)));
    EXPECT_EQ(ledger.next_expiry(), now + CallLedger::kKeep);
    ledger.expire(now + CallLedger::kKeep - std::chrono::milliseconds(1));
    EXPECT_EQ(ledger.kept(), 2u);
    ledger.expire(now + CallLedger::kKeep);
    EXPECT_EQ(ledger.kept(), 1u);
    EXPECT_EQ(ledger.next_expiry(), now + std::chrono::seconds(1) + CallLedger::kKeep);
    auto late = std::make_shared<Probe>();
    EXPECT_EQ(admit(call, late), Admission::Repeat);
    EXPECT_FALSE(late->last->ok);
}

// Another origin, an identity not issued or another number never reads the
// kept answer, nor lets it go; nothing runs under an identity not issued.
TEST_F(Ledger, AnotherCallersKeyDoesNotReachTheKeptAnswer) {
    EXPECT_EQ(admit(call, std::make_shared<Probe>()), Admission::Run);
    ASSERT_TRUE(ledger.finish(call, answer("\"secret\""), now));
    std::string forged = call.page;
    forged.back() = forged.back() == 'f' ? 'e' : 'f';
    const CallKey gone[] = {
        {"http://127.0.0.1:3001", call.page, call.number},
        {"http://localhost:3000", call.page, call.number},
        {call.origin, forged, call.number},
        {call.origin, std::string(32, 'a'), call.number},
    };
    for (const CallKey& other : gone) {
        SCOPED_TRACE(other.origin + " " + other.page);
        ledger.acknowledge(other.origin, other.page, {other.number});
        auto probe = std::make_shared<Probe>();
        EXPECT_EQ(admit(other, probe), Admission::Gone);
        EXPECT_EQ(probe->answers + probe->send_again, 0);
    }
    EXPECT_EQ(admit(number(call.number + 1), std::make_shared<Probe>()), Admission::Run);
    EXPECT_EQ(ledger.kept(), 1u);
    auto mine = std::make_shared<Probe>();
    EXPECT_EQ(admit(call, mine), Admission::Repeat);
    EXPECT_EQ(mine->last->json, "\"secret\"");
}

// Calls arrive in any order; each number runs once, however the numbers seen
// join up, and a number too far ahead of the lowest one not seen is refused.
TEST_F(Ledger, EveryNumberRunsOnceInAnyOrder) {
    const std::uint64_t order[] = {5, 3, 1, 2, 9, 4, 8, 6};
    for (std::uint64_t n : order) {
        EXPECT_EQ(admit(number(n), std::make_shared<Probe>()), Admission::Run) << n;
        ASSERT_TRUE(ledger.finish(number(n), answer(std::to_string(n)), now));
    }
    ledger.acknowledge(call.origin, call.page, {1, 2, 3, 4, 5, 6, 8, 9});
    EXPECT_EQ(ledger.kept(), 0u);
    for (std::uint64_t n : order) {
        auto probe = std::make_shared<Probe>();
        EXPECT_EQ(admit(number(n), probe), Admission::Repeat) << n;
        EXPECT_FALSE(probe->last->ok) << n;
    }
    EXPECT_EQ(admit(number(7 + CallLedger::kCallWindow), std::make_shared<Probe>()),
              Admission::TooFar);
    EXPECT_EQ(admit(number(7), std::make_shared<Probe>()), Admission::Run);
    EXPECT_EQ(admit(number(10), std::make_shared<Probe>()), Admission::Run);
    EXPECT_EQ(admit(number(10 + CallLedger::kCallWindow), std::make_shared<Probe>()),
              Admission::Run);
    // Now within the window, as the lowest number not seen has moved on.
    EXPECT_EQ(admit(number(7 + CallLedger::kCallWindow), std::make_shared<Probe>()),
              Admission::Run);
}

// The page went: waiting requests are let go, nothing is kept, an answer that
// comes later is left to its own request, and nothing runs under its
// identities again.
TEST_F(Ledger, ClearLetsGoOfEverything) {
    auto waiting = std::make_shared<Probe>();
    EXPECT_EQ(admit(call, waiting), Admission::Run);
    EXPECT_EQ(admit(number(1), std::make_shared<Probe>()), Admission::Run);
    ASSERT_TRUE(ledger.finish(number(1), answer("null"), now));
    ledger.clear();
    EXPECT_EQ(waiting->send_again, 1);
    EXPECT_EQ(ledger.kept(), 0u);
    EXPECT_EQ(ledger.identities(), 0u);
    EXPECT_FALSE(ledger.next_expiry());
    EXPECT_FALSE(ledger.finish(call, answer("null"), now));
    EXPECT_EQ(waiting->answers, 0);
    EXPECT_FALSE(ledger.live(call.origin, call.page));
    EXPECT_EQ(admit(number(2), std::make_shared<Probe>()), Admission::Gone);
    // The next page's identities are its own.
    const std::string next = ledger.issue(kOrigin);
    EXPECT_NE(next.substr(0, 16), call.page.substr(0, 16));
    EXPECT_EQ(admit({kOrigin, next, 1}, std::make_shared<Probe>()), Admission::Run);
}

// Identities are let go least recently used first past the bound, or when
// their document leaves; a call of one that was let go never runs again.
TEST_F(Ledger, AForgottenIdentityNeverRunsACallTwice) {
    EXPECT_EQ(admit(number(1), std::make_shared<Probe>()), Admission::Run);
    ASSERT_TRUE(ledger.finish(number(1), answer("null"), now));
    const CallKey busy{kOrigin, ledger.issue(kOrigin), 1};
    for (std::size_t i = 0; i + 2 < CallLedger::kIdentities; ++i) (void)ledger.issue(kOrigin);
    EXPECT_EQ(ledger.identities(), CallLedger::kIdentities);
    // `busy` was used last; `call` is the least recently used.
    EXPECT_EQ(admit(busy, std::make_shared<Probe>()), Admission::Run);
    (void)ledger.issue(kOrigin);
    EXPECT_EQ(ledger.identities(), CallLedger::kIdentities);
    EXPECT_FALSE(ledger.live(call.origin, call.page));
    EXPECT_EQ(ledger.kept(), 0u);
    auto again = std::make_shared<Probe>();
    EXPECT_EQ(admit(number(1), again), Admission::Gone);
    EXPECT_EQ(admit(number(2), again), Admission::Gone);
    EXPECT_EQ(again->answers + again->send_again, 0);

    auto waiting = std::make_shared<Probe>();
    EXPECT_EQ(admit({kOrigin, busy.page, 2}, waiting), Admission::Run);
    ledger.leave(kOrigin, busy.page);
    EXPECT_EQ(waiting->send_again, 1);
    EXPECT_EQ(admit(busy, std::make_shared<Probe>()), Admission::Gone);
    EXPECT_EQ(ledger.identities(), CallLedger::kIdentities - 1);
}

// Kept answers stay within the byte budget, the oldest let go first; a repeat
// of one let go so says, and the newest is kept even when it alone passes it.
TEST_F(Ledger, KeptAnswersStayWithinTheByteBudget) {
    const std::size_t big = CallLedger::kKeptBytes / 3 + 1;
    for (std::uint64_t n = 1; n <= 4; ++n) {
        EXPECT_EQ(admit(number(n), std::make_shared<Probe>()), Admission::Run);
        ASSERT_TRUE(ledger.finish(number(n), answer(std::string(big, 'x')), now));
        EXPECT_LE(ledger.kept_bytes(), CallLedger::kKeptBytes);
    }
    EXPECT_EQ(ledger.kept(), 2u);
    auto evicted = std::make_shared<Probe>();
    EXPECT_EQ(admit(number(1), evicted), Admission::Repeat);
    EXPECT_EQ(evicted->last->json,
              "\"command \\\"queue_put\\\" was sent again after its answer was let go unread, "
              "to keep the page's kept answers within 67108864 bytes; it did not run again\"");
    auto kept = std::make_shared<Probe>();
    EXPECT_EQ(admit(number(4), kept), Admission::Repeat);
    EXPECT_EQ(kept->last->json.size(), big);

    EXPECT_EQ(admit(number(5), std::make_shared<Probe>()), Admission::Run);
    ASSERT_TRUE(
        ledger.finish(number(5), answer(std::string(CallLedger::kKeptBytes + 1, 'y')), now));
    EXPECT_EQ(ledger.kept(), 1u);
    EXPECT_EQ(ledger.kept_bytes(), CallLedger::kKeptBytes + 1);
    // Tombstones go at their own time, and an acknowledged one at once.
    ledger.acknowledge(call.origin, call.page, {1, 5});
    EXPECT_EQ(ledger.kept(), 0u);
    ledger.expire(now + CallLedger::kKeep);
    auto late = std::make_shared<Probe>();
    EXPECT_EQ(admit(number(2), late), Admission::Repeat);
    EXPECT_EQ(late->last->json,
              "\"command \\\"queue_put\\\" was sent again after its answer was delivered; it "
              "did not run again\"");
}

}  // namespace
