// Power cuts on a real file system. An XFS file system with reflink is made on
// a loop device over an image file in a temporary directory; an ext4 image
// file on it is mounted through a second loop device (once with ordered data,
// once with data=writeback), and a child process stores, replaces and removes
// entries (payloads up to 1 MiB) in a queue on the ext4 with the store's own
// put and remove, reporting each that answered. Meanwhile point-in-time copies of
// the ext4 image are taken with `cp --reflink=always`: at random moments, and
// right after an acknowledgement while the child waits. A copy holds exactly
// what the ext4 had handed to its device, as a power cut at that moment would
// leave it. Each copy is then mounted through a loop device (its journal is
// replayed), read with get, list and stats, unmounted and checked with
// `e2fsck -fn`: every acknowledged store must be there whole, every key that
// was replaced must hold the old version or the new, never a mixture, every
// acknowledged removal must be absent, and nothing torn under an entry's name.
//
// It needs root, loop devices, mkfs.xfs, mkfs.ext4 and e2fsck, and skips with
// the reason elsewhere. Its mounts live in a mount namespace of its own, and
// its loop devices detach when their last user goes: whatever way the test
// ends, the kernel takes them down. Names of loop devices and directories are
// unique, so two runs cannot meet.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <expected>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/runtime/child_process.hpp"
#include "platform/runtime/file_system.hpp"
#include "platform/runtime/os_error.hpp"
#include "src/native_store/store.hpp"
#include "tests/native_store/test_support.hpp"

