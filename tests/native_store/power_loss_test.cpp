// Power loss at every step of a store, and every failure the disk can give.
//
// A recording table of file calls runs a store on a real directory and keeps
// the calls that took effect. For every prefix of that sequence (every crash
// point) a model of the disk gives each state a power cut may leave: data
// written but not flushed lost, kept or partly kept (cut short, a hole before
// a kept block, new bytes over the old tail), and each subset of the name
// changes not followed by a flush of their directory undone. Each state is
// made as a real directory and read back with get, list and stats.
//
// The same table fails chosen calls (ENOSPC, EIO, ENOLCK, a short write, a
// storm of EINTR): the store must answer its own message for that step, keep
// what was acknowledged, and every crash state of that run must hold too.
//
// Removes are cut the same way: once one has answered, no power cut brings the
// entry back, also when it is the retry of one whose directory flush failed
// (the retry finds no entry, and must flush all the same). A queue directory that an earlier store
// made but never flushed into its parent (killed before, or its flush failed) is part of the model
// too: the first store of a process into it must make it durable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <set>

#include "platform/runtime/file_system.hpp"
#include "platform/runtime/os_error.hpp"
#include "src/native_store/store.hpp"
#include "tests/native_store/test_support.hpp"

namespace tarvex::native_store {
namespace {

using namespace tarvex::native_store::testing;
namespace rt = webshell::rt;

enum class Op {
    Open,
    Write,
    Truncate,
    Chmod,
    SyncData,
    SyncAll,
    Flock,
    Rename,
    Unlink,
    Mkdir,
    Close
};

const char* op_name(Op op) {
    static const char* names[] = {"open",  "write",  "ftruncate", "chmod", "fdatasync", "fsync",
                                  "flock", "rename", "unlink",    "mkdir", "close"};
    return names[static_cast<int>(op)];
}

// One call the store made, and whether it took effect.
struct Call {
    Op op;
    bool took_effect = false;
    std::string path, to;  // open, chmod, rename, unlink, mkdir
    int fd = -1;           // the descriptor used, or the one open gave
    int flags = 0;
    std::string data;  // write
    off_t length = 0;  // ftruncate
};

Call call(Op op, int fd = -1, std::string path = {}, std::string to = {}, int flags = 0) {
    Call c;
    c.op = op;
    c.fd = fd;
    c.path = std::move(path);
    c.to = std::move(to);
    c.flags = flags;
    return c;
}

enum class Fault { None, Error, EintrStorm, ShortWrite };

// Forwards to the system, records every call, and fails the call numbered
// `fail_at` as told. `skip_data_flush` pretends every data flush succeeded
// without making one: a broken store whose faults the model must find.
class RecordingCalls : public rt::FileCalls {
  public:
    std::vector<Call> calls;
    std::size_t fail_at = SIZE_MAX;
    Fault fault = Fault::None;
    int error = 0;
    bool skip_data_flush = false;
    // The same for the full flushes, which are what directories get.
    bool skip_full_flush = false;

    int openat(int dirfd, const char* path, int flags, mode_t mode) override {
        return run(call(Op::Open, -1, path, {}, flags),
                   [&] { return sys().openat(dirfd, path, flags, mode); });
    }
    ssize_t read(int fd, void* buf, std::size_t n) override { return sys().read(fd, buf, n); }
    ssize_t write(int fd, const void* buf, std::size_t n) override {
        if (calls.size() == fail_at && fault == Fault::ShortWrite && n > 1) n = n / 2;
        Call c = call(Op::Write, fd);
        c.data.assign(static_cast<const char*>(buf), n);
        return run(std::move(c), [&] { return sys().write(fd, buf, n); });
    }
    int ftruncate(int fd, off_t length) override {
        Call c = call(Op::Truncate, fd);
        c.length = length;
        return run(std::move(c), [&] { return sys().ftruncate(fd, length); });
    }
    int fchmod(int fd, mode_t mode) override {
        return run(call(Op::Chmod, fd), [&] { return sys().fchmod(fd, mode); });
    }
    int chmod(const char* path, mode_t mode) override {
        return run(call(Op::Chmod, -1, path), [&] { return sys().chmod(path, mode); });
    }
    int sync_data(int fd) override {
        if (skip_data_flush) return 0;
        return run(call(Op::SyncData, fd), [&] { return sys().sync_data(fd); });
    }
    int sync_all(int fd) override {
        if (skip_full_flush) return 0;
        return run(call(Op::SyncAll, fd), [&] { return sys().sync_all(fd); });
    }
    int flock(int fd, int operation) override {
        return run(call(Op::Flock, fd), [&] { return sys().flock(fd, operation); });
    }
    int rename(const char* from, const char* to) override {
        return run(call(Op::Rename, -1, from, to), [&] { return sys().rename(from, to); });
    }
    int unlink(const char* path) override {
        return run(call(Op::Unlink, -1, path), [&] { return sys().unlink(path); });
    }
    int mkdir(const char* path, mode_t mode) override {
        return run(call(Op::Mkdir, -1, path), [&] { return sys().mkdir(path, mode); });
    }
    int close(int fd) override {
        // A close always releases the descriptor; a failure is only reported.
        const bool failing =
            calls.size() == fail_at && fault != Fault::None && fault != Fault::ShortWrite;
        calls.push_back(call(Op::Close, fd));
        calls.back().took_effect = true;
        const int rc = sys().close(fd);
        if (failing) {
            errno = fault == Fault::Error ? error : EINTR;
            return -1;
        }
        return rc;
    }

