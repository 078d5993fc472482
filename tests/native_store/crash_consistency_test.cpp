// A store killed at any moment leaves every entry file whole: a child process
// stores and replaces entries in a loop and reports each store that succeeded;
// the parent kills it with SIGKILL at random moments, round after round, and
// checks that every entry file decodes and that every key holds its last
// reported store or a later one.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <random>
#include <thread>

#include "src/native_store/store.hpp"
#include "tests/native_store/test_support.hpp"

namespace tarvex::native_store {
namespace {

using namespace tarvex::native_store::testing;

constexpr int kKeys = 5;
constexpr int kMaxRounds = 150;
// Rounds stop early once this much time is spent, so a slow disk keeps the
// test short.
constexpr auto kTimeBudget = std::chrono::seconds(20);

// What store number `seq` writes: its kind names the number, its payload is
// derived from it, from a few bytes to some hundred kilobytes.
QueueEntry store_of(int key, std::uint64_t seq) {
    QueueEntry e{"k" + std::to_string(key), "s" + std::to_string(seq), {}};
    const std::uint64_t mix = seq * 0x9E3779B97F4A7C15ull;
    const std::size_t size =
        (mix >> 40) % 8 == 0 ? 200'000 + (mix >> 20) % 100'000 : (mix >> 20) % 20'000;
    e.payload.resize(size);
    for (std::size_t i = 0; i < size; ++i) e.payload[i] = static_cast<std::uint8_t>(seq * 31 + i);
    return e;
}

struct Ack {
    std::uint32_t key;
    std::uint64_t seq;
};

[[noreturn]] void child_loop(const fs::path& q, std::uint64_t first_seq, int ack_fd,
                             unsigned seed) {
    std::mt19937 rng(seed);
    for (std::uint64_t seq = first_seq;; ++seq) {
        const int key = static_cast<int>(rng() % kKeys);
        if (!put(q, store_of(key, seq))) ::_exit(3);
        const Ack ack{static_cast<std::uint32_t>(key), seq};
        if (::write(ack_fd, &ack, sizeof ack) != sizeof ack) ::_exit(4);
    }
}

TEST(CrashConsistency, NoAcknowledgedStoreIsLostOrTorn) {
    TempDir t;
    const auto q = t / "offline-queue";
    std::map<int, std::uint64_t> acked;  // key -> last reported store
    const unsigned seed = std::random_device{}();
    std::mt19937 rng(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::uint64_t total_acks = 0;

    // Kill moments spread over a few stores' time on this disk.
    const auto calibrate_start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(put(t / "calibration", store_of(0, i)));
    const auto per_store = (std::chrono::steady_clock::now() - calibrate_start) / 3;
    const auto max_delay_us = std::max<std::int64_t>(
        1000, 4 * std::chrono::duration_cast<std::chrono::microseconds>(per_store).count());

    const auto started = std::chrono::steady_clock::now();
    int round = 0;
    for (; round < kMaxRounds && std::chrono::steady_clock::now() - started < kTimeBudget;
         ++round) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const std::uint64_t first_seq = static_cast<std::uint64_t>(round + 1) * 1'000'000;
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            child_loop(q, first_seq, fds[1], static_cast<unsigned>(rng()));
        }
        ::close(fds[1]);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % max_delay_us));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the child stopped by itself with status " << status;
        Ack ack;
        for (ssize_t n; (n = ::read(fds[0], &ack, sizeof ack)) == sizeof ack;) {
            acked[static_cast<int>(ack.key)] = ack.seq;
            ++total_acks;
        }
        ::close(fds[0]);

        if (!fs::exists(q)) continue;
        for (const auto& file : fs::directory_iterator(q)) {
            const std::string name = file.path().filename();
            if (name.ends_with(".partial")) continue;
            ASSERT_TRUE(name.ends_with(".entry")) << name;
            auto entry = decode_entry(read_file(file.path()));
            ASSERT_TRUE(entry) << name << " does not decode after round " << round;
            ASSERT_EQ(entry->key + ".entry", name);
            const std::uint64_t seq = std::stoull(entry->kind.substr(1));
            const int key = std::stoi(entry->key.substr(1));
            ASSERT_EQ(*entry, store_of(key, seq)) << name << " is torn after round " << round;
        }
        for (const auto& [key, seq] : acked) {
            auto got = get(q, "k" + std::to_string(key));
            ASSERT_TRUE(got && *got) << "acknowledged entry k" << key << " lost";
            const std::uint64_t stored = std::stoull((*got)->kind.substr(1));
            ASSERT_GE(stored, seq) << "k" << key << " holds an older store than acknowledged";
        }
    }
    EXPECT_GT(total_acks, 0u) << "no store completed in any round";
    EXPECT_GE(round, 20) << "too few rounds in the time budget";
    std::cout << total_acks << " acknowledged stores in " << round << " rounds\n";
}

}  // namespace
}  // namespace tarvex::native_store