namespace tarvex::native_store {
namespace {

using namespace tarvex::native_store::testing;
namespace rt = webshell::rt;
using namespace std::chrono_literals;

// The queue below the ext4's root: its first store makes both directories.
constexpr const char* kQueue = "data/offline-queue";
// Rounds of the run: each takes a copy at a random moment while the child
// works, then one right after the acknowledgement it pauses at.
constexpr int kRounds = 12;
// Operations between two pauses: at least, and the span above that.
constexpr int kMinGap = 8, kGapSpan = 16;
// The largest payload stored: one entry in ten is between 256 KB and this.
constexpr std::size_t kMaxPayload = 1 << 20;
// A hang guard only: no result depends on it.
constexpr auto kWriterSilence = 120s;

// --- the run's plan -----------------------------------------------------------

// A store of a new key, a replacement of a stored one (its next version), or
// the removal of a stored key.
struct Step {
    bool remove = false;
    int key = 0;
    int version = 0;  // of a store; 0 for the first
};

// What version `version` of key `key` is stored with: a few bytes to 1 MiB,
// derived from both, so two versions of one key differ in kind and payload
// and a mixture of them decodes as neither.
QueueEntry entry_of(int key, int version) {
    QueueEntry e{"e" + std::to_string(key), "cut" + std::to_string(version), {}};
    const std::uint64_t mix =
        static_cast<std::uint64_t>(key + 1 + 7919 * version) * 0x9E3779B97F4A7C15ull;
    const std::uint64_t size_class = (mix >> 40) % 10;
    e.payload.resize(size_class == 0   ? 256'000 + (mix >> 20) % (kMaxPayload - 256'000 + 1)
                     : size_class <= 2 ? 60'000 + (mix >> 20) % 40'000
                                       : (mix >> 20) % 8'000);
    for (std::size_t i = 0; i < e.payload.size(); ++i)
        e.payload[i] = static_cast<std::uint8_t>(mix >> 8 * (i % 8)) ^ static_cast<std::uint8_t>(i);
    return e;
}

// What one step leaves under its key: a version, or nothing (a removal).
struct KeyState {
    int step;
    int version;  // -1: removed
};

struct Plan {
    std::vector<Step> steps;
    std::vector<int> pauses;  // the child waits after these steps, in order
    // For each key, the steps that change it, in order.
    std::map<int, std::vector<KeyState>> key_steps;
};

Plan make_plan(std::mt19937& rng, int rounds) {
    Plan plan;
    std::vector<int> stored;
    std::map<int, int> version;
    int next_key = 0;
    for (int round = 0; round < rounds; ++round) {
        const int gap = kMinGap + static_cast<int>(rng() % kGapSpan);
        for (int i = 0; i < gap; ++i) {
            const int at = static_cast<int>(plan.steps.size());
            // The step the child pauses after is, round by round, a store of
            // a new key, a replacement and a removal: the copy right after it
            // sees each kind.
            const bool last = i == gap - 1;
            const unsigned kind = last ? static_cast<unsigned>(round % 3) : rng() % 4;
            if (!stored.empty() && kind == 2) {
                const std::size_t pick = rng() % stored.size();
                const int key = stored[pick];
                stored.erase(stored.begin() + static_cast<std::ptrdiff_t>(pick));
                plan.steps.push_back({true, key, 0});
                plan.key_steps[key].push_back({at, -1});
            } else if (!stored.empty() && (kind == 1 || kind == 3)) {
                const int key = stored[rng() % stored.size()];
                const int v = ++version[key];
                plan.steps.push_back({false, key, v});
                plan.key_steps[key].push_back({at, v});
            } else {
                plan.steps.push_back({false, next_key, 0});
                plan.key_steps[next_key].push_back({at, 0});
                version[next_key] = 0;
                stored.push_back(next_key++);
            }
        }
        plan.pauses.push_back(static_cast<int>(plan.steps.size()) - 1);
    }
    return plan;
}

// --- the writer -------------------------------------------------------------

// A record on the acknowledgement pipe: the step that answered, or a failure.
struct Ack {
    std::int32_t step;
    std::int32_t failed;  // 1: the message follows, `step` bytes of it
};

// A store that answers before anything is on the disk: its flushes are
// skipped. The copies must find what it loses.
class NoFlushes : public rt::FileCalls {
  public:
    int sync_data(int) override { return 0; }
    int sync_all(int) override { return 0; }
};

[[noreturn]] void writer(const fs::path& q, const Plan& plan, int ack_fd, int go_fd, bool broken) {
    NoFlushes no_flushes;
    std::optional<rt::ScopedFileCalls> skipped;
    if (broken) skipped.emplace(no_flushes);
    auto send = [ack_fd](const void* p, std::size_t n) {
        if (::write(ack_fd, p, n) != static_cast<ssize_t>(n)) ::_exit(4);
    };
    std::size_t pause = 0;
    for (int at = 0; at < static_cast<int>(plan.steps.size()); ++at) {
        const Step& step = plan.steps[at];
        const QueueEntry e = entry_of(step.key, step.version);
        const auto answered = step.remove ? remove(q, e.key) : put(q, e);
        if (!answered) {
            const Ack ack{static_cast<std::int32_t>(answered.error().size()), 1};
            send(&ack, sizeof ack);
            send(answered.error().data(), answered.error().size());
            ::_exit(3);
        }
        const Ack ack{at, 0};
        send(&ack, sizeof ack);
        if (pause < plan.pauses.size() && plan.pauses[pause] == at) {
            ++pause;
            char go;
            if (::read(go_fd, &go, 1) != 1) ::_exit(0);  // the parent is done
        }
    }
    ::_exit(0);
}

// The child process running `writer`; killed and reaped on destruction.
class Writer {
  public:
    Writer(const fs::path& q, const Plan& plan, bool broken) {
        int acks[2], go[2];
        if (::pipe2(acks, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(acks[0]);
            ::close(go[1]);
            writer(q, plan, acks[1], go[0], broken);
        }
        ::close(acks[1]);
        ::close(go[0]);
        acks_ = acks[0];
        go_ = go[1];
    }
    ~Writer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (acks_ >= 0) ::close(acks_);
        if (go_ >= 0) ::close(go_);
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    bool started() const { return pid_ > 0; }

    // Reads the acknowledgements there are (waiting up to `wait` for the
    // first); returns "" or what went wrong. `acked` counts the steps that
    // answered, in order.
    std::string read_acks(int& acked, std::chrono::milliseconds wait) {
        for (bool first = true;; first = false) {
            pollfd p{acks_, POLLIN, 0};
            const int ready = ::poll(&p, 1, first ? static_cast<int>(wait.count()) : 0);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return first && wait.count() > 0 ? "the writer fell silent" : "";
            Ack ack;
            if (!read_whole(&ack, sizeof ack))
                return "the writer ended after step " + std::to_string(acked);
            if (ack.failed) {
                std::string message(static_cast<std::size_t>(ack.step), '\0');
                read_whole(message.data(), message.size());
                return "step " + std::to_string(acked) + " failed: " + message;
            }
            if (ack.step != acked) return "acknowledgements out of order";
            ++acked;
        }
    }

    // Lets the paused child go on.
    bool go() { return ::write(go_, "g", 1) == 1; }

    // Waits for the child to end; "" when it ended by itself with status 0.
    std::string finish() {
        ::close(go_);
        go_ = -1;
        int status = 0;
        if (::waitpid(pid_, &status, 0) != pid_) return "waitpid failed";
        pid_ = -1;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return "the writer ended with status " + std::to_string(status);
        return "";
    }

  private:
    pid_t pid_ = -1;
    int acks_ = -1, go_ = -1;

    bool read_whole(void* p, std::size_t n) {
        auto* c = static_cast<char*>(p);
        while (n > 0) {
            const ssize_t got = ::read(acks_, c, n);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            c += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }
};

// --- tools, loop devices and mounts ------------------------------------------

// The absolute path of `name` on PATH or in the system directories; "" when
// there is none.
std::string find_tool(const std::string& name) {
    std::string dirs = "/usr/sbin:/sbin:/usr/bin:/bin";
    if (const char* path = std::getenv("PATH"); path && *path)
        dirs = std::string(path) + ":" + dirs;
    for (std::size_t from = 0; from <= dirs.size();) {
        std::size_t colon = dirs.find(':', from);
        if (colon == std::string::npos) colon = dirs.size();
        const std::string dir = dirs.substr(from, colon - from);
        from = colon + 1;
        if (dir.empty() || dir[0] != '/') continue;
        const std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

struct Tools {
    std::string mkfs_xfs, mkfs_ext4, e2fsck, cp;
};

// Runs `tool` with `args`; "" when it exits 0, else how it ended and what it
// printed.
std::string run_tool(const std::string& tool, const std::vector<std::string>& args) {
    std::vector<std::string> argv{tool};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = rt::run_child(tool, argv, {.time_limit = 60s});
    if (!run) return run.error().message;
    if (run->end == rt::ChildRun::End::Exited && run->code == 0) return "";
    std::string what = tool;
    for (const auto& a : args) what += " " + a;
    return what +
           (run->end == rt::ChildRun::End::Exited ? ": exit status " + std::to_string(run->code)
                                                  : ": did not finish") +
           "\n" + run->output;
}

// A loop device over a file, set to detach when its last user closes it: the
// mount made on it, or this object. So it goes away with the mount even when
// this process dies.
class LoopDevice {
  public:
    // The error number with the message, for the caller to tell an
    // environment without loop devices from a failure.
    struct Failure {
        int code;
        std::string message;
    };

    [[nodiscard]] static std::expected<LoopDevice, Failure> attach(const fs::path& file) {
        auto backing = rt::open_file(file.native(), O_RDWR);
        if (!backing)
            return std::unexpected(Failure{backing.error().code, backing.error().text_with_path()});
        auto control = rt::open_file("/dev/loop-control", O_RDWR);
        if (!control)
            return std::unexpected(Failure{control.error().code, control.error().text_with_path()});
        // Another process may take the free device between the two calls: try
        // the next one then.
        for (int attempt = 0; attempt < 100; ++attempt) {
            const int number = ::ioctl(control->get(), LOOP_CTL_GET_FREE);
            if (number < 0)
                return std::unexpected(
                    Failure{errno, "LOOP_CTL_GET_FREE: " + rt::os_error_text(errno)});
            const std::string path = "/dev/loop" + std::to_string(number);
            auto device = rt::open_file(path, O_RDWR);
            if (!device) {
                if (device.error().code == ENOENT || device.error().code == ENXIO) continue;
                return std::unexpected(
                    Failure{device.error().code, device.error().text_with_path()});
            }
            loop_config config{};
            config.fd = static_cast<std::uint32_t>(backing->get());
            config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
            if (::ioctl(device->get(), LOOP_CONFIGURE, &config) == 0)
                return LoopDevice(std::move(*device), path);
            if (errno != EBUSY)
                return std::unexpected(
                    Failure{errno, path + ": LOOP_CONFIGURE: " + rt::os_error_text(errno)});
        }
        return std::unexpected(Failure{EBUSY, "no free loop device after 100 tries"});
    }

    const std::string& path() const { return path_; }

  private:
    LoopDevice(rt::Fd device, std::string path)
        : device_(std::move(device)), path_(std::move(path)) {}
    rt::Fd device_;  // closing it detaches the device once no mount uses it
    std::string path_;
};

// A file system mounted on a directory; unmounted on destruction.
class Mount {
  public:
    // `options`: the file system's own mount options ("data=writeback"), or none.
    [[nodiscard]] static std::expected<Mount, int> make(const std::string& device,
                                                        const fs::path& dir, const char* type,
                                                        const char* options = nullptr) {
        if (::mount(device.c_str(), dir.c_str(), type, MS_NOATIME, options) != 0)
            return std::unexpected(errno);
        return Mount(dir);
    }
    Mount(Mount&& other) noexcept : dir_(std::exchange(other.dir_, {})) {}
    Mount& operator=(Mount&&) = delete;
    ~Mount() { (void)unmount(); }  // a test that needs the result calls unmount()

    // Unmounts now; "" or the error.
    std::string unmount() {
        if (dir_.empty()) return "";
        const fs::path dir = std::exchange(dir_, {});
        for (int attempt = 0; attempt < 50; ++attempt) {
            if (::umount2(dir.c_str(), 0) == 0) return "";
            if (errno != EBUSY) return "umount " + dir.native() + ": " + rt::os_error_text(errno);
            std::this_thread::sleep_for(100ms);
        }
        // Still busy: let the kernel take it down when its last user goes.
        ::umount2(dir.c_str(), MNT_DETACH);
        return "umount " + dir.native() + ": still busy";
    }

  private:
    explicit Mount(fs::path dir) : dir_(std::move(dir)) {}
    fs::path dir_;
};

// Why the test cannot run here, or "" when it can.
std::string why_not_here(Tools& tools) {
    if (::geteuid() != 0) return "needs root to make loop devices and mount file systems";
    if (::access("/dev/loop-control", R_OK | W_OK) != 0)
        return "no loop devices here: /dev/loop-control: " + rt::os_error_text(errno);
    struct Needed {
        std::string* path;
        const char* name;
        const char* package;
    };
    for (const Needed& n :
         {Needed{&tools.mkfs_xfs, "mkfs.xfs", "xfsprogs"},
          Needed{&tools.mkfs_ext4, "mkfs.ext4", "e2fsprogs"},
          Needed{&tools.e2fsck, "e2fsck", "e2fsprogs"}, Needed{&tools.cp, "cp", "coreutils"}}) {
        *n.path = find_tool(n.name);
        if (n.path->empty()) return std::string(n.name) + " not found (package " + n.package + ")";
    }
    return "";
}

// Whether a failure to set up a loop device or a mount says this machine does
// not allow it (a container, a kernel without the file system) rather than a
// fault.
bool not_allowed_here(int code) {
    return code == EPERM || code == EACCES || code == ENODEV;
}

// Moves this process into a mount namespace of its own, whose mounts no other
// process sees and which the kernel takes down with the process. When that is
// refused, the mounts are made where they are, and the guards still take them
// down.
void enter_own_mount_namespace() {
    if (::unshare(CLONE_NEWNS) != 0) return;
    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
}

// --- the copies and their checks --------------------------------------------

struct Copy {
    fs::path image;
    bool after_ack;  // taken while the child waited after an acknowledgement
    int acked;       // steps acknowledged before it was taken
    int limit;       // the last step that may have begun
};

// The versions the copy may hold of `key` (-1: none): what the last step
// acknowledged before the copy left, or what any later step that may have
// begun leaves.
std::vector<int> allowed(const Plan& plan, const Copy& c, int key) {
    std::vector<int> out{-1};  // before its first store
    for (const KeyState& k : plan.key_steps.at(key)) {
        if (k.step < c.acked) out.clear();
        if (k.step <= c.limit) out.push_back(k.version);
    }
    return out;
}

struct Findings {
    std::vector<std::string> faults;
    bool lost_store = false, undone_removal = false;
};

// Reads the queue of a mounted copy with get, list and stats.
void read_queue(const Plan& plan, const Copy& c, const fs::path& q, Findings& f) {
    auto listed = list(q);
    if (!listed) {
        f.faults.push_back("list failed: " + listed.error());
        return;
    }
    std::map<std::string, const QueueEntry*> by_key;
    std::uint64_t bytes = 0;
    for (const auto& e : *listed) {
        by_key[e.key] = &e;
        bytes += encode_entry(e).size();
    }
    for (const auto& [key, steps] : plan.key_steps) {
        const std::string name = entry_of(key, 0).key;
        auto got = get(q, name);
        if (!got) {
            f.faults.push_back("get " + name + " failed: " + got.error());
            continue;
        }
        const bool listed_here = by_key.erase(name) > 0;
        if (got->has_value() != listed_here) f.faults.push_back(name + ": list disagrees with get");
        int held = -1;
        if (got->has_value()) {
            for (const KeyState& k : steps)
                if (k.version >= 0 && **got == entry_of(key, k.version)) held = k.version;
            if (held < 0) {
                f.faults.push_back(name + " is no version that was stored (a mixture?)");
                continue;
            }
        }
        const std::vector<int> may = allowed(plan, c, key);
        if (std::find(may.begin(), may.end(), held) != may.end()) continue;
        // Not allowed: the first of `may` is what the last acknowledged step left.
        if (may.front() < 0) {
            f.faults.push_back("the acknowledged removal of " + name + " is undone");
            f.undone_removal = true;
        } else if (held < 0) {
            f.faults.push_back("the acknowledged store of " + name + " is lost");
            f.lost_store = true;
        } else {
            f.faults.push_back(name + " holds version " + std::to_string(held) +
                               ", which an acknowledged replacement replaced");
            f.lost_store = true;
        }
    }
    for (const auto& [key, e] : by_key) f.faults.push_back("list gives " + key + ", never stored");
    auto counted = stats(q);
    if (!counted) {
        f.faults.push_back("stats failed: " + counted.error());
    } else if (counted->entries != listed->size() || counted->bytes_used != bytes) {
        f.faults.push_back("stats counts " + std::to_string(counted->entries) +
                           " entries, list gives " + std::to_string(listed->size()) +
                           ": a file under an entry's name does not decode");
    }
}

// Mounts the copy (its journal is replayed), reads it, unmounts it and checks
// it with e2fsck.
Findings check_copy(const Plan& plan, const Copy& c, const Tools& tools, const fs::path& mnt) {
    Findings f;
    {
        auto loop = LoopDevice::attach(c.image);
        if (!loop) {
            f.faults.push_back("loop device for the copy: " + loop.error().message);
            return f;
        }
        auto mounted = Mount::make(loop->path(), mnt, "ext4");
        if (!mounted) {
            f.faults.push_back("the copy does not mount: " + rt::os_error_text(mounted.error()));
            return f;
        }
        read_queue(plan, c, mnt / kQueue, f);
        if (auto wrong = mounted->unmount(); !wrong.empty()) f.faults.push_back(wrong);
    }
    if (auto wrong = run_tool(tools.e2fsck, {"-fn", c.image.native()}); !wrong.empty())
        f.faults.push_back("the file system is damaged: " + wrong);
    return f;
}

// One run on a fresh ext4 image in `xfs_dir`, mounted with `options`: the
// child's steps, the copies and their checks. With `broken`, the child's
// store skips its flushes, and the copies' faults are counted in `*found`
// instead of failing the test.
void cut_on(const Tools& tools, const fs::path& xfs_dir, const fs::path& ext_dir,
            const fs::path& check_dir, const char* options, std::mt19937& rng, bool broken = false,
            int* found = nullptr) {
    // A store that does not flush shows its losses in a few rounds.
    const int rounds = broken ? 3 : kRounds;
    const Plan plan = make_plan(rng, rounds);
    // The ext4, on an image file in the XFS, mounted as a program's data
    // would be (the default journal commit).
    const fs::path ext_image = xfs_dir / "ext4.img";
    write_file(ext_image, "");
    fs::resize_file(ext_image, 512ull << 20);
    ASSERT_EQ(
        run_tool(tools.mkfs_ext4, {"-q", "-F", "-b", "4096", "-E",
                                   "lazy_itable_init=0,lazy_journal_init=0", ext_image.native()}),
        "");
    auto ext_loop = LoopDevice::attach(ext_image);
    ASSERT_TRUE(ext_loop) << ext_loop.error().message;
    auto ext = Mount::make(ext_loop->path(), ext_dir, "ext4", options);
    if (!ext && not_allowed_here(ext.error()))
        GTEST_SKIP() << "cannot mount an ext4 here: " << rt::os_error_text(ext.error());
    ASSERT_TRUE(ext) << rt::os_error_text(ext.error());

    std::vector<Copy> copies;
    auto take_copy = [&](bool after_ack, int acked, int limit) {
        const fs::path image = xfs_dir / ("copy-" + std::to_string(copies.size()) + ".img");
        const std::string wrong =
            run_tool(tools.cp, {"--reflink=always", ext_image.native(), image.native()});
        copies.push_back({image, after_ack, acked, limit});
        return wrong;
    };

    {
        Writer w(ext_dir / kQueue, plan, broken);
        ASSERT_TRUE(w.started());
        int acked = 0;
        auto window = 20ms;  // where in a round the random copy falls: the last round's length
        for (int round = 0; round < rounds; ++round) {
            const auto round_start = std::chrono::steady_clock::now();
            const int pause = plan.pauses[round];
            std::this_thread::sleep_for(std::chrono::microseconds(
                rng() % static_cast<unsigned>(std::chrono::microseconds(window).count() + 1)));
            ASSERT_EQ(w.read_acks(acked, 0ms), "");
            ASSERT_EQ(take_copy(false, acked, pause), "");
            while (acked <= pause) ASSERT_EQ(w.read_acks(acked, kWriterSilence), "");
            ASSERT_EQ(acked, pause + 1) << "the writer went past its pause";
            ASSERT_EQ(take_copy(true, acked, pause), "");
            window = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - round_start);
            ASSERT_TRUE(w.go());
        }
        ASSERT_EQ(w.finish(), "");
    }
    ASSERT_EQ(ext->unmount(), "");

    int lost = 0, undone = 0, lost_after_ack = 0, undone_after_ack = 0;
    for (std::size_t i = 0; i < copies.size(); ++i) {
        const Copy& c = copies[i];
        const Findings f = check_copy(plan, c, tools, check_dir);
        lost += f.lost_store;
        undone += f.undone_removal;
        lost_after_ack += f.lost_store && c.after_ack;
        undone_after_ack += f.undone_removal && c.after_ack;
        if (broken) {
            *found += static_cast<int>(f.faults.size());
            fs::remove(c.image);
            continue;
        }
        for (const auto& fault : f.faults) {
            ADD_FAILURE() << "copy " << i
                          << (c.after_ack ? " (right after" : " (at a random moment,") << " "
                          << c.acked << " steps acknowledged): " << fault;
        }
        fs::remove(c.image);
    }
    fs::remove(ext_image);
    int removals = 0, replacements = 0;
    std::size_t largest = 0;
    for (const auto& s : plan.steps) {
        removals += s.remove;
        replacements += !s.remove && s.version > 0;
        if (!s.remove) largest = std::max(largest, entry_of(s.key, s.version).payload.size());
    }
    std::cout << (options ? options : "data=ordered") << (broken ? ", a store without flushes" : "")
              << ": " << copies.size() << " copies (" << rounds
              << " right after an acknowledgement) of " << plan.steps.size() << " steps ("
              << replacements << " replacements, " << removals << " removals, largest payload "
              << largest << " bytes): an acknowledged store "
              << "lost in " << lost << " (" << lost_after_ack << " right after), an "
              << "acknowledged removal undone in " << undone << " (" << undone_after_ack
              << " right after)\n";
}

TEST(RealPowerCut, EveryAcknowledgedStoreReplacementAndRemovalIsInEveryCopy) {
    Tools tools;
    if (const std::string why = why_not_here(tools); !why.empty()) GTEST_SKIP() << why;
    enter_own_mount_namespace();

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);

    TempDir t;
    const fs::path xfs_dir = t / "xfs", ext_dir = t / "ext4", check_dir = t / "check";
    for (const auto& d : {xfs_dir, ext_dir, check_dir}) fs::create_directory(d);

    // The XFS, on a sparse image (its smallest size is 300 MB).
    const fs::path xfs_image = t / "xfs.img";
    write_file(xfs_image, "");
    fs::resize_file(xfs_image, 1ull << 30);
    auto xfs_loop = LoopDevice::attach(xfs_image);
    if (!xfs_loop && not_allowed_here(xfs_loop.error().code))
        GTEST_SKIP() << "loop devices are not allowed here: " << xfs_loop.error().message;
    ASSERT_TRUE(xfs_loop) << xfs_loop.error().message;
    ASSERT_EQ(run_tool(tools.mkfs_xfs, {"-q", "-f", "-m", "reflink=1", xfs_loop->path()}), "");
    auto xfs = Mount::make(xfs_loop->path(), xfs_dir, "xfs");
    if (!xfs && not_allowed_here(xfs.error()))
        GTEST_SKIP() << "cannot mount an XFS here: " << rt::os_error_text(xfs.error());
    ASSERT_TRUE(xfs) << rt::os_error_text(xfs.error());

    // Ordered data (the default), and data written back without ordering,
    // where only the store's own flushes put its bytes before its names.
    for (const char* options : {static_cast<const char*>(nullptr), "data=writeback"}) {
        SCOPED_TRACE(options ? options : "data=ordered");
        cut_on(tools, xfs_dir, ext_dir, check_dir, options, rng);
        if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;
    }
    // The copies see what a power cut takes: a store that skips its flushes
    // loses acknowledged work in them.
    int found = 0;
    cut_on(tools, xfs_dir, ext_dir, check_dir, "data=writeback", rng, true, &found);
    EXPECT_GT(found, 0) << "the copies found nothing wrong with a store that never flushes";
}

}  // namespace
}  // namespace tarvex::native_store
