/*
 * Tests fatal, which passes a FatalInfo (payload, source location, thread name) to the installed
 * hook and then throws FatalError. RecordingHook takes the current hook, installs one that records
 * each call, and puts the old hook back when it is destroyed, so each test sees only its own
 * calls. Further tests check that a PoisonMutex stays poisoned once a fatal unwinds through a
 * holder, that write_stderr waits for a stdio writer holding the stream lock, and how
 * os_error_text formats a system error.
 */
#include "platform/runtime/fatal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/runtime/os_error.hpp"
#include "platform/runtime/poison_mutex.hpp"

namespace webshell::rt {
namespace {

// Installs a recording hook for one test and restores the previous one.
struct RecordingHook {
    // One record per hook call. kind is set from whichever payload accessor returns non-null:
    // static text, owned text or neither.
    struct Seen {
        std::string kind;
        std::string text;
        std::optional<SourceLocation> location;
        std::string thread;
    };
    std::vector<Seen> seen;
    FatalHook previous;
    RecordingHook() {
        // Removes the current hook and keeps it so that the destructor can put it back.
        previous = take_hook();
        set_hook([this](const FatalInfo& info) {
            Seen s;
            if (auto* t = info.payload.as_static_text()) {
                s.kind = "static";
                s.text = std::string(*t);
            } else if (auto* t = info.payload.as_owned_text()) {
                s.kind = "owned";
                s.text = *t;
            } else {
                s.kind = "other";
            }
            s.location = info.location;
            // Copied into an owned string so the record keeps its own text.
            s.thread = std::string(info.thread_name);
            seen.push_back(std::move(s));
        });
    }
    ~RecordingHook() { set_hook(previous); }
};

TEST(Fatal, HookSeesEveryPayloadKindBeforeUnwinding) {
    RecordingHook hook;
    int line = 0;
    try {
        // The line of the fatal call below, which the thrown location must match.
        line = __LINE__ + 1;
        fatal("fixed text");
    } catch (const FatalError& e) {
        EXPECT_STREQ(e.what(), "fixed text");
        ASSERT_TRUE(e.location());
        EXPECT_EQ(e.location()->line, static_cast<std::uint32_t>(line));
    }
    // A std::string argument produces an owned-text payload, while the literal above produced
    // static text.
    EXPECT_THROW(fatal(std::string("formatted ") + std::to_string(42)), FatalError);
    try {
        // A value that is not text: what() falls back to "(no message)" and the value stays
        // reachable through as_other.
        fatal_value(7);
    } catch (const FatalError& e) {
        EXPECT_STREQ(e.what(), "(no message)");
        ASSERT_NE(e.payload().as_other(), nullptr);
        EXPECT_EQ(std::any_cast<int>(*e.payload().as_other()), 7);
    }
    ASSERT_EQ(hook.seen.size(), 3u);
    EXPECT_EQ(hook.seen[0].kind, "static");
    EXPECT_EQ(hook.seen[0].text, "fixed text");
    EXPECT_TRUE(hook.seen[0].location->file.ends_with("fatal_test.cpp"));
    EXPECT_GT(hook.seen[0].location->column, 0u);
    EXPECT_EQ(hook.seen[1].kind, "owned");
    EXPECT_EQ(hook.seen[1].text, "formatted 42");
    EXPECT_EQ(hook.seen[2].kind, "other");
    EXPECT_EQ(hook.seen[0].thread, "main");
}

TEST(Fatal, TakeHookLeavesTheDefaultInPlace) {
    RecordingHook hook;
    // A second take removes the recording hook. The fatal that follows then writes its default
    // report to standard error, naming the thread and the message, and the recording hook is put
    // back afterwards.
    FatalHook mine = take_hook();  // the recording hook
    testing::internal::CaptureStderr();
    EXPECT_THROW(fatal("after take"), FatalError);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(hook.seen.empty());
    EXPECT_NE(err.find("thread 'main'"), std::string::npos) << err;
    EXPECT_NE(err.find("after take"), std::string::npos) << err;
    set_hook(mine);
}

TEST(Fatal, HookRunsOnTheFailingThreadWithItsName) {
    RecordingHook hook;
    std::thread t([] {
        // The name is longer than the 15 characters Linux allows for a thread name, yet the hook
        // receives it whole.
        set_thread_name("a worker with a long name");
        try {
            fatal("on worker");
        } catch (const FatalError&) {
        }
    });
    t.join();
    ASSERT_EQ(hook.seen.size(), 1u);
    EXPECT_EQ(hook.seen[0].thread, "a worker with a long name");
}

TEST(PoisonMutex, HolderThatFailsPoisonsForGood) {
    FatalHook previous = take_hook();
    // An empty hook keeps the fatal below silent.
    set_hook([](const FatalInfo&) {});
    PoisonMutex<int> m(5);
    {
        auto g = m.lock();
        EXPECT_FALSE(g.poisoned());
        *g = 6;
    }
    EXPECT_FALSE(m.is_poisoned());
    // The guard is still alive when fatal throws. Unwinding through it poisons the mutex for good:
    // later locks still succeed, report poisoned and keep the value 6 written earlier.
    try {
        auto g = m.lock();
        fatal("while holding");
    } catch (const FatalError&) {
    }
    EXPECT_TRUE(m.is_poisoned());
    auto g = m.lock();
    EXPECT_TRUE(g.poisoned());
    EXPECT_EQ(*g, 6);
    set_hook(previous);
}

TEST(WriteStderr, WaitsForAStdioWriterHoldingTheStreamLock) {
    testing::internal::CaptureStderr();
    std::atomic<bool> locked{false};
    std::thread stdio_writer([&] {
        // The stream lock is held across two fputs calls with a 100 ms pause between them.
        // write_stderr, called while the lock is held, must wait, so "entry" follows both halves
        // instead of falling between them.
        flockfile(stderr);
        locked = true;
        std::fputs("stdio first half, ", stderr);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::fputs("stdio second half\n", stderr);
        funlockfile(stderr);
    });
    while (!locked) std::this_thread::yield();
    write_stderr("entry\n");
    stdio_writer.join();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "stdio first half, stdio second half\nentry\n");
}

TEST(OsError, CarriesTheSystemTextAndNumber) {
    // The system's text for the number, followed by "(os error N)".
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace webshell::rt
