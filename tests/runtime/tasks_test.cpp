/*
 * Drives the task runtime end to end: spawn_blocking runs a job on a thread whose name starts with
 * the runtime's name and "-blocking-", its answer reaches the Done sink on a "-worker-" thread,
 * and spawn runs a task that answers later through a Reply. Three helpers share state between the
 * test thread and the runtime's threads, each under its own mutex. HookRecorder swaps in a fatal
 * hook and logs each report, Answers collects outcomes with the thread they arrived on, and Gate
 * holds jobs until the test opens it. Every wait gives up after 20 seconds and returns false, so
 * the tests assert on it instead of hanging.
 */
#include "platform/runtime/tasks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/app/job_failure.hpp"

namespace webshell::rt {
namespace {

using namespace std::chrono_literals;

// Installs a hook that records where and what, and restores the previous one.
struct HookRecorder {
    // Guards seen, because the hook is called from runtime threads while the test reads through
    // get.
    std::mutex m;
    std::vector<std::pair<std::string, std::string>> seen;  // thread, text
    // The hook in force before construction; the destructor puts it back so the swap does not
    // outlive the test.
    FatalHook previous;
    HookRecorder() {
        previous = take_hook();
        set_hook([this](const FatalInfo& info) {
            std::lock_guard lock(m);
            seen.emplace_back(std::string(info.thread_name),
                              std::string(info.payload.text().value_or("<none>")));
        });
    }
    ~HookRecorder() { set_hook(previous); }
    // Returns a copy made under the lock, so the caller can iterate while late reports could still
    // arrive.
    std::vector<std::pair<std::string, std::string>> get() {
        std::lock_guard lock(m);
        return seen;
    }
};

// Collects answers and lets the test wait for a number of them.
template <class T>
struct Answers {
    struct Entry {
        Outcome<T> outcome;
        // Name of the thread the sink ran on, read at the moment the answer is stored.
        std::string thread;
    };
    std::mutex m;
    std::condition_variable cv;
    // Kept in arrival order, which the completion-order test relies on.
    std::vector<Entry> got;

    // Each call makes a new callback that appends under the lock and wakes every wait_for; it
    // captures a raw this, so the Answers must outlive any runtime still able to call it.
    Done<T> sink() {
        return [this](Outcome<T> o) {
            std::lock_guard lock(m);
            got.push_back(Entry{std::move(o), current_thread_name()});
            cv.notify_all();
        };
    }
    // True once at least n answers are in, false if 20 seconds pass first.
    bool wait_for(std::size_t n) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, 20s, [&] { return got.size() >= n; });
    }
};

// A gate that jobs wait at until the test opens it (bounded, so a fault
// fails the test instead of hanging it).
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int waiting = 0;
    // Counts the caller as waiting and wakes wait_waiting before blocking; if the gate stays shut
    // for 20 seconds it returns false and the job simply carries on.
    bool pass() {
        std::unique_lock lock(m);
        ++waiting;
        cv.notify_all();
        return cv.wait_for(lock, 20s, [&] { return open; });
    }
    // Opens the gate for good: current waiters wake and later calls to pass return at once.
    void release() {
        std::lock_guard lock(m);
        open = true;
        cv.notify_all();
    }
    // True once n callers have reached pass, that is, n jobs are inside their bodies at the same
    // moment.
    bool wait_waiting(int n) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, 20s, [&] { return waiting >= n; });
    }
};

// Twelve jobs each block at the gate until all twelve have arrived, which can only happen because
// max_blocking is 12; with fewer blocking threads wait_waiting would time out and the test would
// fail.
TEST(Runtime, ManyJobsRunSideBySideAndEachIsAnsweredOnce) {
    constexpr int kN = 12;
    Answers<int> answers;
    Gate gate;
    {
        // The runtime lives in this block so it is destroyed before the checks below, showing no
        // extra answer turns up during its shutdown.
        Runtime rt(RuntimeOptions{.workers = 2, .max_blocking = kN, .name = "rt"});
        for (int i = 0; i < kN; ++i) {
            rt.spawn_blocking<int>(
                "square",
                [&gate, i] {
                    // The job body runs on a blocking thread, while its answer is checked further
                    // down to arrive on a worker thread.
                    EXPECT_TRUE(current_thread_name().starts_with("rt-blocking-"));
                    // Every job waits until all of them run: only possible
                    // when they run side by side.
                    gate.pass();
                    return i * i;
                },
                answers.sink());
        }
        ASSERT_TRUE(gate.wait_waiting(kN));
        gate.release();
        ASSERT_TRUE(answers.wait_for(kN));
    }
    ASSERT_EQ(answers.got.size(), static_cast<std::size_t>(kN));  // and no more after shutdown
    // A multiset because answers come in any order; for kN = 12 the expected squares are 0, 1, 4,
    // ... 121.
    std::multiset<int> values;
    for (auto& e : answers.got) {
        ASSERT_TRUE(e.outcome.has_value());
        values.insert(*e.outcome);
        EXPECT_TRUE(e.thread.starts_with("rt-worker-")) << e.thread;
    }
    std::multiset<int> expected;
    for (int i = 0; i < kN; ++i) expected.insert(i * i);
    EXPECT_EQ(values, expected);
}

