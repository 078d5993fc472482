#include "platform/runtime/mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

namespace webshell::rt {
namespace {

// A waiter must let go of the mutex while it waits (or the notifier could
// never take it), and wake with it held again for its guard to let go.
TEST(CondVarTest, WaitLetsGoOfTheMutexUntilNotified) {
    struct Shared {
        Mutex mutex;
        CondVar changed;
        int round GUARDED_BY(mutex) = 0;
    } shared;
    std::thread waiter([&] {
        for (int odd = 1; odd <= 5; odd += 2) {
            MutexLock lock(shared.mutex);
            while (shared.round != odd) shared.changed.wait(shared.mutex);
            ++shared.round;  // answers with the next even round
            shared.changed.notify_one();
        }
    });
    for (int round = 1; round <= 5; round += 2) {
        MutexLock lock(shared.mutex);
        shared.round = round;
        shared.changed.notify_one();
        while (shared.round == round) shared.changed.wait(shared.mutex);
        EXPECT_EQ(shared.round, round + 1);
    }
    waiter.join();
}

// Readers hold the lock together, and readers that let go early let a writer
// in while their guards still live.
TEST(SharedMutexTest, ReadersShareAndAnEarlyUnlockLetsAWriterIn) {
    SharedMutex mutex;
    std::latch both_reading(2);
    std::latch both_let_go(2);
    std::atomic<bool> written{false};
    auto reader = [&] {
        ReaderLock lock(mutex);
        both_reading.arrive_and_wait();
        lock.unlock();
        both_let_go.count_down();
        while (!written.load()) std::this_thread::yield();
    };
    std::thread first(reader);
    std::thread second(reader);
    both_let_go.wait();
    {
        WriterLock lock(mutex);
        written.store(true);
    }
    first.join();
    second.join();
}

}  // namespace
}  // namespace webshell::rt
