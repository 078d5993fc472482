// queue_bench: speed and memory of the offline work queue, each figure as a
// ratio against a baseline measured in the same run. One line per figure:
//   name: value (target ...) met|missed
// The exit status is 0 either way.
//
// Usage: queue_bench [--dir DIR]   (DIR: where the queues are made; default a
// fresh directory under $TMPDIR or /tmp; it is removed at the end)
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "src/native_store/entry_reader.hpp"
#include "src/native_store/store.hpp"

namespace fs = std::filesystem;
using namespace tarvex::native_store;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

double thread_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Median wall time of `runs` calls of `f`; `cpu`, when given, receives the
// median time this thread spent on the CPU (user and kernel), which other load
// on the machine does not inflate.
double median_time(int runs, const std::function<void()>& f, double* cpu = nullptr) {
    std::vector<double> times, cpu_times;
    for (int i = 0; i < runs; ++i) {
        const double c = thread_cpu_seconds();
        const auto t = Clock::now();
        f();
        times.push_back(seconds_since(t));
        cpu_times.push_back(thread_cpu_seconds() - c);
    }
    std::sort(times.begin(), times.end());
    std::sort(cpu_times.begin(), cpu_times.end());
    if (cpu) *cpu = cpu_times[cpu_times.size() / 2];
    return times[times.size() / 2];
}

void report(const char* name, double value, const char* unit, bool met, const std::string& target,
            const std::string& detail) {
    std::printf("%s: %.2f%s (target %s; %s) %s\n", name, value, unit, target.c_str(),
                detail.c_str(), met ? "met" : "missed");
    std::fflush(stdout);
}

std::string fmt(const char* f, double a) {
    char buf[128];
    std::snprintf(buf, sizeof buf, f, a);
    return buf;
}

std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        const std::uint64_t r = rng();
        std::memcpy(v.data() + i, &r, 8);
    }
    return v;
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "queue_bench: %s\n", what.c_str());
    std::exit(1);
}

// --- encoding and decoding ------------------------------------------------

// The payload slice that the streaming efficiency repeats: its text (under
// 256 KiB) and its payload stay in a core's own caches.
constexpr std::size_t kSliceBytes = 64 * 1024;

// The streaming efficiency: on-CPU time over a cache-resident slice repeated
// to the whole payload's length, against the whole payload streamed from memory.
void report_streaming(const char* name, double cached, double whole, double payload_mb,
                      const std::string& more) {
    const double efficiency = cached / whole;
    char detail[160];
    std::snprintf(detail, sizeof detail,
                  "whole text streamed %.0f MB/s on-CPU, a %zu KiB slice in cache repeated %.0f "
                  "MB/s",
                  payload_mb / whole, kSliceBytes / 1024, payload_mb / cached);
    report(name, efficiency, "", efficiency >= 0.7, ">= 0.70", detail + more);
}

// The least share of the copy rate that each payload path's decode is to
// reach: the chosen path's target, and that of each path forced. A path
// that is chosen only where it runs (AVX-512 VBMI) has the chosen path's.
double decode_target(PayloadPath path) {
    switch (path) {
        case PayloadPath::Portable:
            return 0.2;
        case PayloadPath::Avx2:
            return 0.7;
        case PayloadPath::Avx512:
            return 0.8;
    }
    return 0.8;
}