  private:
    static rt::FileCalls& sys() { return rt::system_file_calls(); }
    int storm_left_ = 5;

    template <class F>
    auto run(Call c, F forward) -> decltype(forward()) {
        const bool here = calls.size() == fail_at;
        if (here && fault == Fault::Error) {
            calls.push_back(std::move(c));
            errno = error;
            return -1;
        }
        if (here && fault == Fault::EintrStorm && storm_left_ > 0) {
            // The same call number again: the layer repeats it.
            --storm_left_;
            errno = EINTR;
            return -1;
        }
        const auto rc = forward();
        const int err = errno;
        c.took_effect = rc >= 0;
        if (c.op == Op::Open) c.fd = static_cast<int>(rc);
        calls.push_back(std::move(c));
        errno = err;
        return rc;
    }
};

// --- the disk model ---------------------------------------------------------

struct NameChange {
    std::string erase, set;  // either may be empty
    int node = -1;
};

struct Node {
    explicit Node(bool is_dir) : dir(is_dir) {}
    bool dir = false;
    std::string now, flushed;                         // files
    std::map<std::string, int> names, flushed_names;  // directories
    std::vector<NameChange> unflushed;
};

void apply_change(std::map<std::string, int>& names, const NameChange& c) {
    if (!c.erase.empty()) names.erase(c.erase);
    if (!c.set.empty()) names[c.set] = c.node;
}

class Disk {
  public:
    // The disk as `root` holds it now, everything flushed but the names of
    // the directories in `unflushed` (paths below the root): made, and never
    // flushed into their parents.
    explicit Disk(const fs::path& root, const std::set<std::string>& unflushed = {})
        : root_(root.native()) {
        nodes_.push_back(Node(true));
        scan(0, root, "", unflushed);
    }

    // Applies one call that took effect.
    void replay(const Call& c) {
        switch (c.op) {
            case Op::Open: {
                auto [parent, leaf] = resolve(c.path);
                if (parent < 0) return;
                int node = leaf.empty() ? parent : find(parent, leaf);
                if (node < 0 && (c.flags & O_CREAT)) {
                    node = add(Node(false));
                    change(parent, {"", leaf, node});
                }
                if (node < 0) return;
                if (c.flags & O_TRUNC) nodes_[node].now.clear();
                open_[c.fd] = {node, 0};
                return;
            }
            case Op::Write: {
                auto it = open_.find(c.fd);
                if (it == open_.end()) return;
                auto& [node, offset] = it->second;
                std::string& text = nodes_[node].now;
                if (text.size() < offset + c.data.size()) text.resize(offset + c.data.size());
                text.replace(offset, c.data.size(), c.data);
                offset += c.data.size();
                return;
            }
            case Op::Truncate:
                if (auto it = open_.find(c.fd); it != open_.end())
                    nodes_[it->second.first].now.resize(c.length);
                return;
            case Op::SyncData:
            case Op::SyncAll: {
                auto it = open_.find(c.fd);
                if (it == open_.end()) return;
                Node& n = nodes_[it->second.first];
                if (n.dir) {
                    n.flushed_names = n.names;
                    n.unflushed.clear();
                } else {
                    n.flushed = n.now;
                }
                return;
            }
            case Op::Rename: {
                auto [from_dir, from] = resolve(c.path);
                auto [to_dir, to] = resolve(c.to);
                ASSERT_EQ(from_dir, to_dir) << "a rename across directories";
                const int node = find(from_dir, from);
                if (from_dir < 0 || node < 0) return;
                change(from_dir, {from, to, node});
                return;
            }
            case Op::Unlink: {
                auto [dir, leaf] = resolve(c.path);
                if (dir >= 0) change(dir, {leaf, "", -1});
                return;
            }
            case Op::Mkdir: {
                auto [dir, leaf] = resolve(c.path);
                if (dir < 0) return;
                const int node = add(Node(true));
                change(dir, {"", leaf, node});
                return;
            }
            case Op::Close:
                open_.erase(c.fd);
                return;
            case Op::Chmod:
            case Op::Flock:
                return;
        }
    }

