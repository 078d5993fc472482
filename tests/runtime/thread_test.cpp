/*
 * Checks spawn, which starts a named thread with a chosen stack size and returns either a handle
 * or an error text, and join, which gives back the function's result or the fatal error raised on
 * that thread. HookSpy swaps the fatal hook to log each report with its message, thread name and
 * kernel thread id, restoring the old hook when destroyed. own_stack_size and use_stack measure
 * and use the stack from inside the spawned thread.
 */
#include "platform/runtime/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <memory>
#include <stdexcept>
#include <vector>

namespace webshell::rt {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// Records what the hook saw, on which thread, and keeps the previous hook.
struct HookSpy {
    struct Seen {
        std::string message;
        std::string thread;
        pid_t tid;
    };
    std::vector<Seen> seen;
    FatalHook previous;
    HookSpy() {
        previous = take_hook();
        set_hook([this](const FatalInfo& info) {
            // Written on the spawned thread without a lock; the tests read seen only after join
            // has returned.
            seen.push_back({std::string(info.payload.text().value_or("(no message)")),
                            std::string(info.thread_name), ::gettid()});
        });
    }
    ~HookSpy() { set_hook(previous); }
};

// Reports this thread's stack size as the system sees it, or 0 if its attributes cannot be read.
std::size_t own_stack_size() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    std::size_t size = 0;
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    return size;
}

// Uses `bytes` of the stack, touching every page.
[[gnu::noinline]] int use_stack(std::size_t bytes) {
    char* area = static_cast<char*>(__builtin_alloca(bytes));
    // Writes one byte per 4096-byte page so every page is really touched; for 6 MiB the read at 3
    // MiB, rounded down to a page start, returns a byte written in this loop.
    for (std::size_t i = 0; i < bytes; i += 4096) area[i] = static_cast<char>(i);
    return area[bytes / 2 & ~std::size_t(4095)];
}

TEST(Thread, StackSizeIsHonoured) {
    // The system may round a size up, but by less than 64 KiB.
    for (std::size_t size : {256 * 1024ul, 8 * kMiB, 32 * kMiB}) {
        auto handle = spawn("sized", size, [] { return own_stack_size(); });
        ASSERT_TRUE(handle) << handle.error();
        auto got = handle->join();
        ASSERT_TRUE(got);
        EXPECT_GE(*got, size);
        EXPECT_LT(*got, size + 64 * 1024) << "asked for " << size;
    }
    // Most of a 8 MiB stack can be used.
    auto deep = spawn("deep", 8 * kMiB, [] { return use_stack(6 * kMiB); });
    ASSERT_TRUE(deep);
    EXPECT_TRUE(deep->join());
}

TEST(Thread, ResultMovesOutAndNameIsSet) {
    auto handle = spawn("creates the context of a test", kMiB,
                        [p = std::make_unique<std::string>("built")]() mutable {
                            char sys[32] = {};
                            pthread_getname_np(pthread_self(), sys, sizeof sys);
                            *p += "|" + current_thread_name() + "|" + sys;
                            return std::move(p);
                        });
    ASSERT_TRUE(handle) << handle.error();
    auto result = handle->join();
    ASSERT_TRUE(result);
    // The system name is cut to 15 characters ("creates the con") to fit its 16-byte buffer, while
    // current_thread_name keeps the full name.
    EXPECT_EQ(**result, "built|creates the context of a test|creates the con");

    std::atomic<int> ran{0};
    // A function returning nothing joins to a success with no value.
    auto nothing = spawn("void", kMiB, [&] { ran = 1; });
    ASSERT_TRUE(nothing);
    EXPECT_TRUE(nothing->join());
    EXPECT_EQ(ran, 1);
}

TEST(Thread, FatalErrorIsReportedOnTheThreadAndSeenByTheJoiner) {
    HookSpy spy;
    auto handle = spawn("failing worker", kMiB, []() -> int { fatal("failed while building"); });
    ASSERT_TRUE(handle);
    auto result = handle->join();
    ASSERT_FALSE(result);
    EXPECT_STREQ(result.error().what(), "failed while building");
    ASSERT_TRUE(result.error().location());
    EXPECT_TRUE(result.error().location()->file.ends_with("thread_test.cpp"));
    ASSERT_EQ(spy.seen.size(), 1u);
    EXPECT_EQ(spy.seen[0].message, "failed while building");
    EXPECT_EQ(spy.seen[0].thread, "failing worker");
    // The hook runs on the failing thread, not on the one that joins.
    EXPECT_NE(spy.seen[0].tid, ::gettid());
}

TEST(Thread, OtherExceptionsBecomeFatalErrorsOnTheThread) {
    HookSpy spy;
    auto thrown = spawn("throws", kMiB, []() -> int { throw std::runtime_error("bad state"); });
    ASSERT_TRUE(thrown);
    auto r = thrown->join();
    ASSERT_FALSE(r);
    EXPECT_STREQ(r.error().what(), "bad state");
    // A thrown int carries no message, so both the joined error and the hook show "(no message)".
    auto odd = spawn("throws an int", kMiB, [] { throw 5; });
    ASSERT_TRUE(odd);
    auto r2 = odd->join();
    ASSERT_FALSE(r2);
    EXPECT_STREQ(r2.error().what(), "(no message)");
    ASSERT_EQ(spy.seen.size(), 2u);
    EXPECT_EQ(spy.seen[0].thread, "throws");
    EXPECT_EQ(spy.seen[1].message, "(no message)");
}

TEST(Thread, ImpossibleStackSizeGivesTheSystemError) {
    // A 1-byte stack is refused with the system's text followed by its error number.
    auto tiny = spawn("tiny", 1, [] { return 0; });
    ASSERT_FALSE(tiny);
    EXPECT_EQ(tiny.error(), "Invalid argument (os error 22)");
    // More than the address space can hold.
    auto huge = spawn("huge", std::size_t(1) << 62, [] { return 0; });
    ASSERT_FALSE(huge);
    EXPECT_TRUE(huge.error() == "Resource temporarily unavailable (os error 11)" ||
                huge.error() == "Cannot allocate memory (os error 12)")
        << huge.error();
}

// Dropping the handle neither joins nor stops the thread: it runs to the end after the handle is
// gone.
TEST(Thread, DroppedHandleLetsTheThreadFinish) {
    std::latch go(1);
    std::atomic<bool> finished{false};
    std::latch done(1);
    {
        auto handle = spawn("detached", kMiB, [&] {
            go.wait();
            finished = true;
            done.count_down();
        });
        ASSERT_TRUE(handle);
    }
    go.count_down();
    done.wait();
    EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace webshell::rt