void bench_codec() {
    const QueueEntry entry{"big-entry", "bench", random_bytes(kMaxPayloadBytes, 1)};
    const double payload_mb = static_cast<double>(entry.payload.size()) / 1e6;
    std::string text;
    append_entry(text, entry);  // warm: the buffer is reused below
    const double text_mb = static_cast<double>(text.size()) / 1e6;
    std::string copy(text.size(), '\0');

    // Rounds of the copy of the text, the encoding and the decoding on every
    // path this CPU runs, one after the other in each round, so that a
    // change of the machine's load hits them all alike. Every figure is
    // on-CPU time (the thread's own, user and kernel), which other load on
    // the machine does not inflate; the wall times are among the details.
    // Each decoded entry is freed after its time is taken, so freeing is not
    // timed.
    std::vector<PayloadPath> paths;
    for (PayloadPath path : kPayloadPaths) {
        if (path_supported(path)) paths.push_back(path);
    }
    struct Times {
        std::vector<double> cpu, wall;
        void add(double c, double w) {
            cpu.push_back(c);
            wall.push_back(w);
        }
        static double median(std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        }
        double cpu_median() const { return median(cpu); }
        double wall_median() const { return median(wall); }
    };
    const auto timed = [](Times& times, const std::function<void()>& f) {
        const double c = thread_cpu_seconds();
        const auto t = Clock::now();
        f();
        times.add(thread_cpu_seconds() - c, seconds_since(t));
    };
    Times copying, encoding;
    std::vector<Times> decoding(std::size(kPayloadPaths));
    for (int round = 0; round < 5; ++round) {
        timed(copying, [&] { std::memcpy(copy.data(), text.data(), text.size()); });
        timed(encoding, [&] {
            text.clear();
            append_entry(text, entry);
        });
        for (PayloadPath path : paths) {
            std::expected<QueueEntry, std::string> e;
            timed(decoding[static_cast<std::size_t>(path)],
                  [&] { e = decode_entry_using(text, path); });
            if (!e || !(*e == entry)) die("decoding failed");
        }
    }
    // The copy rate: payload bytes over the time memcpy takes for the text.
    const double copy_rate = payload_mb / copying.cpu_median();
    const std::string copy_detail = fmt("the copy rate %.0f MB/s (memcpy of the ", copy_rate) +
                                    fmt("%.1f MB text on-CPU", text_mb) +
                                    fmt(" %.0f MB/s,", text_mb / copying.cpu_median()) +
                                    fmt(" wall %.0f MB/s)", text_mb / copying.wall_median());
    const double cpu_encode = encoding.cpu_median();
    const double enc = payload_mb / cpu_encode / copy_rate;
    report("encode_payload", enc, "", enc >= 0.8, ">= 0.80 of the copy rate",
           fmt("on-CPU %.0f MB/s, ", payload_mb / cpu_encode) +
               fmt("wall %.0f MB/s; ", payload_mb / encoding.wall_median()) + copy_detail);

    const PayloadPath chosen = chosen_path();
    const auto decode_detail = [&](PayloadPath path) {
        const Times& t = decoding[static_cast<std::size_t>(path)];
        return std::string("path ") + path_name(path) +
               fmt(": on-CPU %.0f MB/s, ", payload_mb / t.cpu_median()) +
               fmt("wall %.0f MB/s; ", payload_mb / t.wall_median()) + copy_detail;
    };
    const auto decode_ratio = [&](PayloadPath path) {
        return payload_mb / decoding[static_cast<std::size_t>(path)].cpu_median() / copy_rate;
    };
    report("decode_payload", decode_ratio(chosen), "", decode_ratio(chosen) >= 0.8,
           ">= 0.80 of the copy rate, the path chosen for this CPU", decode_detail(chosen));
    // Every path forced, so that what a CPU without the chosen one's
    // extensions gets is measured on every machine.
    for (PayloadPath path : kPayloadPaths) {
        const std::string name = std::string("decode_payload_") + path_name(path);
        const double target = decode_target(path);
        if (!path_supported(path)) {
            std::printf(
                "%s: skipped (target >= %.2f of the copy rate; this CPU does not run the "
                "%s path) not measured\n",
                name.c_str(), target, path_name(path));
            continue;
        }
        report(name.c_str(), decode_ratio(path), "", decode_ratio(path) >= target,
               fmt(">= %.2f of the copy rate, forced", target), decode_detail(path));
    }

    // The same encoding over a slice small enough to stay in the caches,
    // repeated to the same length: what the routine does when memory keeps
    // up. The whole text's time against it says whether the figure above is
    // bound by the work or by waiting on memory, on any machine.
    const QueueEntry slice{
        entry.key, entry.kind,
        std::vector<std::uint8_t>(entry.payload.begin(), entry.payload.begin() + kSliceBytes)};
    const std::size_t repeats = entry.payload.size() / kSliceBytes;
    std::string slice_text;
    append_entry(slice_text, slice);
    double cpu_encode_cached = 0;
    median_time(
        5,
        [&] {
            for (std::size_t i = 0; i < repeats; ++i) {
                slice_text.clear();
                append_entry(slice_text, slice);
            }
        },
        &cpu_encode_cached);
    report_streaming("encode_streaming_efficiency", cpu_encode_cached, cpu_encode, payload_mb, "");

    // The streaming efficiency of decoding is the run routine's own: over the
    // whole payload array's text, into one small block as the reader does,
    // against the slice's text repeated. The whole entry's decode also pays
    // for its payload's fresh pages, which a slice reused in the caches does
    // not; its ratio is among the details.
    const detail::DigitRunDecoder routine = detail::run_decoder(chosen);
    const auto array_of = [](const std::string& t) {
        const std::size_t open = t.find("\"payload\":[") + 11;
        return std::pair{t.data() + open, t.data() + t.size()};
    };
    std::vector<std::uint8_t> block(8192);
    // Runs the routine from the array's first element as far as it goes;
    // returns the number of values it gave.
    const auto run_through = [&](std::pair<const char*, const char*> array) {
        std::size_t values = 0;
        for (const char* p = array.first;;) {
            const detail::DigitRun run = routine(p, array.second, block.data(), block.size());
            if (run.written == 0) return values;
            values += run.written;
            p = run.next;
        }
    };
    const auto whole_array = array_of(text), slice_array = array_of(slice_text);
    double cpu_run_whole = 0, cpu_run_cached = 0, cpu_decode_cached = 0;
    std::size_t values_whole = 0, values_cached = 0;
    median_time(
        5, [&] { values_whole = run_through(whole_array); }, &cpu_run_whole);
    median_time(
        5,
        [&] {
            values_cached = 0;
            for (std::size_t i = 0; i < repeats; ++i) values_cached += run_through(slice_array);
        },
        &cpu_run_cached);
    if (values_whole + 64 < entry.payload.size() ||
        values_cached + 64 * repeats < entry.payload.size())
        die("the run routine stopped early");
    median_time(
        5,
        [&] {
            for (std::size_t i = 0; i < repeats; ++i) {
                auto e = decode_entry_using(slice_text, chosen);
                if (!e || e->payload.size() != kSliceBytes) die("decoding failed");
            }
        },
        &cpu_decode_cached);
    report_streaming(
        "decode_streaming_efficiency", cpu_run_cached * values_whole / values_cached, cpu_run_whole,
        static_cast<double>(values_whole) / 1e6,
        std::string("; path ") + path_name(chosen) +
            fmt("; the whole entry's decode against the slice's repeated %.2f",
                cpu_decode_cached / decoding[static_cast<std::size_t>(chosen)].cpu_median()));
}

