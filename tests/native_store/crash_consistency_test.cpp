// A store killed at any moment leaves every entry file whole: a child process
// stores and replaces entries in a loop and reports each store that succeeded;
// the parent kills it with SIGKILL at random moments, round after round, and
// checks that every entry file decodes and that every key holds its last
// reported store or a later one.
//
// Several processes sharing one queue directory (a second window of the shell)
// store, read and remove the same keys at once, one of them killed at a random
// moment in each round: no read meets a torn entry, no acknowledged store is
// lost, the last acknowledged store wins, and a killed store blocks no one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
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

// --- several processes on one queue -----------------------------------------

std::int64_t now_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

constexpr std::int64_t kNever = INT64_MAX;

// "held" is stored and read, never removed: once stored it is never absent.
// "churn" is stored, read and removed.
constexpr const char* kKeyNames[] = {"held", "churn"};

enum class Kind : std::uint8_t { Put, Get, Remove };
enum class Outcome : std::uint8_t { Begun, Ok, Failed, Absent, Found, Torn };

// One record per operation (and one before each store or removal, so that one
// cut short by the kill is known to have begun). Written whole into a pipe.
struct OpRecord {
    Kind kind;
    std::uint8_t key;
    Outcome outcome;
    std::uint8_t unused = 0;
    std::uint32_t writer;
    std::uint64_t seq;
    std::int64_t start;
    std::int64_t end;
};