    // Calls `each` with every disk a power cut may leave now, as a map from
    // the path below the root to a file's bytes (directories end in "/").
    // Returns how many it gave.
    std::size_t each_crash_state(
        const std::function<void(const std::map<std::string, std::string>&)>& each) const {
        // Choices: for each directory, which subset of its unflushed name
        // changes is kept (in their order); then for each file reached, which
        // of its possible contents.
        std::vector<int> dirs;
        for (int i = 0; i < static_cast<int>(nodes_.size()); ++i)
            if (nodes_[i].dir && !nodes_[i].unflushed.empty()) dirs.push_back(i);
        std::size_t given = 0;
        std::set<std::map<std::string, std::string>> seen;
        std::vector<std::size_t> subset(dirs.size(), 0);
        for (;;) {
            std::map<int, std::map<std::string, int>> names;
            for (std::size_t d = 0; d < dirs.size(); ++d) {
                const Node& n = nodes_[dirs[d]];
                auto kept = n.flushed_names;
                for (std::size_t i = 0; i < n.unflushed.size(); ++i)
                    if (subset[d] >> i & 1) apply_change(kept, n.unflushed[i]);
                names[dirs[d]] = std::move(kept);
            }
            std::vector<std::pair<std::string, int>> files;
            std::map<std::string, std::string> tree;
            walk(0, "", names, tree, files);
            std::vector<std::vector<std::string>> contents;
            for (const auto& [path, node] : files) contents.push_back(variants(nodes_[node]));
            std::vector<std::size_t> pick(files.size(), 0);
            for (;;) {
                auto state = tree;
                for (std::size_t f = 0; f < files.size(); ++f)
                    state[files[f].first] = contents[f][pick[f]];
                if (seen.insert(state).second) {
                    each(state);
                    ++given;
                }
                std::size_t f = 0;
                while (f < pick.size() && ++pick[f] == contents[f].size()) pick[f++] = 0;
                if (f == pick.size()) break;
            }
            std::size_t d = 0;
            while (d < subset.size() && ++subset[d] == (1u << nodes_[dirs[d]].unflushed.size()))
                subset[d++] = 0;
            if (d == subset.size()) break;
        }
        return given;
    }

  private:
    std::string root_;
    std::vector<Node> nodes_;
    std::map<int, std::pair<int, std::size_t>> open_;  // fd -> node, offset