// --- put against the bare syscall sequence ---------------------------------

void bare_store(const fs::path& dir, const std::string& name, const std::string& text) {
    const std::string tmp = (dir / (name + ".partial")).native();
    const std::string final_path = (dir / name).native();
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::fdatasync(fd) != 0) {
        die("bare store failed");
    }
    ::close(fd);
    if (::rename(tmp.c_str(), final_path.c_str()) != 0) die("bare rename failed");
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0 || ::fsync(dfd) != 0) die("bare directory flush failed");
    ::close(dfd);
}

// The steps `put` adds to keep stores of one key apart across processes, on
// their own: the queue directory opened and locked, the temporary file made
// fresh (exclusive, never through a link) and locked. Their baseline is a
// plain create and close. Both remove the file after each round, as a store's
// rename does. Returns the seconds they add per store.
double lock_steps_seconds(const fs::path& dir) {
    const std::string tmp = (dir / "lock-probe.entry.partial").native();
    constexpr int kRounds = 2000;
    auto locked = [&] {
        for (int i = 0; i < kRounds; ++i) {
            const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            struct stat st;
            if (dfd < 0 || ::flock(dfd, LOCK_EX) != 0 || ::fstat(dfd, &st) != 0)
                die("lock steps failed");
            const int fd = ::open(
                tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0) die("lock steps failed");
            ::close(fd);
            ::close(dfd);
            if (::unlink(tmp.c_str()) != 0) die("unlink failed");
        }
    };
    auto plain = [&] {
        for (int i = 0; i < kRounds; ++i) {
            const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0) die("open failed");
            ::close(fd);
            if (::unlink(tmp.c_str()) != 0) die("unlink failed");
        }
    };
    const double t_locked = median_time(5, locked), t_plain = median_time(5, plain);
    return std::max(0.0, t_locked - t_plain) / kRounds;
}

