// The native side of calls sent again: what the ledger runs, answers, keeps
// and lets go.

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

Attempt attempt(const std::shared_ptr<Probe>& p) {
    return Attempt{[p](const SharedAnswer& a) {
                       ++p->answers;
                       p->last = a;
                   },
                   [p] { ++p->send_again; }};
}

SharedAnswer answer(std::string json) {
    return std::make_shared<const app::Answer>(app::Answer{true, std::move(json), {}, false});
}

const std::string kPage(32, 'a');
const CallKey kCall{"http://127.0.0.1:3000", kPage, 7};

struct Ledger : ::testing::Test {
    CallLedger ledger;
    Clock::time_point now = Clock::now();
    Admission admit(const CallKey& key, const std::shared_ptr<Probe>& p) {
        return ledger.admit(key, "queue_put", attempt(p), now);
    }
};

TEST_F(Ledger, RepeatWhileRunningWaitsForTheFirstRunsAnswer) {
    auto first = std::make_shared<Probe>(), second = std::make_shared<Probe>(),
         third = std::make_shared<Probe>();
    EXPECT_EQ(admit(kCall, first), Admission::Run);
    EXPECT_EQ(admit(kCall, second), Admission::Repeat);
    // The page gave up on the first request when it sent the second.
    EXPECT_EQ(first->send_again, 1);
    EXPECT_EQ(second->answers + second->send_again, 0);
    EXPECT_EQ(admit(kCall, third), Admission::Repeat);
    EXPECT_EQ(second->send_again, 1);

    auto result = answer("null");
    EXPECT_TRUE(ledger.finish(kCall, result, now));
    EXPECT_EQ(third->answers, 1);
    EXPECT_EQ(third->last, result);
    EXPECT_EQ(first->answers + second->answers, 0);
    EXPECT_EQ(third->send_again, 0);
    // A second answer of the same run is not the ledger's to deliver.
    EXPECT_FALSE(ledger.finish(kCall, answer("1"), now));
    EXPECT_EQ(third->answers, 1);
}

TEST_F(Ledger, RepeatAfterTheAnswerGetsTheSameAnswerUntilAcknowledged) {
    EXPECT_EQ(admit(kCall, std::make_shared<Probe>()), Admission::Run);
    auto result = answer(R"({"key":"k"})");
    ASSERT_TRUE(ledger.finish(kCall, result, now));
    EXPECT_EQ(ledger.kept(), 1u);
    for (int i = 0; i < 2; ++i) {
        auto again = std::make_shared<Probe>();
        EXPECT_EQ(admit(kCall, again), Admission::Repeat);
        EXPECT_EQ(again->answers, 1);
        EXPECT_EQ(again->last, result);  // the kept answer itself, not a copy
    }

    ledger.acknowledge(kCall.origin, kCall.page, {kCall.number});
    EXPECT_EQ(ledger.kept(), 0u);
    // Once let go, a repeat still does not run the call a second time.
    auto late = std::make_shared<Probe>();
    EXPECT_EQ(admit(kCall, late), Admission::Repeat);
    ASSERT_EQ(late->answers, 1);
    EXPECT_FALSE(late->last->ok);
    EXPECT_EQ(late->last->json,
              "\"command \\\"queue_put\\\" was sent again after its answer was delivered; it "
              "did not run again\"");
}

TEST_F(Ledger, AnswersAreKeptForABoundedTimeAndNotAcknowledgedWhileRunning) {
    EXPECT_EQ(admit(kCall, std::make_shared<Probe>()), Admission::Run);
    ledger.acknowledge(kCall.origin, kCall.page, {kCall.number});  // no answer out yet
    ASSERT_TRUE(ledger.finish(kCall, answer("null"), now));
    ledger.expire(now + CallLedger::kKeep - std::chrono::milliseconds(1));
    EXPECT_EQ(ledger.kept(), 1u);
    ledger.expire(now + CallLedger::kKeep);
    EXPECT_EQ(ledger.kept(), 0u);
    auto late = std::make_shared<Probe>();
    EXPECT_EQ(admit(kCall, late), Admission::Repeat);
    EXPECT_FALSE(late->last->ok);
}