// One worker and four blocking threads: slow is held at its gate while fast finishes, so answers
// follow the order jobs finish, not the order they were spawned.
TEST(Runtime, AnswersArriveInCompletionOrder) {
    Answers<std::string> answers;
    Gate slow;
    Runtime rt(RuntimeOptions{.workers = 1, .max_blocking = 4});
    rt.spawn_blocking<std::string>(
        "slow",
        [&slow] {
            slow.pass();
            return std::string("slow");
        },
        answers.sink());
    // Waiting until slow is inside its body makes sure it started before fast was spawned.
    ASSERT_TRUE(slow.wait_waiting(1));
    rt.spawn_blocking<std::string>(
        "fast", [] { return std::string("fast"); }, answers.sink());
    ASSERT_TRUE(answers.wait_for(1));
    slow.release();
    ASSERT_TRUE(answers.wait_for(2));
    EXPECT_EQ(*answers.got[0].outcome, "fast");
    EXPECT_EQ(*answers.got[1].outcome, "slow");
}

// Three ways a job can end badly (fatal with text, fatal_value with no text, an ordinary
// exception) each become a FatalError failure and are each reported once to the hook on a blocking
// thread.
TEST(Runtime, FatalErrorInAJobIsReportedThenBecomesItsFailure) {
    HookRecorder hook;
    Answers<int> answers;
    Runtime rt(RuntimeOptions{.name = "rt"});
    rt.spawn_blocking<int>(
        "lookup", []() -> int { fatal("no \"reader\"\nat all"); }, answers.sink());
    rt.spawn_blocking<int>(
        "lookup2", []() -> int { fatal_value(42); }, answers.sink());
    rt.spawn_blocking<int>(
        "lookup3", []() -> int { throw std::runtime_error("oops"); }, answers.sink());
    ASSERT_TRUE(answers.wait_for(3));

    std::map<std::string, std::string> by_task;
    for (auto& e : answers.got) {
        ASSERT_FALSE(e.outcome.has_value());
        EXPECT_EQ(e.outcome.error().kind(), JobFailure::Kind::FatalError);
        by_task[e.outcome.error().task()] = app::describe(e.outcome.error());
    }
    // describe puts the text in quotes with its quotes and newline escaped; a failure without text
    // gets no colon part, and an exception's message is prefixed with "uncaught exception: ".
    EXPECT_EQ(by_task["lookup"],
              "job of task lookup failed with a fatal error: \"no \\\"reader\\\"\\nat all\"");
    EXPECT_EQ(by_task["lookup2"], "job of task lookup2 failed with a fatal error");
    EXPECT_EQ(by_task["lookup3"],
              "job of task lookup3 failed with a fatal error: \"uncaught exception: oops\"");

    auto seen = hook.get();
    ASSERT_EQ(seen.size(), 3u);
    for (auto& [thread, text] : seen) EXPECT_TRUE(thread.starts_with("rt-blocking-")) << thread;
    std::set<std::string> texts;
    for (auto& s : seen) texts.insert(s.second);
    EXPECT_TRUE(texts.contains("no \"reader\"\nat all"));
    EXPECT_TRUE(texts.contains("<none>"));
    EXPECT_TRUE(texts.contains("uncaught exception: oops"));
}

// chain answers from the callback of a nested job (20 + 1 = 21), boom fails, forgot drops its
// Reply and is cancelled, and twice is answered with its first value only; only boom reaches the
// hook.
TEST(Runtime, TasksAnswerLaterThroughTheirReply) {
    HookRecorder hook;
    Answers<int> answers;
    Runtime rt;
    // A task that waits for a job without holding a thread.
    rt.spawn<int>(
        "chain",
        [&rt](Reply<int> reply) {
            // The Reply is moved into the job's callback, so the task returns at once without
            // holding a thread and answers when the job does.
            rt.spawn_blocking<int>(
                "chain", [] { return 20; },
                [reply = std::move(reply)](Outcome<int> o) mutable { reply(o.value_or(0) + 1); });
        },
        answers.sink());
    rt.spawn<int>(
        "boom", [](Reply<int>) { fatal("task failed"); }, answers.sink());
    rt.spawn<int>(
        "forgot", [](Reply<int>) {}, answers.sink());
    rt.spawn<int>(
        "twice",
        [](Reply<int> reply) {
            reply(1);
            // The second call has no effect: exactly four answers arrive and twice yields 1, never
            // 2.
            reply(2);
        },
        answers.sink());
    ASSERT_TRUE(answers.wait_for(4));
    // Shutting down before counting shows that no late answer, such as a second one from twice,
    // arrives afterwards.
    rt.shutdown();
    ASSERT_EQ(answers.got.size(), 4u);
    std::map<std::string, std::string> by_task;
    for (auto& e : answers.got) {
        if (e.outcome) {
            by_task[std::to_string(*e.outcome)] = "value";
        } else {
            by_task[e.outcome.error().task()] = app::describe(e.outcome.error());
        }
    }
    EXPECT_EQ(by_task["21"], "value");
    EXPECT_EQ(by_task["1"], "value");
    EXPECT_EQ(by_task["boom"], "job of task boom failed with a fatal error: \"task failed\"");
    // A Reply destroyed without being called answers Cancelled.
    EXPECT_EQ(by_task["forgot"], "job of task forgot was cancelled by the task runtime");
    EXPECT_EQ(hook.get().size(), 1u);
}