void bench_put(const fs::path& root) {
    constexpr int kEntries = 1000, kChunks = 10;
    const fs::path q = root / "put-queue";
    const fs::path bare = root / "put-bare";
    fs::create_directories(bare);
    std::vector<QueueEntry> entries;
    std::vector<std::string> texts;
    for (int i = 0; i < kEntries; ++i) {
        entries.push_back({"e" + std::to_string(i), "bench", random_bytes(100, 100 + i)});
        texts.push_back(encode_entry(entries.back()));
    }
    // Alternating chunks, so a change of the disk's pace hits both alike.
    double t_put = 0, t_bare = 0;
    for (int c = 0; c < kChunks; ++c) {
        const int from = c * kEntries / kChunks, to = (c + 1) * kEntries / kChunks;
        auto t = Clock::now();
        for (int i = from; i < to; ++i) bare_store(bare, entries[i].key + ".entry", texts[i]);
        t_bare += seconds_since(t);
        t = Clock::now();
        for (int i = from; i < to; ++i) {
            if (auto r = put(q, entries[i]); !r) die(r.error());
        }
        t_put += seconds_since(t);
    }
    const double put_rate = kEntries / t_put, bare_rate = kEntries / t_bare;
    const double ratio = put_rate / bare_rate;
    const double lock_cost = lock_steps_seconds(bare) / (t_bare / kEntries);
    report("put_rate_vs_syscalls", ratio, "", ratio >= 0.9, ">= 0.90",
           fmt("put %.0f/s, ", put_rate) +
               fmt("bare open+write+fdatasync+close+rename+fsync %.0f/s; ", bare_rate) +
               fmt("the cross-process lock's steps add %.2f %% to a bare store", lock_cost * 100));
}

// --- remove against the bare syscall sequence -------------------------------

void bench_remove(const fs::path& root) {
    constexpr int kEntries = 1000, kChunks = 10;
    const fs::path q = root / "remove-queue";
    const fs::path bare = root / "remove-bare";
    fs::create_directories(bare);
    std::vector<std::string> keys;
    for (int i = 0; i < kEntries; ++i) {
        const QueueEntry e{"e" + std::to_string(i), "bench", random_bytes(100, 3000 + i)};
        if (auto r = put(q, e); !r) die(r.error());
        bare_store(bare, e.key + ".entry", encode_entry(e));
        keys.push_back(e.key);
    }
    // Alternating chunks, so a change of the disk's pace hits both alike.
    double t_remove = 0, t_bare = 0;
    for (int c = 0; c < kChunks; ++c) {
        const int from = c * kEntries / kChunks, to = (c + 1) * kEntries / kChunks;
        auto t = Clock::now();
        for (int i = from; i < to; ++i) {
            if (::unlink((bare / (keys[i] + ".entry")).c_str()) != 0) die("bare unlink failed");
            const int dfd = ::open(bare.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dfd < 0 || ::fsync(dfd) != 0) die("bare directory flush failed");
            ::close(dfd);
        }
        t_bare += seconds_since(t);
        t = Clock::now();
        for (int i = from; i < to; ++i) {
            if (auto r = remove(q, keys[i]); !r) die(r.error());
        }
        t_remove += seconds_since(t);
    }
    if (auto s = stats(q); !s || s->entries != 0) die("remove left entries");
    const double remove_rate = kEntries / t_remove, bare_rate = kEntries / t_bare;
    const double ratio = remove_rate / bare_rate;
    report("remove_rate_vs_syscalls", ratio, "", ratio >= 0.9, ">= 0.90",
           fmt("remove %.0f/s, ", remove_rate) +
               fmt("bare unlink+open+fsync+close of the directory %.0f/s", bare_rate));
}

// --- list and stats --------------------------------------------------------