// Another origin, another bridge or another number never reads the kept
// answer, nor lets it go.
TEST_F(Ledger, AnotherCallersKeyDoesNotReachTheKeptAnswer) {
    EXPECT_EQ(admit(kCall, std::make_shared<Probe>()), Admission::Run);
    ASSERT_TRUE(ledger.finish(kCall, answer("\"secret\""), now));
    const CallKey others[] = {
        {"http://127.0.0.1:3001", kCall.page, kCall.number},
        {"http://localhost:3000", kCall.page, kCall.number},
        {kCall.origin, std::string(31, 'a') + "b", kCall.number},
        {kCall.origin, kCall.page, kCall.number + 1},
    };
    for (const CallKey& other : others) {
        SCOPED_TRACE(other.origin + " " + other.page + " " + std::to_string(other.number));
        ledger.acknowledge(other.origin, other.page, {other.number});
        auto probe = std::make_shared<Probe>();
        EXPECT_EQ(admit(other, probe), Admission::Run);
        EXPECT_EQ(probe->answers, 0);
    }
    EXPECT_EQ(ledger.kept(), 1u);
    auto mine = std::make_shared<Probe>();
    EXPECT_EQ(admit(kCall, mine), Admission::Repeat);
    EXPECT_EQ(mine->last->json, "\"secret\"");
}

// Calls arrive in any order; each number runs once, however the numbers seen
// join up.
TEST_F(Ledger, EveryNumberRunsOnceInAnyOrder) {
    const std::uint64_t order[] = {5, 3, 1, 2, 9, 4, 8, 6};
    for (std::uint64_t n : order) {
        CallKey key{kCall.origin, kCall.page, n};
        EXPECT_EQ(admit(key, std::make_shared<Probe>()), Admission::Run) << n;
        ASSERT_TRUE(ledger.finish(key, answer(std::to_string(n)), now));
    }
    ledger.acknowledge(kCall.origin, kCall.page, {1, 2, 3, 4, 5, 6, 8, 9});
    EXPECT_EQ(ledger.kept(), 0u);
    for (std::uint64_t n : order) {
        auto probe = std::make_shared<Probe>();
        EXPECT_EQ(admit({kCall.origin, kCall.page, n}, probe), Admission::Repeat) << n;
        EXPECT_FALSE(probe->last->ok) << n;
    }
    EXPECT_EQ(admit({kCall.origin, kCall.page, 7}, std::make_shared<Probe>()), Admission::Run);
    EXPECT_EQ(admit({kCall.origin, kCall.page, 10}, std::make_shared<Probe>()), Admission::Run);
}

// The page went: waiting requests are let go, nothing is kept, and an answer
// that comes later is left to its own request.
TEST_F(Ledger, ClearLetsGoOfEverything) {
    auto waiting = std::make_shared<Probe>();
    EXPECT_EQ(admit(kCall, waiting), Admission::Run);
    const CallKey done{kCall.origin, kCall.page, 1};
    EXPECT_EQ(admit(done, std::make_shared<Probe>()), Admission::Run);
    ASSERT_TRUE(ledger.finish(done, answer("null"), now));
    ledger.clear();
    EXPECT_EQ(waiting->send_again, 1);
    EXPECT_EQ(ledger.kept(), 0u);
    EXPECT_FALSE(ledger.finish(kCall, answer("null"), now));
    EXPECT_EQ(waiting->answers, 0);
}

// The identities of a page that went are remembered, so a request of it that
// arrives late is known for what it is; the oldest are let go past a bound.
TEST_F(Ledger, ClearRemembersTheIdentitiesOfThePageThatWent) {
    EXPECT_EQ(admit(kCall, std::make_shared<Probe>()), Admission::Run);
    EXPECT_FALSE(ledger.went(kCall.origin, kCall.page));
    ledger.clear();
    EXPECT_TRUE(ledger.went(kCall.origin, kCall.page));
    EXPECT_FALSE(ledger.went("http://127.0.0.1:3001", kCall.page)) << "another origin's page";
    EXPECT_FALSE(ledger.went(kCall.origin, std::string(32, 'b')));

    // One page per clear, as each navigation makes, until the first is let go.
    for (std::size_t i = 0; i < CallLedger::kWentKept; ++i) {
        const std::string page = std::to_string(i) + std::string(32, 'c');
        EXPECT_EQ(admit({kCall.origin, page, 1}, std::make_shared<Probe>()), Admission::Run);
        ledger.clear();
        EXPECT_TRUE(ledger.went(kCall.origin, page));
    }
    EXPECT_FALSE(ledger.went(kCall.origin, kCall.page));
    EXPECT_TRUE(ledger.went(kCall.origin, "0" + std::string(32, 'c')));
}

}  // namespace