// What writer `writer` stores as its store number `seq` under `key`: the kind
// names both, the payload (a few bytes to 60 KB) follows from them.
QueueEntry shared_store(int key, std::uint32_t writer, std::uint64_t seq) {
    QueueEntry e{kKeyNames[key], "w" + std::to_string(writer) + "s" + std::to_string(seq), {}};
    const std::uint64_t mix = (seq * 131 + writer) * 0x9E3779B97F4A7C15ull;
    e.payload.resize((mix >> 30) % 60'000);
    for (std::size_t i = 0; i < e.payload.size(); ++i)
        e.payload[i] = static_cast<std::uint8_t>(mix >> 8 * (i % 8)) ^ static_cast<std::uint8_t>(i);
    return e;
}

// The writer and store number an entry names, after checking that it is
// exactly what that store wrote; nullopt for a torn or foreign entry.
std::optional<std::pair<std::uint32_t, std::uint64_t>> identify(int key, const QueueEntry& e) {
    unsigned writer = 0;
    unsigned long long seq = 0;
    if (std::sscanf(e.kind.c_str(), "w%us%llu", &writer, &seq) != 2) return std::nullopt;
    if (!(e == shared_store(key, writer, seq))) return std::nullopt;
    return std::pair{static_cast<std::uint32_t>(writer), static_cast<std::uint64_t>(seq)};
}

bool is_store_message(const std::string& m) {
    for (const char* prefix :
         {"could not write the queue entry: ", "could not commit the queue entry: ",
          "could not read the queue entry: ", "could not remove the queue entry: ",
          "the queue entry is gone, but its removal may not survive a power loss: ",
          "could not create the queue directory: ", "could not restrict the queue directory: "}) {
        if (m.starts_with(prefix)) return true;
    }
    return false;
}

// A worker's loop: `ops` random operations (the victim: until it is killed),
// each reported on `fd`. Exits 5 on a message that is none of the store's.
[[noreturn]] void worker(const fs::path& q, std::uint32_t writer, int ops, int fd, unsigned seed) {
    std::mt19937 rng(seed);
    auto send = [fd](const OpRecord& r) {
        if (::write(fd, &r, sizeof r) != sizeof r) ::_exit(4);
    };
    for (std::uint64_t seq = 1; ops < 0 || seq <= static_cast<std::uint64_t>(ops); ++seq) {
        if (seq > 1000) ::pause();  // the victim waits for its kill with a bounded record
        const int key = static_cast<int>(rng() % 2);
        const unsigned pick = rng() % 10;
        OpRecord r{Kind::Get, static_cast<std::uint8_t>(key), Outcome::Begun, 0, writer, seq, 0, 0};
        std::string message;
        if (pick < 5) {
            r.kind = Kind::Put;
            const QueueEntry e = shared_store(key, writer, seq);
            r.start = now_ns();
            send(r);
            auto done = put(q, e);
            r.end = now_ns();
            r.outcome = done ? Outcome::Ok : Outcome::Failed;
            if (!done) message = done.error();
        } else if (pick < 8 || key == 0) {
            r.start = now_ns();
            auto got = get(q, kKeyNames[key]);
            r.end = now_ns();
            if (!got) {
                r.outcome = Outcome::Failed;
                message = got.error();
            } else if (!*got) {
                r.outcome = Outcome::Absent;
            } else {
                r.outcome = identify(key, **got) ? Outcome::Found : Outcome::Torn;
            }
        } else {
            r.kind = Kind::Remove;
            r.start = now_ns();
            send(r);
            auto done = remove(q, kKeyNames[key]);
            r.end = now_ns();
            r.outcome = done ? Outcome::Ok : Outcome::Failed;
            if (!done) message = done.error();
        }
        send(r);
        if (r.outcome == Outcome::Failed && !is_store_message(message)) {
            std::fprintf(stderr, "unexpected message: %s\n", message.c_str());
            ::_exit(5);
        }
    }
    ::_exit(0);
}

// A store's interval: from its start to its acknowledgement (kNever when it
// was not acknowledged, so it may still have taken effect at any later time).
struct Store {
    std::int64_t start;
    std::int64_t end;
};

TEST(ManyProcesses, NoTornReadNoLostStoreLastAcknowledgedWins) {
    TempDir t;
    const auto q = t / "offline-queue";
    constexpr int kWorkers = 4, kOpsPerWorker = 24, kMinSharedRounds = 8, kMaxSharedRounds = 60;
    constexpr auto kBudget = std::chrono::seconds(20);
    const unsigned seed = std::random_device{}();
    std::mt19937 rng(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));

    const auto calibrate_start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(put(t / "calibration", shared_store(0, 0, i)));
    const auto per_store = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::steady_clock::now() - calibrate_start) /
                           3;
    const std::int64_t kill_window_us =
        std::max<std::int64_t>(2000, kOpsPerWorker * per_store.count());

    std::uint64_t acked_puts = 0, reads = 0, kills_mid_store = 0;
    const auto started = std::chrono::steady_clock::now();
    int round = 0;
    // At least a few rounds however slow the disk; more while time is left.
    for (; round < kMinSharedRounds ||
           (round < kMaxSharedRounds && std::chrono::steady_clock::now() - started < kBudget);
         ++round) {
        // Each round starts from one acknowledged store of both keys (writer 0).
        std::map<std::pair<int, std::pair<std::uint32_t, std::uint64_t>>, Store> stores;
        std::map<std::pair<std::uint32_t, std::uint64_t>, Store> removes;  // of "churn"
        for (int key = 0; key < 2; ++key) {
            const std::uint64_t seq = 1'000'000 + static_cast<std::uint64_t>(round);
            const std::int64_t s = now_ns();
            ASSERT_TRUE(put(q, shared_store(key, 0, seq)));
            stores[{key, {0u, seq}}] = {s, now_ns()};
        }

        const int victim = static_cast<int>(rng() % kWorkers);
        std::vector<pid_t> pids;
        std::vector<int> fds;
        for (int w = 0; w < kWorkers; ++w) {
            int p[2];
            ASSERT_EQ(::pipe(p), 0);
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::close(p[0]);
                const auto writer = static_cast<std::uint32_t>((w + 1) * 1000 + round);
                worker(q, writer, w == victim ? -1 : kOpsPerWorker, p[1],
                       static_cast<unsigned>(rng()));
            }
            ::close(p[1]);
            pids.push_back(pid);
            fds.push_back(p[0]);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % kill_window_us));
        ::kill(pids[victim], SIGKILL);
        for (int w = 0; w < kWorkers; ++w) {
            int status = 0;
            ASSERT_EQ(::waitpid(pids[w], &status, 0), pids[w]);
            if (w == victim) {
                ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
            } else {
                ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                    << "worker " << w << " ended with status " << status;
            }
        }

        for (int w = 0; w < kWorkers; ++w) {
            std::map<std::uint64_t, OpRecord> pending;  // stores begun, not yet answered
            OpRecord r;
            while (::read(fds[w], &r, sizeof r) == sizeof r) {
                const auto id = std::pair{static_cast<int>(r.key), std::pair{r.writer, r.seq}};
                ASSERT_TRUE(r.outcome != Outcome::Failed)
                    << "a " << (r.kind == Kind::Put ? "store" : "read or removal") << " of "
                    << kKeyNames[r.key] << " failed";
                ASSERT_TRUE(r.outcome != Outcome::Torn)
                    << "a read of " << kKeyNames[r.key] << " met a torn entry";
                if (r.kind == Kind::Put && r.outcome == Outcome::Begun) {
                    stores[id] = {r.start, kNever};
                    if (w == victim) pending[r.seq] = r;
                } else if (r.kind == Kind::Put) {
                    stores[id].end = r.end;
                    pending.erase(r.seq);
                    ++acked_puts;
                } else if (r.kind == Kind::Remove) {
                    const bool answered = r.outcome != Outcome::Begun;
                    removes[{r.writer, r.seq}] = {r.start, answered ? r.end : kNever};
                } else {
                    ++reads;
                    ASSERT_FALSE(r.key == 0 && r.outcome == Outcome::Absent)
                        << "a read found no entry for held, which is never removed";
                }
            }
            ::close(fds[w]);
            kills_mid_store += !pending.empty();
        }

        // The entry standing now must be one that no acknowledged operation of
        // its key began after: an operation that began after a store was
        // acknowledged must come after it.
        for (int key = 0; key < 2; ++key) {
            auto got = get(q, kKeyNames[key]);
            ASSERT_TRUE(got) << got.error();
            std::int64_t last_acked_start = 0;
            for (const auto& [id, s] : stores)
                if (id.first == key && s.end != kNever)
                    last_acked_start = std::max(last_acked_start, s.start);
            if (key == 1) {
                for (const auto& [id, r] : removes)
                    if (r.end != kNever) last_acked_start = std::max(last_acked_start, r.start);
            }
            if (!*got) {
                ASSERT_EQ(key, 1) << "held lost after round " << round;
                // Absent: some removal may have come after every acknowledged store.
                std::int64_t latest_remove_end = 0;
                for (const auto& [id, r] : removes)
                    latest_remove_end = std::max(latest_remove_end, r.end);
                std::int64_t last_store_start = 0;
                for (const auto& [id, s] : stores)
                    if (id.first == key && s.end != kNever)
                        last_store_start = std::max(last_store_start, s.start);
                ASSERT_GT(latest_remove_end, last_store_start)
                    << "churn absent although a store acknowledged after the last removal";
                continue;
            }
            const auto who = identify(key, **got);
            ASSERT_TRUE(who) << kKeyNames[key] << " holds a torn entry after round " << round;
            const auto it = stores.find({key, *who});
            ASSERT_NE(it, stores.end()) << kKeyNames[key] << " holds a store that never began";
            EXPECT_GT(it->second.end, last_acked_start)
                << kKeyNames[key] << " holds " << (**got).kind
                << " although an acknowledged operation began after it was acknowledged";
        }
        for (const auto& file : fs::directory_iterator(q)) {
            const std::string name = file.path().filename();
            EXPECT_TRUE(name == "held.entry" || name == "churn.entry" ||
                        name.ends_with(".entry.partial"))
                << name;
        }
        if (::testing::Test::HasFatalFailure()) return;
    }
    EXPECT_GT(acked_puts, 0u);
    std::cout << round << " rounds, " << acked_puts << " acknowledged stores, " << reads
              << " reads, " << kills_mid_store << " kills inside a store\n";
}

}  // namespace
}  // namespace tarvex::native_store