// Reads a whole file with the plain sequence: open, fstat, read to the end, close.
std::size_t bare_read(int dirfd, const char* name, std::string& buf) {
    const int fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat st;
    ::fstat(fd, &st);
    buf.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t len = 0;
    for (ssize_t n; (n = ::read(fd, buf.data() + len, buf.size() - len)) > 0;) {
        len += static_cast<std::size_t>(n);
        if (len == buf.size()) buf.resize(buf.size() * 2);
    }
    ::close(fd);
    return len;
}

void bench_list_stats(const fs::path& root) {
    constexpr int kEntries = 10'000;
    const fs::path q = root / "list-queue";
    fs::create_directories(q);
    ::chmod(q.c_str(), 0700);
    // The files are what put writes; made without a flush each, to keep the
    // set-up short.
    for (int i = 0; i < kEntries; ++i) {
        const QueueEntry e{"entry-" + std::to_string(i), "bench", random_bytes(100, 5000 + i)};
        std::ofstream(q / (e.key + ".entry"), std::ios::binary) << encode_entry(e);
    }

    std::size_t listed = 0;
    auto run_list = [&] {
        auto l = list(q);
        if (!l) die(l.error());
        listed = l->size();
    };
    std::size_t bytes_read = 0;
    auto run_bare_read = [&] {
        DIR* d = ::opendir(q.c_str());
        if (!d) die("opendir failed");
        std::string buf;
        bytes_read = 0;
        for (dirent* e; (e = ::readdir(d));) {
            const std::string_view name(e->d_name);
            if (name.size() > 6 && name.ends_with(".entry")) {
                bytes_read += bare_read(::dirfd(d), e->d_name, buf);
            }
        }
        ::closedir(d);
    };
    run_list();  // warm the caches for both
    run_bare_read();
    const double t_list = median_time(5, run_list);
    const double t_read = median_time(5, run_bare_read);
    if (listed != kEntries) die("list missed entries");
    const double list_ratio = t_list / t_read;
    report("list_time_vs_read", list_ratio, "x", list_ratio <= 1.5, "<= 1.50x",
           fmt("list %.1f ms, ", t_list * 1e3) +
               fmt("reading the files without decoding %.1f ms", t_read * 1e3));

    StoreStats counted;
    auto run_stats = [&] {
        auto s = stats(q);
        if (!s) die(s.error());
        counted = *s;
    };
    std::uint64_t bare_bytes = 0;
    auto run_bare_stat = [&] {
        DIR* d = ::opendir(q.c_str());
        if (!d) die("opendir failed");
        bare_bytes = 0;
        std::string path;
        for (dirent* e; (e = ::readdir(d));) {
            const std::string_view name(e->d_name);
            if (name == "." || name == "..") continue;
            path = q.native() + "/" + e->d_name;
            struct stat st;
            if (::lstat(path.c_str(), &st) == 0)
                bare_bytes += static_cast<std::uint64_t>(st.st_size);
        }
        ::closedir(d);
    };
    run_stats();
    run_bare_stat();
    const double t_stats = median_time(9, run_stats);
    const double t_lstat = median_time(9, run_bare_stat);
    if (counted.entries != kEntries || counted.bytes_used != bare_bytes) die("stats miscounted");
    const double stats_ratio = t_stats / t_lstat;
    report("stats_time_vs_readdir_lstat", stats_ratio, "x", stats_ratio <= 1.2, "<= 1.20x",
           fmt("stats %.2f ms, ", t_stats * 1e3) + fmt("readdir+lstat %.2f ms", t_lstat * 1e3));
}

// --- peak resident memory --------------------------------------------------

std::uint64_t status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(in, line)) {
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') {
            return std::strtoull(line.c_str() + n + 1, nullptr, 10);
        }
    }
    return 0;
}

// Resets the peak to the current resident size (Linux 4.0 and later).
bool reset_peak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