    int add(Node n) {
        nodes_.push_back(std::move(n));
        return static_cast<int>(nodes_.size()) - 1;
    }
    int find(int dir, const std::string& leaf) const {
        if (dir < 0) return -1;
        auto it = nodes_[dir].names.find(leaf);
        return it == nodes_[dir].names.end() ? -1 : it->second;
    }
    void change(int dir, NameChange c) {
        apply_change(nodes_[dir].names, c);
        nodes_[dir].unflushed.push_back(std::move(c));
    }
    // The directory holding `path` and its last name ("" for the root itself).
    std::pair<int, std::string> resolve(const std::string& path) const {
        if (path == root_) return {0, ""};
        if (!path.starts_with(root_ + "/")) return {-1, ""};
        std::string rest = path.substr(root_.size() + 1);
        int dir = 0;
        for (std::size_t slash; (slash = rest.find('/')) != std::string::npos;) {
            dir = find(dir, rest.substr(0, slash));
            if (dir < 0 || !nodes_[dir].dir) return {-1, ""};
            rest = rest.substr(slash + 1);
        }
        return {dir, rest};
    }
    void scan(int dir, const fs::path& p, const std::string& below,
              const std::set<std::string>& unflushed) {
        for (const auto& e : fs::directory_iterator(p)) {
            const std::string name = e.path().filename();
            const std::string path = below.empty() ? name : below + "/" + name;
            int node;
            if (e.is_directory()) {
                node = add(Node(true));
                scan(node, e.path(), path, unflushed);
                if (unflushed.contains(path)) {
                    change(dir, {"", name, node});
                    continue;
                }
            } else {
                node = add(Node(false));
                nodes_[node].now = nodes_[node].flushed = read_file(e.path());
            }
            nodes_[dir].names[name] = nodes_[dir].flushed_names[name] = node;
        }
    }
    void walk(int dir, const std::string& prefix,
              const std::map<int, std::map<std::string, int>>& chosen,
              std::map<std::string, std::string>& tree,
              std::vector<std::pair<std::string, int>>& files) const {
        auto it = chosen.find(dir);
        const auto& names = it != chosen.end() ? it->second : nodes_[dir].flushed_names;
        for (const auto& [name, node] : names) {
            if (nodes_[node].dir) {
                tree[prefix + name + "/"] = "";
                walk(node, prefix + name + "/", chosen, tree, files);
            } else {
                files.push_back({prefix + name, node});
            }
        }
    }
    // What a file may hold after a power cut: its flushed bytes, or the newer
    // ones wholly or partly.
    static std::vector<std::string> variants(const Node& n) {
        std::set<std::string> out{n.flushed};
        const std::string& c = n.now;
        if (c != n.flushed) {
            const std::size_t half = c.size() / 2;
            out.insert(c);
            out.insert("");
            if (!c.empty()) {
                out.insert(c.substr(0, 1));
                out.insert(c.substr(0, c.size() - 1));
                out.insert(c.substr(0, half));
                out.insert(std::string(half, '\0') + c.substr(half));  // a hole before a kept block
            }
            if (n.flushed.size() > half) out.insert(c.substr(0, half) + n.flushed.substr(half));
        }
        return {out.begin(), out.end()};
    }
};

// --- scenarios and checks ---------------------------------------------------

const QueueEntry kOld{"job-7", "photo", {1, 2, 3, 200, 255, 0, 9}};
const QueueEntry kNew{"job-7", "reading", std::vector<std::uint8_t>(300, 77)};
const QueueEntry kOther{"job-8", "note", {5}};

struct Scenario {
    const char* name;
    const char* queue;  // below the root
    bool old_entry, other_entry, leftover;
    // The queue directory and its parent are there, but a power cut may still
    // take them: the store that made them was killed before its flushes.
    bool never_flushed = false;
};

const Scenario kScenarios[] = {
    {"put over an existing entry", "q", true, true, false},
    {"first put", "q", false, true, false},
    {"first put over a leftover temporary file", "q", false, true, true},
    {"first put into a queue directory not made yet", "data/offline-queue", false, false, false},
    {"first put into a queue directory made but never flushed", "data/offline-queue", false, false,
     false, true},
};

// The directories of `s` that are made but not flushed into their parents.
std::set<std::string> unflushed_dirs(const Scenario& s) {
    if (!s.never_flushed) return {};
    std::set<std::string> dirs;
    for (fs::path p = s.queue; !p.empty(); p = p.parent_path()) dirs.insert(p.native());
    return dirs;
}

void prepare(const fs::path& root, const Scenario& s) {
    const fs::path q = root / s.queue;
    if (s.old_entry || s.other_entry || s.leftover || s.never_flushed) {
        fs::create_directories(q);
        ::chmod(q.c_str(), 0700);
    }
    if (s.old_entry) write_file(q / "job-7.entry", encode_entry(kOld));
    if (s.other_entry) write_file(q / "job-8.entry", encode_entry(kOther));
    if (s.leftover) write_file(q / "job-7.entry.partial", R"({"key":"job-7","ki)");
}

// Reads the queue back and returns what is wrong with it, or "".
std::string check_queue(const fs::path& q, const Scenario& s, bool acknowledged) {
    auto got = get(q, "job-7");
    if (!got) return "get failed: " + got.error();
    if (acknowledged) {
        if (!*got || !(**got == kNew)) return "the acknowledged store is lost";
    } else if (*got) {
        if (!(**got == kNew) && !(s.old_entry && **got == kOld))
            return "get gives an entry never stored";
    } else if (s.old_entry) {
        return "the previous entry is gone and the new one is not there";
    }
    std::vector<QueueEntry> expected;
    if (*got) expected.push_back(**got);
    if (s.other_entry) expected.push_back(kOther);
    auto listed = list(q);
    if (!listed) return "list failed: " + listed.error();
    if (*listed != expected) return "list disagrees with get";
    auto counted = stats(q);
    if (!counted) return "stats failed: " + counted.error();
    std::uint64_t bytes = 0;
    for (const auto& e : expected) bytes += encode_entry(e).size();
    if (counted->entries != expected.size() || counted->bytes_used != bytes)
        return "stats counts an entry that get and list do not give";
    return "";
}

// Makes `state` as a real directory under `where` (emptied first).
void make_state(const fs::path& where, const std::map<std::string, std::string>& state) {
    fs::remove_all(where);
    fs::create_directory(where);
    for (const auto& [path, bytes] : state) {
        if (path.ends_with("/")) {
            fs::create_directory(where / path);
            ::chmod((where / path).c_str(), 0700);
        } else {
            write_file(where / path, bytes);
        }
    }
}

struct RunResult {
    std::expected<void, std::string> result;  // what the store or removal answered
    std::vector<Call> calls;
    std::size_t crash_states = 0, crash_points = 0;
    std::vector<std::string> faults;  // what was wrong, with the crash point
};

// Pieces small enough that the new entry's text (944 bytes) takes three
// writes, so crashes and failures come between them too.
constexpr std::size_t kSmallPieces = 512;

// Replays `calls` on `disk` one by one and, at every crash point, makes each
// state a power cut may leave under `crashed` and asks `check` what is wrong
// with it ("" for nothing). `check` is told whether the point is after the
// last call. Faults go to `r`, with their crash point.
void check_crash_points(Disk& disk, const std::vector<Call>& calls, const fs::path& crashed,
                        const std::function<std::string(const fs::path&, bool)>& check,
                        RunResult& r) {
    for (std::size_t point = 0; point <= calls.size(); ++point) {
        if (point > 0) {
            if (!calls[point - 1].took_effect) continue;  // the same disk as before it
            disk.replay(calls[point - 1]);
        }
        ++r.crash_points;
        r.crash_states +=
            disk.each_crash_state([&](const std::map<std::string, std::string>& state) {
                make_state(crashed, state);
                if (auto wrong = check(crashed, point == calls.size()); !wrong.empty()) {
                    r.faults.push_back("power cut after " + std::to_string(point) +
                                       " calls: " + wrong);
                }
            });
    }
}

// Runs one store in a fresh root under `fault`, then checks its end and every
// crash state of its calls.
RunResult run_store(const Scenario& s, std::size_t fail_at, Fault fault, int error,
                    bool skip_data_flush = false, std::size_t piece_bytes = kEntryPieceBytes) {
    TempDir t;
    const fs::path root = t / "root";
    fs::create_directory(root);
    prepare(root, s);
    Disk disk(root, unflushed_dirs(s));
    RunResult r;
    {
        RecordingCalls rec;
        rec.fail_at = fail_at;
        rec.fault = fault;
        rec.error = error;
        rec.skip_data_flush = skip_data_flush;
        rt::ScopedFileCalls installed(rec);
        r.result = put(root / s.queue, kNew, piece_bytes);
        r.calls = std::move(rec.calls);
    }
    if (auto wrong = check_queue(root / s.queue, s, r.result.has_value()); !wrong.empty())
        r.faults.push_back("after the store: " + wrong);
    check_crash_points(
        disk, r.calls, t / "crashed",
        [&](const fs::path& crashed, bool last) {
            return check_queue(crashed / s.queue, s, last && r.result.has_value());
        },
        r);
    return r;
}

// A removal of job-7 from "q", which holds job-8 and, when `stored`, job-7.
struct RemoveScenario {
    const char* name;
    bool stored;
};

const RemoveScenario kRemoveScenarios[] = {
    {"remove of a stored entry", true},
    {"remove of an entry that is not there", false},
};

// Reads the queue back after a removal and returns what is wrong, or "".
std::string check_removed(const fs::path& q, const RemoveScenario& s, bool acknowledged) {
    auto got = get(q, "job-7");
    if (!got) return "get failed: " + got.error();
    if (*got) {
        if (acknowledged) return "the acknowledged removal is undone";
        if (!s.stored || !(**got == kOld)) return "get gives an entry never stored";
    }
    std::vector<QueueEntry> expected;
    if (*got) expected.push_back(**got);
    expected.push_back(kOther);
    auto listed = list(q);
    if (!listed) return "list failed: " + listed.error();
    if (*listed != expected) return "list disagrees with get";
    auto counted = stats(q);
    if (!counted) return "stats failed: " + counted.error();
    std::uint64_t bytes = 0;
    for (const auto& e : expected) bytes += encode_entry(e).size();
    if (counted->entries != expected.size() || counted->bytes_used != bytes)
        return "stats counts an entry that get and list do not give";
    return "";
}

// What follows the removal under test in run_remove.
enum class Retry {
    None,
    Retry,                 // the page tries the removal once more
    RetryWithoutTheFlush,  // the same, by a removal that does not flush (a broken one)
};

// Runs one removal in a fresh root under `fault`, then checks its end and
// every crash state of its calls. `skip_full_flush`: a removal that does not
// flush its directory. With a retry the checks are of both removals' calls,
// and the answer is the retry's.
RunResult run_remove(const RemoveScenario& s, std::size_t fail_at, Fault fault, int error,
                     bool skip_full_flush = false, Retry retry = Retry::None) {
    TempDir t;
    const fs::path root = t / "root";
    const fs::path q = root / "q";
    fs::create_directories(q);
    ::chmod(q.c_str(), 0700);
    if (s.stored) write_file(q / "job-7.entry", encode_entry(kOld));
    write_file(q / "job-8.entry", encode_entry(kOther));
    Disk disk(root);
    RunResult r;
    {
        RecordingCalls rec;
        rec.fail_at = fail_at;
        rec.fault = fault;
        rec.error = error;
        rec.skip_full_flush = skip_full_flush;
        rt::ScopedFileCalls installed(rec);
        r.result = remove(q, "job-7");
        r.calls = std::move(rec.calls);
    }
    if (retry != Retry::None) {
        RecordingCalls rec;
        rec.skip_full_flush = retry == Retry::RetryWithoutTheFlush;
        rt::ScopedFileCalls installed(rec);
        r.result = remove(q, "job-7");
        r.calls.insert(r.calls.end(), rec.calls.begin(), rec.calls.end());
    }
    if (auto wrong = check_removed(q, s, r.result.has_value()); !wrong.empty())
        r.faults.push_back("after the removal: " + wrong);
    check_crash_points(
        disk, r.calls, t / "crashed",
        [&](const fs::path& crashed, bool last) {
            return check_removed(crashed / "q", s, last && r.result.has_value());
        },
        r);
    return r;
}

// The message a store answers when `calls[at]` fails with `error`. After the
// directory's mode is set, the store takes the queue directory's lock; the
// first store of a process then sweeps leftover temporary files, which is
// housekeeping whose failures are not the store's; then it makes its own
// temporary file (an exclusive create).
// The path `calls[at]` concerns: its own, or, for a call on a descriptor, the
// one the descriptor was opened by.
std::string path_of(const std::vector<Call>& calls, std::size_t at) {
    if (!calls[at].path.empty() || calls[at].fd < 0) return calls[at].path;
    for (std::size_t i = at; i-- > 0;)
        if (calls[i].op == Op::Open && calls[i].fd == calls[at].fd) return calls[i].path;
    return {};
}

// Whether `calls[at]` opens or flushes a directory above the user's own,
// whose flush is the store's only where it can be made (a run as an ordinary
// user, below "/tmp").
bool above_own(const std::vector<Call>& calls, std::size_t at) {
    const Op op = calls[at].op;
    if (op != Op::Open && op != Op::SyncAll) return false;
    struct stat st;
    const std::string path = path_of(calls, at);
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid != ::geteuid();
}

std::string expected_message(const std::vector<Call>& calls, std::size_t at, int error) {
    bool restricted = false, locked = false, claiming = false, committing = false;
    for (std::size_t i = 0; i < at; ++i) {
        const Call& c = calls[i];
        if (c.op == Op::Chmod) restricted = true;
        if (restricted && c.op == Op::Flock) locked = true;
        if (c.op == Op::Open && (c.flags & O_EXCL)) claiming = true;
        if (c.op == Op::Rename) committing = true;
    }
    const Call& c = calls[at];
    if (c.op == Op::Close) return "ok";  // a failing close changes nothing
    if (c.op == Op::Open && (c.flags & O_EXCL)) claiming = true;
    if (c.op == Op::Rename) committing = true;
    const std::string text = rt::os_error_text(error);
    if (committing) return "could not commit the queue entry: " + text;
    if (claiming) return "could not write the queue entry: " + text;
    if (locked) return "ok";                                            // the sweep
    if (restricted) return "could not write the queue entry: " + text;  // the directory's lock
    if (c.op == Op::Chmod) return "could not restrict the queue directory: " + text;
    if (above_own(calls, at)) return "ok";
    return "could not create the queue directory: " + text;
}

std::string outcome(const std::expected<void, std::string>& r) {
    return r ? "ok" : r.error();
}

constexpr const char* kNotDurable =
    "the queue entry is gone, but its removal may not survive a power loss: ";

std::string describe_calls(const std::vector<Call>& calls) {
    std::string out;
    for (const auto& c : calls)
        out += std::string(op_name(c.op)) + (c.took_effect ? " " : "(failed) ");
    return out;
}

std::size_t count_writes(const std::vector<Call>& calls) {
    return static_cast<std::size_t>(
        std::count_if(calls.begin(), calls.end(), [](const Call& c) { return c.op == Op::Write; }));
}

TEST(PowerLoss, EveryCrashPointOfAStoreKeepsTheOldOrTheNewEntry) {
    struct Pieces {
        std::size_t bytes, writes;
    };
    const Pieces kPieces[] = {{kEntryPieceBytes, 1}, {kSmallPieces, 3}};
    for (const auto& p : kPieces) {
        std::size_t states = 0, points = 0;
        for (const auto& s : kScenarios) {
            SCOPED_TRACE(std::string(s.name) + ", pieces of " + std::to_string(p.bytes));
            const RunResult r = run_store(s, SIZE_MAX, Fault::None, 0, false, p.bytes);
            ASSERT_EQ(outcome(r.result), "ok");
            EXPECT_EQ(count_writes(r.calls), p.writes) << describe_calls(r.calls);
            for (const auto& f : r.faults)
                ADD_FAILURE() << f << "\ncalls: " << describe_calls(r.calls);
            states += r.crash_states;
            points += r.crash_points;
        }
        std::cout << "pieces of " << p.bytes << " bytes: " << points << " crash points, " << states
                  << " crash states\n";
    }
}

TEST(PowerLoss, TheModelFindsAStoreThatDoesNotFlushItsData) {
    // Without the data flush the rename can reach the disk before the bytes:
    // the check must see a torn or empty entry under the entry's name.
    const RunResult r =
        run_store(kScenarios[0], SIZE_MAX, Fault::None, 0, /*skip_data_flush=*/true);
    ASSERT_EQ(outcome(r.result), "ok");
    EXPECT_FALSE(r.faults.empty());
}

TEST(PowerLoss, EveryFailureAtEveryStepAnswersItsMessageAndLosesNothing) {
    struct Injected {
        Fault fault;
        int error;
        const char* name;
    };
    const Injected kInjected[] = {{Fault::Error, ENOSPC, "ENOSPC"},
                                  {Fault::Error, EIO, "EIO"},
                                  {Fault::EintrStorm, EINTR, "EINTR storm"},
                                  {Fault::ShortWrite, 0, "short write"}};
    std::size_t faults = 0, states = 0;
    for (const auto& s : kScenarios) {
        SCOPED_TRACE(s.name);
        const std::vector<Call> clean =
            run_store(s, SIZE_MAX, Fault::None, 0, false, kSmallPieces).calls;
        for (std::size_t at = 0; at < clean.size(); ++at) {
            const Op op = clean[at].op;
            for (const auto& inj : kInjected) {
                if (inj.fault == Fault::ShortWrite && op != Op::Write) continue;
                // A lock has no space to run out of: it is refused with ENOLCK.
                int error = inj.error;
                if (op == Op::Flock && error == ENOSPC) error = ENOLCK;
                SCOPED_TRACE(std::string(inj.name) + " on call " + std::to_string(at) + " (" +
                             op_name(op) + ")");
                const RunResult r = run_store(s, at, inj.fault, error, false, kSmallPieces);
                ++faults;
                states += r.crash_states;
                std::string want = expected_message(clean, at, error);
                // A repeated call or a short write only slows the store down,
                // except mkdir, which is made once.
                if (inj.fault == Fault::ShortWrite ||
                    (inj.fault == Fault::EintrStorm && op != Op::Mkdir))
                    want = "ok";
                EXPECT_EQ(outcome(r.result), want) << describe_calls(r.calls);
                for (const auto& f : r.faults)
                    ADD_FAILURE() << f << "\ncalls: " << describe_calls(r.calls);
            }
        }
    }
    std::cout << faults << " injected faults, " << states << " crash states after them\n";
}

TEST(PowerLoss, AStoreAfterAFailedOneSucceedsAndLeavesNoTemporaryFile) {
    for (const auto& s : kScenarios) {
        SCOPED_TRACE(s.name);
        // The layout of run_store's, whose calls are counted: the first store
        // of a process flushes the directories above the queue, one by one.
        TempDir t;
        const fs::path root = t / "root";
        fs::create_directory(root);
        prepare(root, s);
        const fs::path q = root / s.queue;
        // Fail the data flush: the temporary file stays with the new text.
        const std::vector<Call> clean = run_store(s, SIZE_MAX, Fault::None, 0).calls;
        std::size_t flush = 0;
        while (flush < clean.size() && clean[flush].op != Op::SyncData) ++flush;
        ASSERT_LT(flush, clean.size()) << "no data flush in the store";
        {
            RecordingCalls rec;
            rec.fault = Fault::Error;
            rec.error = EIO;
            rec.fail_at = flush;
            rt::ScopedFileCalls installed(rec);
            ASSERT_EQ(outcome(put(q, kNew)),
                      "could not write the queue entry: " + rt::os_error_text(EIO));
        }
        EXPECT_TRUE(fs::exists(q / "job-7.entry.partial"));
        EXPECT_EQ(check_queue(q, s, false), "");
        ASSERT_EQ(outcome(put(q, kNew)), "ok");
        EXPECT_FALSE(fs::exists(q / "job-7.entry.partial"));
        EXPECT_EQ(check_queue(q, s, true), "");
    }
}

TEST(PowerLoss, EveryCrashPointOfARemovalKeepsTheEntryOrItsAbsenceAndAnAnsweredOneStands) {
    for (const auto& s : kRemoveScenarios) {
        SCOPED_TRACE(s.name);
        const RunResult r = run_remove(s, SIZE_MAX, Fault::None, 0);
        ASSERT_EQ(outcome(r.result), "ok");
        for (const auto& f : r.faults) ADD_FAILURE() << f << "\ncalls: " << describe_calls(r.calls);
        const bool flushed = std::any_of(r.calls.begin(), r.calls.end(),
                                         [](const Call& c) { return c.op == Op::SyncAll; });
        EXPECT_TRUE(flushed) << "a directory flush, also when no name went away (it may be the "
                                "retry of a removal whose flush failed): "
                             << describe_calls(r.calls);
        std::cout << s.name << ": " << r.crash_points << " crash points, " << r.crash_states
                  << " crash states\n";
    }
}

TEST(PowerLoss, TheModelFindsARemovalThatDoesNotFlushItsDirectory) {
    // Without the flush the name can come back after the removal answered.
    const RunResult r =
        run_remove(kRemoveScenarios[0], SIZE_MAX, Fault::None, 0, /*skip_full_flush=*/true);
    ASSERT_EQ(outcome(r.result), "ok");
    EXPECT_FALSE(r.faults.empty());
}

TEST(PowerLoss, EveryFailureOfARemovalAnswersItsMessageAndUndoesNothingAnswered) {
    struct Injected {
        Fault fault;
        int error;
        const char* name;
    };
    const Injected kInjected[] = {{Fault::Error, EIO, "EIO"},
                                  {Fault::Error, EROFS, "EROFS"},
                                  {Fault::EintrStorm, EINTR, "EINTR storm"}};
    for (const auto& s : kRemoveScenarios) {
        SCOPED_TRACE(s.name);
        const std::vector<Call> clean = run_remove(s, SIZE_MAX, Fault::None, 0).calls;
        for (std::size_t at = 0; at < clean.size(); ++at) {
            const Op op = clean[at].op;
            for (const auto& inj : kInjected) {
                SCOPED_TRACE(std::string(inj.name) + " on call " + std::to_string(at) + " (" +
                             op_name(op) + ")");
                const RunResult r = run_remove(s, at, inj.fault, inj.error);
                // A failing close changes nothing; a repeated call only slows
                // the removal down. Any other failure is answered, also the
                // unlink's of an entry that is not there; after the unlink, the
                // answer says the entry is gone but not yet durably.
                const bool after_unlink = op != Op::Unlink;
                std::string want = (after_unlink ? std::string(kNotDurable)
                                                 : "could not remove the queue entry: ") +
                                   rt::os_error_text(inj.error);
                if (op == Op::Close || inj.fault == Fault::EintrStorm) want = "ok";
                EXPECT_EQ(outcome(r.result), want) << describe_calls(r.calls);
                for (const auto& f : r.faults)
                    ADD_FAILURE() << f << "\ncalls: " << describe_calls(r.calls);
            }
        }
    }
}

TEST(PowerLoss, TheRetryOfARemovalWhoseFlushFailedIsDurable) {
    // The first removal unlinks and fails to flush; the page tries again, and
    // the retry finds no entry. Once it has answered, no power cut may bring
    // the entry back.
    for (const auto& s : kRemoveScenarios) {
        SCOPED_TRACE(s.name);
        const std::vector<Call> clean = run_remove(s, SIZE_MAX, Fault::None, 0).calls;
        const auto flush = std::find_if(clean.begin(), clean.end(),
                                        [](const Call& c) { return c.op == Op::SyncAll; });
        ASSERT_NE(flush, clean.end()) << describe_calls(clean);
        const auto at = static_cast<std::size_t>(flush - clean.begin());
        // What the failed removal answers, alone.
        const RunResult failed = run_remove(s, at, Fault::Error, EIO);
        EXPECT_EQ(outcome(failed.result), kNotDurable + rt::os_error_text(EIO));
        for (const auto& f : failed.faults) ADD_FAILURE() << f;

        const RunResult r = run_remove(s, at, Fault::Error, EIO, false, Retry::Retry);
        ASSERT_EQ(outcome(r.result), "ok");
        for (const auto& f : r.faults) ADD_FAILURE() << f << "\ncalls: " << describe_calls(r.calls);
        // A retry that answers without flushing leaves the entry free to come
        // back, and the model sees it.
        if (s.stored) {
            const RunResult broken =
                run_remove(s, at, Fault::Error, EIO, false, Retry::RetryWithoutTheFlush);
            ASSERT_EQ(outcome(broken.result), "ok");
            EXPECT_FALSE(broken.faults.empty()) << describe_calls(broken.calls);
        }
    }
}

TEST(PowerLoss, AStoreAfterOneThatFailedToFlushItsDirectoryMakesTheDirectoryDurable) {
    // The first store made the queue directory (or its parent) and could not
    // flush it into its parent; the next store of the same process finds the
    // directory there and must not take it as durable.
    const Scenario& s = kScenarios[3];
    ASSERT_EQ(std::string(s.queue), "data/offline-queue");
    const std::vector<Call> clean = run_store(s, SIZE_MAX, Fault::None, 0).calls;
    std::size_t tried = 0;
    for (std::size_t at = 0; at < clean.size(); ++at) {
        if (clean[at].op == Op::Open && clean[at].path.ends_with(".entry.partial")) break;
        if (clean[at].op != Op::SyncAll || above_own(clean, at)) continue;
        SCOPED_TRACE("EIO on call " + std::to_string(at) + " (" + op_name(clean[at].op) + ")");
        ++tried;
        TempDir t;
        const fs::path root = t / "root";
        fs::create_directory(root);
        Disk disk(root);
        const fs::path q = root / s.queue;
        RunResult r;
        std::expected<void, std::string> first;
        {
            RecordingCalls rec;
            rec.fail_at = at;
            rec.fault = Fault::Error;
            rec.error = EIO;
            rt::ScopedFileCalls installed(rec);
            first = put(q, kNew);
            r.calls = std::move(rec.calls);
        }
        ASSERT_EQ(outcome(first),
                  "could not create the queue directory: " + rt::os_error_text(EIO));
        {
            RecordingCalls rec;
            rt::ScopedFileCalls installed(rec);
            r.result = put(q, kNew);
            r.calls.insert(r.calls.end(), rec.calls.begin(), rec.calls.end());
        }
        ASSERT_EQ(outcome(r.result), "ok");
        check_crash_points(
            disk, r.calls, t / "crashed",
            [&](const fs::path& crashed, bool last) {
                return check_queue(crashed / s.queue, s, last);
            },
            r);
        for (const auto& f : r.faults) ADD_FAILURE() << f << "\ncalls: " << describe_calls(r.calls);
    }
    EXPECT_GE(tried, 2u) << "the flushes of both directories made: " << describe_calls(clean);
}

TEST(PowerLoss, TheDirectoriesAboveAQueueAreFlushedOncePerProcessAndAgainWhenItIsMadeAnew) {
    TempDir t;
    const fs::path q = t / "data" / "q";
    fs::create_directories(q);  // made by someone, flushed by no one
    auto full_flushes = [&] {
        RecordingCalls rec;
        rt::ScopedFileCalls installed(rec);
        EXPECT_EQ(outcome(put(q, kNew)), "ok");
        return std::count_if(rec.calls.begin(), rec.calls.end(),
                             [](const Call& c) { return c.op == Op::SyncAll && c.took_effect; });
    };
    // The queue's directory after the rename, and at least "data" and the
    // temporary directory for the names of "q" and "data".
    EXPECT_GE(full_flushes(), 3);
    EXPECT_EQ(full_flushes(), 1) << "only the queue's directory, after the rename";
    // The same path, but another directory, which this process has not
    // flushed (the old one is kept, so the new one cannot reuse its inode).
    fs::rename(q, t / "data" / "old-q");
    fs::create_directory(q);
    EXPECT_GE(full_flushes(), 3);
    EXPECT_EQ(full_flushes(), 1);
}

}  // namespace
}  // namespace tarvex::native_store