// The job captures the only shared_ptr; its callback finds the weak_ptr already expired, so a
// job's captures are destroyed before its answer is delivered.
TEST(Runtime, AJobsCapturesAreReleasedBeforeItsAnswer) {
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> watch = held;
    Answers<bool> answers;
    Runtime rt;
    rt.spawn_blocking<bool>(
        "hold", [held = std::move(held)] { return *held == 1; },
        [&answers, watch](Outcome<bool> o) mutable {
            bool ok = o.value_or(false) && watch.expired();
            // Sends the combined check through a fresh sink of the same Answers.
            answers.sink()(Outcome<bool>(ok));
        });
    ASSERT_TRUE(answers.wait_for(1));
    EXPECT_TRUE(*answers.got[0].outcome);
}

// With the single blocking thread held at its gate and three jobs queued behind it, shutdown waits
// for the running job (released 50 ms later), which answers 7, and answers the three queued jobs
// Cancelled.
TEST(Runtime, ShutdownCancelsWhatDidNotStartAndWaitsForWhatRuns) {
    Answers<int> answers;
    Gate running;
    auto rt = std::make_unique<Runtime>(RuntimeOptions{.workers = 1, .max_blocking = 1});
    rt->spawn_blocking<int>(
        "running",
        [&running] {
            running.pass();
            return 7;
        },
        answers.sink());
    ASSERT_TRUE(running.wait_waiting(1));
    // The only pool thread is busy: these wait in the queue.
    for (int i = 0; i < 3; ++i) {
        rt->spawn_blocking<int>(
            "queued", [] { return 0; }, answers.sink());
    }
    // Released from another thread because shutdown blocks the test thread until the running job
    // ends.
    std::thread opener([&running] {
        std::this_thread::sleep_for(50ms);
        running.release();
    });
    rt->shutdown();
    opener.join();
    // All four answers are present as soon as shutdown returns, with no wait_for needed.
    ASSERT_EQ(answers.got.size(), 4u);

    // After shutdown new work is cancelled at once, on the calling thread.
    rt->spawn_blocking<int>(
        "late", [] { return 0; }, answers.sink());
    rt->spawn<int>(
        "late-task", [](Reply<int> r) { r(1); }, answers.sink());
    // Both late answers have arrived before the spawn calls return, making 1 value and 5
    // cancellations in all.
    ASSERT_EQ(answers.got.size(), 6u);
    rt.reset();

    int values = 0, cancelled = 0;
    for (auto& e : answers.got) {
        if (e.outcome) {
            EXPECT_EQ(*e.outcome, 7);
            ++values;
        } else {
            EXPECT_EQ(e.outcome.error().kind(), JobFailure::Kind::Cancelled);
            EXPECT_EQ(app::describe(e.outcome.error()), "job of task " + e.outcome.error().task() +
                                                            " was cancelled by the task runtime");
            ++cancelled;
        }
    }
    EXPECT_EQ(values, 1);
    EXPECT_EQ(cancelled, 5);
    // The test thread is expected to carry the name "main", which proves the late cancellations
    // ran on the caller.
    EXPECT_EQ(answers.got[4].thread, "main");
    EXPECT_EQ(answers.got[5].thread, "main");
}

// Calling shutdown from inside a task is fatal: reply(0) is never reached, the task fails with
// FatalError, and the hook sees the report on a worker thread.
TEST(Runtime, ShutdownFromItsOwnThreadIsAFatalError) {
    HookRecorder hook;
    Answers<int> answers;
    Runtime rt;
    rt.spawn<int>(
        "suicide",
        [&rt](Reply<int> reply) {
            rt.shutdown();
            reply(0);
        },
        answers.sink());
    ASSERT_TRUE(answers.wait_for(1));
    ASSERT_FALSE(answers.got[0].outcome.has_value());
    EXPECT_EQ(answers.got[0].outcome.error().kind(), JobFailure::Kind::FatalError);
    ASSERT_EQ(hook.get().size(), 1u);
    EXPECT_TRUE(hook.get()[0].first.starts_with("rt-worker-"));
}

}  // namespace
}  // namespace webshell::rt