// Runs `prepare` and then `op` in a child; returns the peak resident memory
// that `op` added, in bytes (or -1).
double added_peak_in_child(const std::function<void()>& prepare, const std::function<void()>& op) {
    int fds[2];
    if (::pipe(fds) != 0) die("pipe failed");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        prepare();
        double added = -1;
        if (reset_peak()) {
            const std::uint64_t base = status_kib("VmRSS");
            op();
            added = static_cast<double>(status_kib("VmHWM") - base) * 1024.0;
        }
        [[maybe_unused]] auto n = ::write(fds[1], &added, sizeof added);
        ::_exit(0);
    }
    ::close(fds[1]);
    double added = -1;
    if (::read(fds[0], &added, sizeof added) != sizeof added) added = -1;
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return added;
}

void bench_memory(const fs::path& root) {
    const fs::path q = root / "memory-queue";
    const QueueEntry entry{"big", "bench", random_bytes(kMaxPayloadBytes, 2)};
    const double text_size = static_cast<double>(encode_entry(entry).size());
    std::optional<QueueEntry> held;
    const double put_added = added_peak_in_child([&] { held = entry; },
                                                 [&] {
                                                     if (auto r = put(q, *held); !r) die(r.error());
                                                 });
    const double get_added =
        added_peak_in_child([] {},
                            [&] {
                                auto r = get(q, "big");
                                if (!r || !*r || (*r)->payload.size() != entry.payload.size())
                                    die("get failed");
                            });
    for (auto [name, added] : {std::pair{"put_peak_rss_vs_text", put_added},
                               std::pair{"get_peak_rss_vs_text", get_added}}) {
        if (added < 0) {
            std::printf("%s: unknown (target <= 2.00x; the peak could not be reset) missed\n",
                        name);
            continue;
        }
        const double ratio = added / text_size;
        report(name, ratio, "x", ratio <= 2.0, "<= 2.00x",
               fmt("added %.1f MiB, ", added / 1048576) +
                   fmt("entry text %.1f MiB", text_size / 1048576));
    }
}

// --- listing by kind -------------------------------------------------------

// Listing half of a queue's entries by their kind holds only that half: the
// kind is read before the payload is decoded.
void bench_list_kind_memory(const fs::path& root) {
    constexpr int kEntries = 100'000;
    const fs::path q = root / "kind-queue";
    fs::create_directories(q);
    ::chmod(q.c_str(), 0700);
    for (int i = 0; i < kEntries; ++i) {
        const QueueEntry e{"entry-" + std::to_string(i), i % 2 ? "odd" : "even",
                           random_bytes(100, 9000 + i)};
        std::ofstream(q / (e.key + ".entry"), std::ios::binary) << encode_entry(e);
    }
    const double all = added_peak_in_child([] {},
                                           [&] {
                                               auto l = list(q);
                                               if (!l || l->size() != kEntries)
                                                   die("list missed entries");
                                           });
    const double half = added_peak_in_child([] {},
                                            [&] {
                                                auto l = list_kind(q, "odd");
                                                if (!l || l->size() != kEntries / 2)
                                                    die("list missed entries");
                                            });
    fs::remove_all(q);
    if (all <= 0 || half < 0) {
        std::printf(
            "list_kind_half_peak_rss: unknown (target <= 0.75x; the peak could not be "
            "reset) missed\n");
        return;
    }
    const double ratio = half / all;
    report("list_kind_half_peak_rss", ratio, "x", ratio <= 0.75, "<= 0.75x a full list's",
           fmt("listing 50,000 of 100,000 entries by kind added %.1f MiB, ", half / 1048576) +
               fmt("the full list %.1f MiB", all / 1048576));
}

}  // namespace

int main(int argc, char** argv) {
    fs::path root;
    bool made_root = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--dir" && i + 1 < argc) {
            root = fs::path(argv[++i]) / ("queue-bench-" + std::to_string(::getpid()));
        } else {
            std::fprintf(stderr, "usage: queue_bench [--dir DIR]\n");
            return 2;
        }
    }
    if (root.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/queue-bench-XXXXXX";
        if (!::mkdtemp(templ.data())) die("cannot make a temporary directory");
        root = templ;
    } else {
        fs::create_directories(root);
    }
    made_root = true;
    std::printf("queue_bench in %s\n", root.c_str());
    bench_codec();
    bench_put(root);
    bench_remove(root);
    bench_list_stats(root);
    bench_memory(root);
    bench_list_kind_memory(root);
    if (made_root) fs::remove_all(root);
    return 0;
}
