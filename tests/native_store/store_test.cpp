/*
 * Exercises the native queue store through its free functions against real temporary directories.
 * It covers key checks and path building, private directory creation, whole-file writes, and the
 * put, get, remove, list, list_kind and stats operations. Each result is flattened to one string
 * by the outcome overloads: "ok", "absent", an encoded entry or stats object, or the exact error
 * text with its errno. Cases that need resource limits, an alarm or a held lock run in forked
 * children through in_child or LockHolder, so those limits and signals stay out of the test
 * process. Two of the ordinary-user tests skip unless run as root.
 */
#include "src/native_store/store.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <set>
#include <thread>

#include "tests/native_store/test_support.hpp"

namespace tarvex::native_store {
namespace {

using namespace tarvex::native_store::testing;

// Collapses a status result to "ok" or its error text, so one string comparison covers both paths.
std::string outcome(const std::expected<void, std::string>& r) {
    return r ? "ok" : r.error();
}

// Gives one of three answers: the error text, "absent" when the lookup worked but found nothing,
// or the entry re-encoded with encode_entry, so tests compare the stored JSON form.
std::string outcome(const std::expected<std::optional<QueueEntry>, std::string>& r) {
    if (!r) return r.error();
    if (!*r) return "absent";
    return encode_entry(**r);
}

// Success shows as the encoded stats object, e.g. {"entries":0,"bytes_used":0}, and failure as its
// message.
std::string outcome(const std::expected<StoreStats, std::string>& r) {
    return r ? encode_stats(*r) : r.error();
}

// Renders entries as a bracketed, comma-separated array in the order returned, so an order
// mismatch shows up in the compared string.
std::string outcome(const std::expected<std::vector<QueueEntry>, std::string>& r) {
    if (!r) return r.error();
    std::string out = "[";
    for (const auto& e : *r) {
        // out holds only "[" until the first entry is appended, so a size above one means a comma
        // goes first; an empty list gives "[]".
        if (out.size() > 1) out += ",";
        append_entry(out, e);
    }
    return out + "]";
}

// By default the entry has kind "action" and payload {1,2,3}, which encodes as
// {"key":K,"kind":"action","payload":[1,2,3]}, as many expectations below spell out.
QueueEntry entry(std::string key, std::string kind = "action",
                 std::vector<std::uint8_t> payload = {1, 2, 3}) {
    return {std::move(key), std::move(kind), std::move(payload)};
}

// Counts every name in dir whatever its type, temporary files included;
// std::filesystem::directory_iterator throws if dir cannot be opened.
std::size_t files_in(const fs::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

// The three key-rejection messages, compared verbatim; safe_key and entry_path must produce
// exactly these strings.
constexpr const char* kLengthMessage = "a queue key must be between 1 and 200 characters";
constexpr const char* kCharsMessage =
    "a queue key may contain only letters, digits, dash, underscore and dot";
constexpr const char* kRelativeMessage = "a queue key may not be a relative path";

// The cases pin the order of the key rules: length in bytes first, then the allowed characters,
// then the leading-dots rule. So 201 dots fail on length rather than as relative, and "../escape"
// fails on characters because the slash is caught before its leading dots.
TEST(QueueKeys, EveryRuleInItsOrder) {
    const std::string two_byte = "\xc3\xa9";
    std::string k101, k100;
    // 101 copies of a two-byte sequence make 202 bytes and fail on length. 100 copies make exactly
    // 200 bytes, pass the length rule and fail on characters, which shows that the limit counts
    // bytes and that non-ASCII characters are refused.
    for (int i = 0; i < 101; ++i) k101 += two_byte;
    for (int i = 0; i < 100; ++i) k100 += two_byte;
    struct Case {
        std::string key;
        const char* message;  // nullptr: accepted
    } cases[] = {
        {"", kLengthMessage},
        {std::string(200, 'a'), nullptr},
        {std::string(201, 'a'), kLengthMessage},
        {std::string(201, '.'), kLengthMessage},
        {k101, kLengthMessage},
        {k100, kCharsMessage},
        {"a/b", kCharsMessage},
        {"a\\b", kCharsMessage},
        {"a b", kCharsMessage},
        {"a:b", kCharsMessage},
        {"a\nb", kCharsMessage},
        {std::string("a\0b", 3), kCharsMessage},
        {"\xd9\xa3", kCharsMessage},  // ARABIC-INDIC DIGIT THREE
        {"../escape", kCharsMessage},
        {" a", kCharsMessage},
        {"a ", kCharsMessage},
        {".", kRelativeMessage},
        {"..", kRelativeMessage},
        {"...", kRelativeMessage},
        {"..a", kRelativeMessage},
        {".." + std::string(198, 'x'), kRelativeMessage},
        {".x", nullptr},
        {"a..b", nullptr},
        {"a..", nullptr},
        {"-", nullptr},
        {"_", nullptr},
        {"A", nullptr},
        {"Az09-_.", nullptr},
        {"x.entry", nullptr},
    };
    for (const auto& c : cases) {
        auto got = safe_key(c.key);
        if (c.message) {
            ASSERT_FALSE(got) << c.key;
            EXPECT_EQ(got.error(), c.message) << c.key;
            // entry_path runs the same checks and returns the same message, so a refused key
            // yields no path.
            ASSERT_FALSE(entry_path("/q", c.key));
            EXPECT_EQ(entry_path("/q", c.key).error(), c.message);
        } else {
            ASSERT_TRUE(got) << c.key << ": " << got.error();
            // An accepted key comes back as a view over the caller's own characters, so the data
            // pointers must be equal.
            EXPECT_EQ(got->data(), c.key.data()) << "handed back without a copy";
            // The file name is the key plus ".entry" directly under the queue directory, e.g.
            // "/q/Az09-_..entry" for "Az09-_.".
            EXPECT_EQ(*entry_path("/q", c.key), fs::path("/q/" + c.key + ".entry"));
        }
    }
}

// entry_path only joins strings. A trailing separator on the directory is absorbed, and the
// directory need not exist and is not created. A key already ending in ".entry" gains a second
// suffix, and case is kept, so "a" and "A" name different files.
TEST(QueueKeys, EntryPathIsAJoinThatTouchesNothing) {
    EXPECT_EQ(*entry_path("/data/offline-queue", "job-1"), "/data/offline-queue/job-1.entry");
    EXPECT_EQ(*entry_path("/data/offline-queue/", "job-1"), "/data/offline-queue/job-1.entry");
    EXPECT_EQ(*entry_path("/no/such/dir", ".x"), "/no/such/dir/.x.entry");
    EXPECT_EQ(*entry_path("q", "x.entry"), "q/x.entry.entry");
    // A 200-character key gives a 206-character file name: the key plus the six characters of
    // ".entry".
    EXPECT_EQ(entry_path("/q", std::string(200, 'k'))->filename().native().size(), 206u);
    EXPECT_NE(*entry_path("/q", "a"), *entry_path("/q", "A"));
    EXPECT_FALSE(fs::exists("/no/such/dir"));
}

// create_private_dir must chmod an existing directory to 0700 on every call, whatever its earlier
// bits: wider, narrower, with the setgid bit (02770), already right, or none.
TEST(PrivateDir, SetsExactly0700OnEveryCall) {
    TempDir t;
    const auto q = t / "q";
    // Each round recreates q and forces the starting mode with chmod, so the umask plays no part,
    // then removes q.
    for (unsigned before : {0755u, 0500u, 02770u, 0700u, 0u}) {
        fs::create_directory(q);
        ASSERT_EQ(::chmod(q.c_str(), before), 0);
        EXPECT_EQ(outcome(create_private_dir(q)), "ok");
        EXPECT_EQ(mode_of(q), 0700u) << std::oct << before;
        ::rmdir(q.c_str());
    }
}

// Only the last component gets 0700. Intermediate directories get 0777 filtered by the umask, e.g.
// 0755 under a umask of 022.
TEST(PrivateDir, MakesMissingParentsWithTheDefaultBits) {
    TempDir t;
    const auto q = t / "a" / "b" / "q";
    EXPECT_EQ(outcome(create_private_dir(q)), "ok");
    EXPECT_EQ(mode_of(q), 0700u);
    EXPECT_EQ(mode_of(t / "a"), 0777u & ~current_umask());
    EXPECT_EQ(mode_of(t / "a" / "b"), 0777u & ~current_umask());
    // Trailing and doubled separators make the same directories.
    const auto r = t.path().native() + "//c//r//";
    // The doubled and trailing slashes resolve to t/c/r, and only r is restricted.
    EXPECT_EQ(outcome(create_private_dir(r)), "ok");
    EXPECT_EQ(mode_of(t / "c" / "r"), 0700u);
}

// A symlink to a directory is accepted. The chmod reaches the target, taking it from 0755 to 0700,
// and the link stays a link.
TEST(PrivateDir, FollowsALinkToADirectory) {
    TempDir t;
    fs::create_directory(t / "target");
    ::chmod((t / "target").c_str(), 0755);
    fs::create_directory_symlink(t / "target", t / "link");
    EXPECT_EQ(outcome(create_private_dir(t / "link")), "ok");
    EXPECT_EQ(mode_of(t / "target"), 0700u);
    EXPECT_TRUE(fs::is_symlink(t / "link"));
}

// Messages pair a fixed prefix with the system text and errno: EEXIST (17) for a regular file at
// the path, and ENOTDIR (20) when any parent, however far up, is a file.
TEST(PrivateDir, FailureMessages) {
    TempDir t;
    write_file(t / "file", "x");
    EXPECT_EQ(outcome(create_private_dir(t / "file")),
              "could not create the queue directory: File exists (os error 17)");
    EXPECT_EQ(outcome(create_private_dir(t / "file" / "q")),
              "could not create the queue directory: Not a directory (os error 20)");
    EXPECT_EQ(outcome(create_private_dir(t / "file" / "a" / "q")),
              "could not create the queue directory: Not a directory (os error 20)");
    // A dangling symlink counts as an existing name that is not a directory, so the call fails
    // with EEXIST instead of creating the link's target.
    fs::create_symlink(t / "missing", t / "dangling");
    EXPECT_EQ(outcome(create_private_dir(t / "dangling")),
              "could not create the queue directory: File exists (os error 17)");
}

// The two failure stages get different messages. Creating below a 0555 directory fails with EACCES
// as "could not create". An existing directory owned by another user is found, but the chmod to
// 0700 fails with EPERM as "could not restrict".
TEST(PrivateDir, PermissionFailuresForAnOrdinaryUser) {
    TempDir t;
    ::chmod(t.path().c_str(), 0755);
    const auto locked = t / "locked";  // not writable by the ordinary user
    fs::create_directory(locked);
    ::chmod(locked.c_str(), 0555);
    const auto theirs = t / "theirs";  // exists, but belongs to someone else
    fs::create_directory(theirs);
    ::chmod(theirs.c_str(), 0700);
    // The fixtures are built before the skip; only root can then act as the ordinary user against
    // directories root owns.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to make a directory that belongs to another user";
    }
    ::chmod(theirs.c_str(), 0755);
    EXPECT_EQ(as_ordinary_user([&] { return outcome(create_private_dir(locked / "q")); }),
              "could not create the queue directory: Permission denied (os error 13)");
    EXPECT_EQ(as_ordinary_user([&] { return outcome(create_private_dir(theirs)); }),
              "could not restrict the queue directory: Operation not permitted (os error 1)");
    // put restricts the directory before writing anything, so it fails with the same message and
    // leaves no entry file.
    EXPECT_EQ(as_ordinary_user([&] { return outcome(put(theirs, entry("k"))); }),
              "could not restrict the queue directory: Operation not permitted (os error 1)");
    EXPECT_FALSE(fs::exists(theirs / "k.entry"));
    EXPECT_FALSE(fs::exists(locked / "q"));
}

// An ordinary user's queue below directories it may enter but not read: a
// shared parent of mode 0711 that root owns, or a directory of its own that
// it made unreadable. Neither can be flushed by that user, and neither may
// make a store fail: the queue is made, private, and used.
TEST(PrivateDir, AnOrdinaryUserStoresBelowDirectoriesItMayNotRead) {
    // Root is needed both to own the 0711 parent and to hand each home to the ordinary user.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a directory of another user";
    TempDir t;
    ::chmod(t.path().c_str(), 0755);
    const auto shared = t / "shared";  // root's, 0711
    fs::create_directory(shared);
    ::chmod(shared.c_str(), 0711);
    // A home_mode of 0300 gives write and search but not read. queue_there says whether the queue
    // path already exists, owned by the user, before the first store.
    struct Case {
        const char* name;
        const char* home;
        unsigned home_mode;
        const char* queue;  // below the home
        bool queue_there;   // made before, by an earlier start
    };
    const Case cases[] = {
        {"queue and its parent made by the store", "a", 0700, "data/offline-queue", false},
        {"queue made before", "b", 0700, "data/offline-queue", true},
        {"home the user may write and enter, not read", "c", 0300, "offline-queue", false},
        {"queue made before in such a home", "d", 0300, "offline-queue", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path home = shared / c.home;
        const fs::path q = home / c.queue;
        fs::create_directory(home);
        if (c.queue_there) {
            fs::create_directories(q);
            // Hands every directory from the queue up to home, home excluded, to the ordinary
            // user; home follows below.
            for (fs::path p = q; p != home; p = p.parent_path()) give_to_ordinary_user(p);
        }
        // The mode is set after the hand-over, so the user owns a home it may enter and write but,
        // under 0300, not list.
        give_to_ordinary_user(home);
        ::chmod(home.c_str(), c.home_mode);
        // Each in a process of its own: its first store flushes the chain.
        EXPECT_EQ(as_ordinary_user([&] {
                      std::string out = outcome(put(q, entry("k")));
                      out += " " + outcome(put(q, entry("j")));
                      out += " " + outcome(get(q, "k"));
                      return out;
                  }),
                  R"(ok ok {"key":"k","kind":"action","payload":[1,2,3]})");
        // Even below parents the user cannot read, the queue ends at exactly 0700.
        EXPECT_EQ(mode_of(q), 0700u);
    }
}

// write_private creates a new file with 0600 filtered by the umask. It truncates an existing file
// to the new content and keeps that file's own mode, here 0644.
TEST(WritePrivate, CreatesTruncatesAndKeepsBits) {
    TempDir t;
    const auto f = t / "f";
    ASSERT_TRUE(write_private(f, "hello"));
    EXPECT_EQ(read_file(f), "hello");
    EXPECT_EQ(mode_of(f), 0600u & ~current_umask());

    write_file(t / "g", std::string(100, 'x'));
    ::chmod((t / "g").c_str(), 0644);
    ASSERT_TRUE(write_private(t / "g", "new"));
    EXPECT_EQ(read_file(t / "g"), "new");
    EXPECT_EQ(mode_of(t / "g"), 0644u);

    // Empty content leaves a zero-length file rather than failing.
    ASSERT_TRUE(write_private(t / "g", ""));
    EXPECT_EQ(fs::file_size(t / "g"), 0u);
}

// Failures come back as an OsError whose code is the errno and whose text() adds the number to the
// system message.
TEST(WritePrivate, ReturnsTheSystemError) {
    TempDir t;
    fs::create_directory(t / "d");
    auto r = write_private(t / "d", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, EISDIR);
    EXPECT_EQ(r.error().text(), "Is a directory (os error 21)");
    r = write_private(t / "missing" / "f", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "No such file or directory (os error 2)");
    // /dev/full accepts the open but fails writes with ENOSPC, so a failed write, not just a
    // failed open, is reported.
    if (fs::exists("/dev/full")) {
        r = write_private("/dev/full", "x");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "No space left on device (os error 28)");
    }
    // With code 0, text() gives the bare message with no errno suffix.
    EXPECT_EQ((OsError{0, "failed to write whole buffer"}).text(), "failed to write whole buffer");
}

// Runs `body` in a child process (limits set there stay there) and returns
// the text it gives.
std::string in_child(const std::function<std::string()>& body) {
    // The pipe carries the child's answer back. The parent closes its own write end so read
    // reaches end of file once the child is gone, and it drains the pipe before waitpid so a long
    // answer cannot stall the child on a full pipe.
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    // The child writes its answer and leaves through _exit, skipping atexit handlers and the test
    // framework's teardown. A child killed by a signal writes less or nothing, so the comparison
    // fails instead of hanging.
    if (pid == 0) {
        ::close(fds[0]);
        const std::string result = body();
        [[maybe_unused]] auto n = ::write(fds[1], result.data(), result.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string result;
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) result.append(buf, n);
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return result;
}

// A file-size limit applies to root as well: the write stops part-way.
std::string put_with_file_size_limit(const fs::path& dir, const QueueEntry& e, rlim_t limit) {
    return in_child([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        // SIGXFSZ is ignored so that crossing the limit does not kill the child. The write then
        // fails with EFBIG, reported as "File too large (os error 27)". The soft and hard limits
        // are both set to limit.
        const rlimit rl{limit, limit};
        return ::setrlimit(RLIMIT_FSIZE, &rl) == 0 ? outcome(put(dir, e)) : "rlimit";
    });
}

#if !defined(__SANITIZE_ADDRESS__)
// VmSize is given in kB; stoull skips the spaces and stops at " kB", so "VmSize: 123 kB" gives
// 125952 bytes. Returns 0 when no such line exists.
std::uint64_t vm_size_bytes() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
    }
    return 0;
}
#endif

TEST(Put, AStoreHoldsOnePieceOfTheTextNotTheWhole) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves more address space than a limit can allow";
#else
    // 40 MiB of 255s: a text of 160 MiB. A store under a limit of 16 MiB more
    // address space than the entry itself succeeds; with too little room for
    // one piece it is refused before the disk.
    struct Case {
        rlim_t room;
        std::string want;
        std::size_t files;
    };
    // 256u << 10 is 256 KiB of headroom, too little for one piece, so put fails with the
    // out-of-memory message and leaves no file. 16u << 20 is 16 MiB, which succeeds with one file.
    const Case kCases[] = {{256u << 10, "could not encode the queue entry: out of memory", 0},
                           {16u << 20, "ok", 1}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.room);
        TempDir t;
        const auto q = t / "q";
        const std::string result = in_child([&] {
            const QueueEntry big =
                entry("k", "x", std::vector<std::uint8_t>(kMaxPayloadBytes, 255));
            // The limit is taken after big is allocated, so room is headroom beyond the payload
            // already held.
            const rlim_t limit = vm_size_bytes() + c.room;
            const rlimit rl{limit, limit};
            return ::setrlimit(RLIMIT_AS, &rl) == 0 ? outcome(put(q, big)) : "rlimit failed";
        });
        EXPECT_EQ(result, c.want);
        EXPECT_EQ(files_in(q), c.files);
        if (c.files == 0) continue;
        const std::string head = R"({"key":"k","kind":"x","payload":[)";
        // Each 255 is three digits plus a comma, except the last, and "]}" closes the text: head +
        // (4N − 1) + 2 = head + 4N + 1 bytes for N payload bytes.
        EXPECT_EQ(fs::file_size(q / "k.entry"), head.size() + 4 * kMaxPayloadBytes + 1);
        auto got = get(q, "k");
        ASSERT_TRUE(got && *got);
        EXPECT_EQ((*got)->payload, std::vector<std::uint8_t>(kMaxPayloadBytes, 255));
    }
#endif
}

// A second put of a key replaces the whole file and leaves one file. An empty payload round-trips.
// The queue directory is 0700 and the entry is 0600 filtered by the umask.
TEST(Put, StoresAndReplacesWhole) {
    TempDir t;
    const auto q = t / "offline-queue";
    ASSERT_EQ(outcome(put(q, entry("job-17", "action", {1, 2, 3, 250, 255}))), "ok");
    EXPECT_EQ(mode_of(q), 0700u);
    EXPECT_EQ(mode_of(q / "job-17.entry"), 0600u & ~current_umask());
    EXPECT_EQ(read_file(q / "job-17.entry"),
              R"({"key":"job-17","kind":"action","payload":[1,2,3,250,255]})");
    ASSERT_EQ(outcome(put(q, entry("job-17", "other", {9}))), "ok");
    EXPECT_EQ(outcome(get(q, "job-17")), R"({"key":"job-17","kind":"other","payload":[9]})");
    EXPECT_EQ(files_in(q), 1u);
    ASSERT_EQ(outcome(put(q, entry("e", "k", {}))), "ok");
    EXPECT_EQ(get(q, "e")->value().payload.size(), 0u);
    // bytes_used sums file sizes: the replaced job-17 file plus 35, the length of
    // {"key":"e","kind":"k","payload":[]}.
    EXPECT_EQ(outcome(stats(q)), R"({"entries":2,"bytes_used":)" +
                                     std::to_string(fs::file_size(q / "job-17.entry") + 35) + "}");
}

// The order of the rules is fixed: payload size first, so an empty kind with an oversized payload
// still reports the size; then the kind, before the key, so "../x" with an empty kind reports the
// kind.
TEST(Put, SizeAndKindRulesComeBeforeTheDisk) {
    TempDir t;
    const auto q = t / "q";
    const std::string too_big = "a queue entry may hold at most 40 MB";
    const std::string bad_kind = "a queue entry kind must be between 1 and 64 characters";
    std::vector<std::uint8_t> over(kMaxPayloadBytes + 1, 0);
    EXPECT_EQ(outcome(put(q, entry("k", "x", over))), too_big);
    EXPECT_EQ(outcome(put(q, entry("k", "", over))), too_big);
    EXPECT_EQ(outcome(put(q, entry("k", ""))), bad_kind);
    EXPECT_EQ(outcome(put(q, entry("k", std::string(65, 'x')))), bad_kind);
    std::string kind65;
    // 65 copies of a four-byte sequence give 65 characters and 260 bytes, over a limit that counts
    // characters, not bytes.
    for (int i = 0; i < 65; ++i) kind65 += "\xf0\x9f\x98\x80";
    EXPECT_EQ(outcome(put(q, entry("k", kind65))), bad_kind);
    EXPECT_EQ(outcome(put(q, entry("../x", ""))), bad_kind);
    EXPECT_FALSE(fs::exists(q)) << "no rule above touches the disk";

    // The kind limit is inclusive at 64 characters, and a single space is a valid kind.
    EXPECT_EQ(outcome(put(q, entry("k64", std::string(64, 'x')))), "ok");
    EXPECT_EQ(outcome(put(q, entry("k4", kind65.substr(4)))), "ok");  // 64 characters, 256 bytes
    EXPECT_EQ(outcome(put(q, entry("sp", " "))), "ok");
    EXPECT_EQ(get(q, "sp")->value().kind, " ");
    // "e" + combining acute accent: two characters.
    EXPECT_EQ(outcome(put(q, entry("comb", std::string(63, 'e') + "e\xcc\x81"))), bad_kind);
    // Dropping one element leaves exactly kMaxPayloadBytes; the last byte is set to 255 to check
    // that the top value survives the round trip.
    over.pop_back();
    over.back() = 255;
    EXPECT_EQ(outcome(put(q, entry("max", "x", over))), "ok");
    auto back = get(q, "max");
    ASSERT_TRUE(back && *back);
    EXPECT_EQ((*back)->payload, over);
}

// Unlike the size and kind rules, the key is checked only after put has made the private
// directory. A refused key leaves an empty 0700 directory and nothing above it.
TEST(Put, KeyIsTestedAfterTheDirectoryIsMade) {
    TempDir t;
    const auto q = t / "q";
    EXPECT_EQ(outcome(put(q, entry("../escape"))), kCharsMessage);
    EXPECT_TRUE(fs::is_directory(q));
    EXPECT_EQ(mode_of(q), 0700u);
    EXPECT_EQ(files_in(q), 0u);
    EXPECT_EQ(outcome(put(q, entry(".."))), kRelativeMessage);
    EXPECT_EQ(outcome(put(q, entry(""))), kLengthMessage);
    EXPECT_EQ(files_in(q), 0u);
    EXPECT_FALSE(fs::exists(t / "escape.entry"));
}

// Kinds that are not valid UTF-8 are refused while encoding, after the directory exists, which the
// final count of zero files shows.
TEST(Put, RefusesAKindThatNoReadCouldGiveBack) {
    TempDir t;
    EXPECT_EQ(outcome(put(t / "q", entry("k", "\xed\xa0\x80"))),
              "could not encode the queue entry: the kind is not valid UTF-8");
    EXPECT_EQ(outcome(put(t / "q", entry("k", "a\xff"))),
              "could not encode the queue entry: the kind is not valid UTF-8");
    // A lone continuation byte is one character (one U+FFFD), not none.
    EXPECT_EQ(outcome(put(t / "q", entry("k", "\x80"))),
              "could not encode the queue entry: the kind is not valid UTF-8");
    EXPECT_EQ(files_in(t / "q"), 0u);
}

// put reports which step failed: creating the directory, writing the temporary file
// key.entry.partial, or the rename onto key.entry that commits it.
TEST(Put, FileSystemFailures) {
    TempDir t;
    const auto q = t / "q";
    write_file(t / "file", "x");
    EXPECT_EQ(outcome(put(t / "file", entry("k"))),
              "could not create the queue directory: File exists (os error 17)");
    EXPECT_EQ(outcome(put(t / "file" / "q", entry("k"))),
              "could not create the queue directory: Not a directory (os error 20)");

    ASSERT_EQ(outcome(put(q, entry("k", "old"))), "ok");
    const std::string old_text = read_file(q / "k.entry");

    // A directory where the temporary file goes: nothing can be written.
    fs::create_directory(q / "k.entry.partial");
    // The write step fails before anything reaches k.entry, so the old entry stays as it was.
    EXPECT_EQ(outcome(put(q, entry("k", "new"))),
              "could not write the queue entry: Is a directory (os error 21)");
    EXPECT_EQ(read_file(q / "k.entry"), old_text);
    fs::remove(q / "k.entry.partial");

    // A directory where the entry file goes: the rename is refused.
    fs::create_directory(q / "d.entry");
    write_file(q / "d.entry" / "inside", "x");
    // The temporary file is written in full, but the rename onto a directory fails with EISDIR.
    // The partial keeps the complete new text, and get on the directory fails as a read.
    EXPECT_EQ(outcome(put(q, entry("d", "new", {7}))),
              "could not commit the queue entry: Is a directory (os error 21)");
    EXPECT_EQ(read_file(q / "d.entry.partial"), R"({"key":"d","kind":"new","payload":[7]})");
    EXPECT_EQ(outcome(get(q, "d")), "could not read the queue entry: Is a directory (os error 21)");
    struct stat dir_entry;
    ASSERT_EQ(::lstat((q / "d.entry").c_str(), &dir_entry), 0);
    // stats counts the d.entry directory as an entry and adds its lstat size to k.entry's bytes;
    // the partial file is not counted.
    EXPECT_EQ(outcome(stats(q)), R"({"entries":2,"bytes_used":)" +
                                     std::to_string(old_text.size() + dir_entry.st_size) + "}");
    fs::remove_all(q / "d.entry");
    // With the obstacle gone, the commit consumes the leftover partial.
    EXPECT_EQ(outcome(put(q, entry("d", "new", {8}))), "ok");
    EXPECT_FALSE(fs::exists(q / "d.entry.partial"));
    EXPECT_EQ(outcome(get(q, "d")), R"({"key":"d","kind":"new","payload":[8]})");
}

// A write cut off at 1000 bytes leaves those exact bytes in the partial and the committed entry
// unchanged. get, list and stats see only the committed file, and remove deletes only k.entry.
TEST(Put, AFailedWriteLeavesItsBytesAndTheOldEntry) {
    TempDir t;
    const auto q = t / "q";
    ASSERT_EQ(outcome(put(q, entry("k", "old"))), "ok");
    const std::string old_text = read_file(q / "k.entry");
    const QueueEntry big = entry("k", "new", std::vector<std::uint8_t>(5000, 200));
    EXPECT_EQ(put_with_file_size_limit(q, big, 1000),
              "could not write the queue entry: File too large (os error 27)");
    EXPECT_EQ(read_file(q / "k.entry"), old_text);
    EXPECT_EQ(read_file(q / "k.entry.partial"), encode_entry(big).substr(0, 1000));
    EXPECT_EQ(outcome(get(q, "k")), old_text);
    EXPECT_EQ(outcome(list(q)), "[" + old_text + "]");
    EXPECT_EQ(stats(q)->entries, 1u);
    EXPECT_EQ(outcome(remove(q, "k")), "ok");
    EXPECT_TRUE(fs::exists(q / "k.entry.partial")) << "no read or remove touches it";
}

// The stale partial's content and 0640 mode do not carry over: the entry has the mode of a newly
// made file.
TEST(Put, ALeftoverTemporaryFileIsReplacedByAFreshOne) {
    TempDir t;
    const auto q = t / "q";
    fs::create_directories(q);
    write_file(q / "k.entry.partial", std::string(1000, '#'));
    ::chmod((q / "k.entry.partial").c_str(), 0640);
    ASSERT_EQ(outcome(put(q, entry("k"))), "ok");
    EXPECT_FALSE(fs::exists(q / "k.entry.partial"));
    EXPECT_EQ(read_file(q / "k.entry"), R"({"key":"k","kind":"action","payload":[1,2,3]})");
    EXPECT_EQ(mode_of(q / "k.entry"), 0600u & ~current_umask()) << "a file the store made";
}

// The queue is the ordinary user's own. A read-only leftover partial it owns does not block put,
// but a directory at the partial's name stays and the write fails with EISDIR.
TEST(Put, PermissionFailuresForAnOrdinaryUser) {
    TempDir t;
    ::chmod(t.path().c_str(), 0755);
    const auto q = t / "q";
    fs::create_directory(q);
    give_to_ordinary_user(q);
    // A leftover its owner may not write no longer stands in the key's way.
    write_file(q / "k.entry.partial", "left over");
    ::chmod((q / "k.entry.partial").c_str(), 0400);
    give_to_ordinary_user(q / "k.entry.partial");
    EXPECT_EQ(as_ordinary_user([&] { return outcome(put(q, entry("k"))); }), "ok");
    EXPECT_FALSE(fs::exists(q / "k.entry.partial"));
    // A directory in the temporary file's place is not removed: the store
    // says so, and the key's entry stays as it was.
    fs::create_directory(q / "j.entry.partial");
    give_to_ordinary_user(q / "j.entry.partial");
    EXPECT_EQ(as_ordinary_user([&] { return outcome(put(q, entry("j"))); }),
              "could not write the queue entry: Is a directory (os error 21)");
    EXPECT_EQ(as_ordinary_user([&] { return outcome(get(q, "k")); }),
              R"({"key":"k","kind":"action","payload":[1,2,3]})");
}

// Six threads put one key 20 times each while a reader reads it. Every read must be absent or
// exactly one writer's entry: kind "t" plus the thread number, with that thread's payload.
TEST(Put, OverlappingStoresOfOneKeyStayApart) {
    TempDir t;
    const auto q = t / "q";
    constexpr int kThreads = 6, kRounds = 20;
    // Payloads run from 3000 bytes for thread 0 to 5500 for thread 5, so a mix of two writes shows
    // as a wrong length or wrong bytes.
    auto payload_of = [](int thread) {
        return std::vector<std::uint8_t>(3000 + 500 * thread, static_cast<std::uint8_t>(thread));
    };
    std::atomic<int> failures{0}, torn{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < kThreads; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < kRounds; ++i) {
                if (!put(q, entry("same", "t" + std::to_string(w), payload_of(w)))) ++failures;
            }
        });
    }
    std::thread reader([&] {
        while (!done) {
            auto got = get(q, "same");
            // A failed read is also counted as torn.
            if (!got) {
                ++torn;
                continue;
            }
            // Absent is allowed, since the reader may run before the first commit.
            if (!*got) continue;
            const auto& e = **got;
            // The second character of "t0" to "t5", minus '0', gives the thread; any other shape
            // maps to −1 and counts as torn.
            const int w = e.kind.size() == 2 ? e.kind[1] - '0' : -1;
            if (w < 0 || w >= kThreads || e.payload != payload_of(w)) ++torn;
        }
    });
    for (auto& w : writers) w.join();
    done = true;
    reader.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(torn, 0);
    EXPECT_FALSE(fs::exists(q / "same.entry.partial"));
}

// get of a missing key is "absent" and remove of one succeeds, even repeatedly; neither creates
// the queue directory.
TEST(GetRemove, AbsenceIsNoError) {
    TempDir t;
    const auto q = t / "q";
    EXPECT_EQ(outcome(get(q, "k")), "absent");
    EXPECT_EQ(outcome(remove(q, "k")), "ok");
    EXPECT_FALSE(fs::exists(q)) << "neither creates the directory";
    ASSERT_EQ(outcome(put(q, entry("k"))), "ok");
    EXPECT_EQ(outcome(get(q, "never")), "absent");
    EXPECT_EQ(outcome(remove(q, "never")), "ok");
    EXPECT_EQ(outcome(remove(q, "k")), "ok");
    EXPECT_EQ(outcome(remove(q, "k")), "ok");
    EXPECT_EQ(outcome(get(q, "k")), "absent");
}

// get and remove report each refused key with its rule's message. x.entry sits one level above q,
// where "../x" would lead, and survives.
TEST(GetRemove, RefusedKeysTouchNothing) {
    TempDir t;
    const auto q = t / "q";
    fs::create_directory(q);
    write_file(t / "x.entry", R"({"key":"x","kind":"k","payload":[]})");
    for (const auto& [key, message] : std::vector<std::pair<std::string, std::string>>{
             {"", kLengthMessage},
             {".", kRelativeMessage},
             {"..", kRelativeMessage},
             {"../x", kCharsMessage},
             {"a/b", kCharsMessage},
             {std::string(201, 'a'), kLengthMessage}}) {
        EXPECT_EQ(outcome(get(q, key)), message) << key;
        EXPECT_EQ(outcome(remove(q, key)), message) << key;
    }
    EXPECT_TRUE(fs::exists(t / "x.entry"));
    EXPECT_EQ(files_in(q), 0u);
}

// Empty, cut-short, non-JSON, kind-less and out-of-byte-range texts all read as absent. get leaves
// each file in place, and remove deletes it.
TEST(GetRemove, UndecodableFilesAreAbsentAndRemovable) {
    TempDir t;
    const auto q = t / "q";
    fs::create_directory(q);
    const std::string bad[] = {"", R"({"key":"k","kind":"a","payload":[1,2)", "not json",
                               R"({"key":"k","payload":[]})",
                               R"({"key":"k","kind":"a","payload":[256]})"};
    for (const auto& text : bad) {
        write_file(q / "k.entry", text);
        EXPECT_EQ(outcome(get(q, "k")), "absent") << text;
        EXPECT_EQ(read_file(q / "k.entry"), text) << "the file stays";
        EXPECT_EQ(outcome(remove(q, "k")), "ok");
        EXPECT_FALSE(fs::exists(q / "k.entry"));
    }
}

// A regular file as the queue directory gives ENOTDIR. A directory at key.entry gives EISDIR for
// both read and remove, and it stays.
TEST(GetRemove, FileSystemFailures) {
    TempDir t;
    write_file(t / "file", "x");
    EXPECT_EQ(outcome(get(t / "file", "k")),
              "could not read the queue entry: Not a directory (os error 20)");
    EXPECT_EQ(outcome(remove(t / "file", "k")),
              "could not remove the queue entry: Not a directory (os error 20)");

    const auto q = t / "q";
    fs::create_directories(q / "d.entry");
    EXPECT_EQ(outcome(get(q, "d")), "could not read the queue entry: Is a directory (os error 21)");
    EXPECT_EQ(outcome(remove(q, "d")),
              "could not remove the queue entry: Is a directory (os error 21)");
    EXPECT_TRUE(fs::is_directory(q / "d.entry"));

    // A link to itself: reading fails with ELOOP, while remove unlinks the link without following
    // it.
    fs::create_symlink("loop.entry", q / "loop.entry");
    EXPECT_EQ(outcome(get(q, "loop")),
              "could not read the queue entry: Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(outcome(remove(q, "loop")), "ok");
    EXPECT_FALSE(fs::is_symlink(q / "loop.entry"));
}

// get follows a linked entry and returns whatever the target holds, even under another key. remove
// deletes the link and keeps the target, and a dangling link reads as absent.
TEST(GetRemove, LinksAreFollowedForReadingAndRemovedThemselves) {
    TempDir t;
    const auto q = t / "q";
    fs::create_directory(q);
    write_file(t / "elsewhere", R"({"key":"other","kind":"k","payload":[5]})");
    fs::create_symlink(t / "elsewhere", q / "a.entry");
    EXPECT_EQ(outcome(get(q, "a")), R"({"key":"other","kind":"k","payload":[5]})");
    EXPECT_EQ(outcome(remove(q, "a")), "ok");
    EXPECT_TRUE(fs::exists(t / "elsewhere"));
    fs::create_symlink(t / "missing", q / "b.entry");
    EXPECT_EQ(outcome(get(q, "b")), "absent");
}

// The file name decides what get and remove reach, and get returns the key stored inside the file.
TEST(GetRemove, StoredKeyNeedNotMatchTheFileName) {
    TempDir t;
    const auto q = t / "q";
    ASSERT_EQ(outcome(put(q, entry("orig"))), "ok");
    fs::rename(q / "orig.entry", q / "moved.entry");
    EXPECT_EQ(outcome(get(q, "moved")), R"({"key":"orig","kind":"action","payload":[1,2,3]})");
    EXPECT_EQ(outcome(get(q, "orig")), "absent");
    EXPECT_EQ(outcome(remove(q, "moved")), "ok");
    EXPECT_EQ(files_in(q), 0u);
}

// Each mode change isolates one step. 0000 on the file fails the read, and 0500 on the directory
// fails the unlink. 0300 lets the user enter and change the directory but not list it, so list and
// stats fail.
TEST(GetRemove, PermissionFailuresForAnOrdinaryUser) {
    TempDir t;
    ::chmod(t.path().c_str(), 0755);
    const auto q = t / "q";
    ASSERT_EQ(outcome(put(q, entry("k"))), "ok");
    give_to_ordinary_user(q);
    give_to_ordinary_user(q / "k.entry");
    ::chmod((q / "k.entry").c_str(), 0000);
    EXPECT_EQ(as_ordinary_user([&] { return outcome(get(q, "k")); }),
              "could not read the queue entry: Permission denied (os error 13)");
    ::chmod(q.c_str(), 0500);
    EXPECT_EQ(as_ordinary_user([&] { return outcome(remove(q, "k")); }),
              "could not remove the queue entry: Permission denied (os error 13)");
    EXPECT_TRUE(fs::exists(q / "k.entry"));
    ::chmod(q.c_str(), 0300);
    EXPECT_EQ(as_ordinary_user([&] { return outcome(list(q)); }),
              "could not read the queue directory: Permission denied (os error 13)");
    EXPECT_EQ(as_ordinary_user([&] { return outcome(stats(q)); }),
              "could not read the queue directory: Permission denied (os error 13)");
    // A directory the user may change but not read cannot be flushed by it:
    // the removal, and a retry that finds no entry, say that it is not durable.
    EXPECT_EQ(as_ordinary_user([&] {
                  // The retry finds no file yet returns the same message, so the durability
                  // warning comes from the directory, not from whether anything was unlinked.
                  std::string out = outcome(remove(q, "k"));
                  return out + "\n" + outcome(remove(q, "k"));
              }),
              "the queue entry is gone, but its removal may not survive a power loss: "
              "Permission denied (os error 13)\n"
              "the queue entry is gone, but its removal may not survive a power loss: "
              "Permission denied (os error 13)");
    EXPECT_FALSE(fs::exists(q / "k.entry"));
    // In its own private queue, a removal and its retry are done and durable.
    ::chmod(q.c_str(), 0700);
    // In a 0700 directory the same put, remove and repeated remove all succeed.
    EXPECT_EQ(as_ordinary_user([&] {
                  std::string out = outcome(put(q, entry("k")));
                  out += " " + outcome(remove(q, "k"));
                  return out + " " + outcome(remove(q, "k"));
              }),
              "ok ok ok");
}

// A missing queue directory, even with a missing parent, lists as empty and counts zero without
// being created. A regular file in its place is an error for list, list_kind and stats.
TEST(ListStats, MissingEmptyAndNotADirectory) {
    TempDir t;
    EXPECT_EQ(outcome(list(t / "q")), "[]");
    EXPECT_EQ(outcome(list_kind(t / "missing" / "q", "k")), "[]");
    EXPECT_EQ(outcome(stats(t / "q")), R"({"entries":0,"bytes_used":0})");
    EXPECT_EQ(outcome(stats(t / "missing" / "q")), R"({"entries":0,"bytes_used":0})");
    EXPECT_FALSE(fs::exists(t / "q"));
    fs::create_directory(t / "q");
    EXPECT_EQ(outcome(list(t / "q")), "[]");
    EXPECT_EQ(outcome(stats(t / "q")), R"({"entries":0,"bytes_used":0})");
    write_file(t / "file", "x");
    EXPECT_EQ(outcome(list(t / "file")),
              "could not read the queue directory: Not a directory (os error 20)");
    EXPECT_EQ(outcome(list_kind(t / "file", std::nullopt)),
              "could not read the queue directory: Not a directory (os error 20)");
    EXPECT_EQ(outcome(stats(t / "file")),
              "could not read the queue directory: Not a directory (os error 20)");
}

// A name is an entry only if it ends in exactly ".entry" with something before it, so case
// variants, extra suffixes, ".entry" alone and temporary files do not count. list keeps what
// decodes, following links. stats counts every matching name.
TEST(ListStats, NameTestAndWhatIsCounted) {
    TempDir t;
    const auto q = t / "q";
    fs::create_directory(q);
    auto text = [](const std::string& key) { return encode_entry({key, "k", {}}); };
    // Names that pass, each holding a decodable entry under its own key.
    for (const std::string key : {"a", "..", ".x", "x.entry"})
        write_file(q / (key + ".entry"), text(key));
    // Names that fail the test: never listed, never counted.
    for (const std::string name : {"b.ENTRY", "b.Entry", "b.entryx", "b.entry~", ".entry", "b",
                                   "b.entry.partial", "entry"}) {
        // Each such file holds a decodable entry, so its name alone keeps it out.
        write_file(q / name, text("fail-" + name));
    }
    // Empty, cut-short, directory and dangling-link entries match by name but do not decode, so
    // stats counts them and list leaves them out.
    write_file(q / "empty.entry", "");
    write_file(q / "cut.entry", text("cut").substr(0, 10));
    fs::create_directory(q / "dir.entry");
    write_file(t / "target", text("via-link"));
    fs::create_symlink(t / "target", q / "link.entry");
    fs::create_symlink(t / "missing", q / "dangling.entry");

    // Sorted by stored key: "..", ".x", "a", then "via-link" from link.entry, then "x.entry" from
    // x.entry.entry.
    EXPECT_EQ(outcome(list(q)), "[" + text("..") + "," + text(".x") + "," + text("a") + "," +
                                    text("via-link") + "," + text("x.entry") + "]");
    std::uint64_t bytes = 0;
    // bytes_used sums lstat sizes over the nine matching names, so a link adds its own size, not
    // its target's.
    for (const std::string name :
         {"a.entry", "...entry", ".x.entry", "x.entry.entry", "empty.entry", "cut.entry",
          "dir.entry", "link.entry", "dangling.entry"}) {
        struct stat st;
        ASSERT_EQ(::lstat((q / name).c_str(), &st), 0) << name;
        bytes += static_cast<std::uint64_t>(st.st_size);
    }
    EXPECT_EQ(outcome(stats(q)), R"({"entries":9,"bytes_used":)" + std::to_string(bytes) + "}");
}

// Order follows the stored key's bytes: 'B' (0x42) < '_' (0x5F) < 'a' (0x61), and '-' < '.' < '1'
// gives "a-1", "a.1", "a1". Both entries keyed "a" appear.
TEST(ListStats, ByteOrderStableForEqualKeysAndKindFilter) {
    TempDir t;
    const auto q = t / "q";
    for (const std::string key : {"b", "a1", "_x", "a.1", "B", "a", "a-1"}) {
        // Only key "a" gets kind "Job"; the others get "job".
        ASSERT_EQ(outcome(put(q, entry(key, key == "a" ? "Job" : "job", {}))), "ok");
    }
    // Another file holding key "a": listed next to it, counted too.
    write_file(q / "copy.entry", encode_entry({"a", "job", {9}}));
    auto all = list(q);
    ASSERT_TRUE(all);
    std::vector<std::string> keys;
    for (const auto& e : *all) keys.push_back(e.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"B", "_x", "a", "a", "a-1", "a.1", "a1", "b"}));
    EXPECT_EQ(stats(q)->entries, 8u);

    // The one "a" among the "job" entries is copy.entry, since a.entry has kind "Job". Kinds match
    // exactly and by case, and nullopt keeps everything.
    auto jobs = list_kind(q, "job");
    ASSERT_TRUE(jobs);
    keys.clear();
    for (const auto& e : *jobs) keys.push_back(e.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"B", "_x", "a", "a-1", "a.1", "a1", "b"}));
    EXPECT_EQ(list_kind(q, std::nullopt)->size(), 8u);
    EXPECT_EQ(list_kind(q, "Job")->size(), 1u);
    EXPECT_EQ(list_kind(q, "")->size(), 0u);
    EXPECT_EQ(list_kind(q, " job")->size(), 0u);
    EXPECT_EQ(list_kind(q, "JOB")->size(), 0u);
}

// Listing by kind reads the kind before the payload: the answers are those of
// decoding every entry and then keeping the kind's, for entries that decode
// and for ones that do not, before or after their kind.
TEST(ListStats, KindFilterGivesWhatDecodingEveryEntryGives) {
    // Files e0.entry to e21.entry hold these texts. A filter that looked only at the first kind
    // field would wrongly accept a03, a06 and a11; whole decoding rejects them, so they are marked
    // false. Lone surrogates fail only where they are decoded into a kept field.
    TempDir t;
    const auto q = t / "q";
    fs::create_directory(q);
    const struct {
        const char* text;
        bool listed_as_job;
    } kCases[] = {
        {R"({"key":"a01","kind":"job","payload":[1,2]})", true},
        {R"({"key":"a02","kind":"other","payload":[1,2]})", false},
        {R"({"key":"a03","kind":"job","payload":[1,256]})", false},  // bad after the kind
        {R"({"key":"a04","payload":[7],"kind":"job"})", true},
        {R"({"key":"a05","payload":[7,],"kind":"job"})", false},  // bad before the kind
        {R"({"key":"a06","kind":"job","kind":"other","payload":[]})", false},
        {R"({"key":"a07","kind":"other","kind":"job","payload":[]})", false},
        {R"(["a08","job",[3, 4]])", true},
        {R"(["a09","job",[3,4])", false},
        {R"({"key":"a10","kind":"j\u006fb","payload":[5]})", true},
        {R"({"key":"a11","kind":"job","payload":[5]} x)", false},
        {R"({"x":{"kind":"other","payload":[]},"key":"a12","kind":"job","payload":[6]})", true},
        {R"({"key":"a13","kind":"job"})", false},
        {R"({"key":"a14","payload":[1],"x":"]","kind":"job"})", true},
        {R"({"key":"a15","kind":"jo\ud800b","payload":[]})", false},
        {R"({"key":"a16","kind":"job","payload":[1],"x":"\ud800"})", true},
        {R"({"key":"\ud800","kind":"job","payload":[]})", false},
        {R"({"key":"a18","payload":"[1]","kind":"job"})", false},
        {R"({"key":"a19","payload":[[1]],"kind":"job"})", false},
        {R"({"key":"a20","payload":[1] "kind":"job"})", false},
        {R"({"payload":[2],"kind":"job"})", false},
        {R"({"key":"a22","kind":job,"payload":[]})", false},
    };
    std::vector<std::string> want;
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
        write_file(q / ("e" + std::to_string(i) + ".entry"), kCases[i].text);
        if (kCases[i].listed_as_job) want.push_back(kCases[i].text);
    }
    auto keys = [](const std::expected<std::vector<QueueEntry>, std::string>& r) {
        std::vector<std::string> out;
        for (const auto& e : r.value()) out.push_back(e.key);
        return out;
    };
    std::vector<std::string> want_keys;
    // Expected keys come from decode_entry of each accepted text, so the array form a08
    // contributes "a08" as well.
    for (const std::string& text : want) want_keys.push_back(decode_entry(text)->key);
    EXPECT_EQ(keys(list_kind(q, "job")), want_keys);
    // Against every entry decoded and then filtered, for kinds met and not.
    const auto all = list(q);
    ASSERT_TRUE(all);
    // For each kind, including ones no entry has, list_kind must equal list followed by an exact
    // kind filter, in the same order.
    for (const std::string kind : {"job", "other", "jo", ""}) {
        std::vector<QueueEntry> filtered;
        for (const auto& e : *all)
            if (e.kind == kind) filtered.push_back(e);
        EXPECT_EQ(outcome(list_kind(q, kind)), outcome(filtered)) << kind;
    }
}

// {"key":"a","kind":"b","payload":[]} is 35 bytes; 1,2,3 adds five characters for 40, and the
// replacement leaves one entry.
TEST(ListStats, SizesOfWhatStoringWrites) {
    TempDir t;
    const auto q = t / "q";
    ASSERT_EQ(outcome(put(q, entry("a", "b", {}))), "ok");
    EXPECT_EQ(outcome(stats(q)), R"({"entries":1,"bytes_used":35})");
    ASSERT_EQ(outcome(put(q, entry("a", "b", {1, 2, 3}))), "ok");
    EXPECT_EQ(outcome(stats(q)), R"({"entries":1,"bytes_used":40})");
    EXPECT_EQ(outcome(list(q)), R"([{"key":"a","kind":"b","payload":[1,2,3]}])");
}

// Files in the queue directory that no store makes. Each case runs in a
// child process with an alarm, so one that blocked would fail, not hang.
TEST(OddFiles, NeverBlockNeverReadWithoutEndAndAreNeverWrittenThrough) {
    // Odd files at key.entry are counted by stats and read as absent, unless they link to a
    // regular file. Odd files at key.entry.partial are invisible to reads, and put must replace
    // them without going through them.
    TempDir t;
    const auto outside = t / "outside";
    const std::string kept = R"({"key":"kept","kind":"k","payload":[7]})";
    const std::string good = R"({"key":"good","kind":"k","payload":[1]})";
    struct Case {
        const char* name;
        const char* file;  // in the queue directory
        std::function<void(const fs::path&)> make;
        const char* get_answer;  // for key "k"; what is not absent is listed too
        int counted;             // by stats, beside the good entry
    };
    const std::string fresh = R"({"key":"k","kind":"action","payload":[1,2,3]})";
    // Opening a FIFO for reading waits for a writer, so a plain open of any FIFO case would stall
    // until the alarm.
    auto fifo = [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); };
    // /dev/zero never reaches end of file, so reading it whole would not finish.
    const Case cases[] = {
        {"FIFO as the entry", "k.entry", fifo, "absent", 1},
        {"link to /dev/zero as the entry", "k.entry",
         [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "absent", 1},
        {"link to a FIFO outside as the entry", "k.entry",
         [&](const fs::path& p) {
             fifo(outside);
             fs::create_symlink(outside, p);
         },
         "absent", 1},
        {"link to an entry file outside, followed", "k.entry",
         [&](const fs::path& p) {
             write_file(outside, kept);
             fs::create_symlink(outside, p);
         },
         R"({"key":"kept","kind":"k","payload":[7]})", 1},
        {"link to a file outside as the temporary file", "k.entry.partial",
         [&](const fs::path& p) {
             write_file(outside, kept);
             fs::create_symlink(outside, p);
         },
         "absent", 0},
        {"link to a FIFO outside as the temporary file", "k.entry.partial",
         [&](const fs::path& p) {
             fifo(outside);
             fs::create_symlink(outside, p);
         },
         "absent", 0},
        {"FIFO as the temporary file", "k.entry.partial", fifo, "absent", 0},
        {"dangling link as the temporary file", "k.entry.partial",
         [&](const fs::path& p) { fs::create_symlink(t / "nowhere", p); }, "absent", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto q = t / "q";
        // Clears the previous case, outside file or FIFO included, so each case starts with one
        // good entry.
        fs::remove_all(q);
        fs::remove(outside);
        fs::create_directory(q);
        ::chmod(q.c_str(), 0700);
        write_file(q / "good.entry", good);
        c.make(q / c.file);
        // A readable case lists the kept entry after good, since "good" sorts before "kept".
        const bool was_listed = std::string(c.get_answer) != "absent";
        const std::string listed =
            was_listed ? "[" + good + "," + R"({"key":"kept","kind":"k","payload":[7]})" + "]"
                       : "[" + good + "]";
        // Expected lines: get's answer, the list, 1 + counted from stats, "ok" from put, and the
        // freshly stored default entry.
        EXPECT_EQ(in_child([&] {
                      ::alarm(10);
                      // One step after the other: the operands of + are not ordered.
                      std::string out = outcome(get(q, "k")) + "\n";
                      out += outcome(list(q)) + "\n";
                      auto st = stats(q);
                      out += (st ? std::to_string(st->entries) : st.error()) + "\n";
                      out += outcome(put(q, entry("k"))) + "\n";
                      out += outcome(get(q, "k"));
                      return out;
                  }),
                  std::string(c.get_answer) + "\n" + listed + "\n" + std::to_string(1 + c.counted) +
                      "\nok\n" + fresh);
        // The new entry is a regular file of the queue's own; nothing outside
        // was written, and no temporary file is left.
        struct stat st;
        // lstat, not stat, so a link left at k.entry would fail S_ISREG.
        ASSERT_EQ(::lstat((q / "k.entry").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_FALSE(fs::exists(fs::symlink_status(q / "k.entry.partial")));
        // When outside is a regular file, its content must still be kept, so put wrote nothing
        // through a link at the partial's name.
        if (fs::is_regular_file(fs::symlink_status(outside))) {
            EXPECT_EQ(read_file(outside), kept);
        }
    }
    // Removing an odd entry deletes the name itself and never blocks.
    const auto q = t / "q";
    // q still holds the last case's files. A FIFO and a link to /dev/zero are added as entries,
    // and both removes must finish within the alarm.
    fifo(q / "f.entry");
    fs::create_symlink("/dev/zero", q / "z.entry");
    EXPECT_EQ(in_child([&] {
                  ::alarm(10);
                  std::string out = outcome(remove(q, "f"));
                  return out + " " + outcome(remove(q, "z"));
              }),
              "ok ok");
    EXPECT_FALSE(fs::exists(fs::symlink_status(q / "f.entry")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(q / "z.entry")));
}

// Holds the lock of `path` in a child process until destroyed, as a store
// under way in another process does.
class LockHolder {
  public:
    // The child opens path for writing, so the file must already exist. It takes an exclusive
    // flock and reports 'y' or 'n' over the ready pipe. The constructor aborts unless 'y' arrives,
    // so the lock is held once it returns.
    explicit LockHolder(const fs::path& path) {
        int ready[2];
        if (::pipe(ready) != 0 || ::pipe(release_) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release_[1]);
            const int fd = ::open(path.c_str(), O_WRONLY);
            const char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
            [[maybe_unused]] auto n = ::write(ready[1], &ok, 1);
            char c;
            // Blocks until the parent closes release_[1]; read then returns 0, and the child's
            // exit drops the lock.
            [[maybe_unused]] auto m = ::read(release_[0], &c, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release_[0]);
        char ok = 'n';
        if (::read(ready[0], &ok, 1) != 1 || ok != 'y') std::abort();
        ::close(ready[0]);
    }
    // Closing the write end wakes the child, and waitpid reaps it, so the lock is gone when this
    // returns.
    ~LockHolder() {
        ::close(release_[1]);
        ::waitpid(pid_, nullptr, 0);
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

  private:
    // The lock-holding child's process id.
    pid_t pid_ = -1;
    // The parent keeps the write end open for as long as the lock should stay held; -1 until the
    // pipe is made.
    int release_[2] = {-1, -1};
};

// The first store a process makes sweeps files named key.entry.partial. Unlocked ones and a link
// at such a name are removed, one under an exclusive flock is kept, and names that only resemble
// the pattern are untouched.
TEST(Leftovers, TheFirstStoreOfAProcessRemovesTemporaryFilesNoStoreIsWriting) {
    TempDir t;
    const auto q = t / "q";
    fs::create_directories(q);
    ::chmod(q.c_str(), 0700);
    write_file(t / "outside", "theirs");
    write_file(q / "a.entry.partial", std::string(5000, '1'));  // a killed store's
    write_file(q / "b.entry.partial", "being written");         // a store under way
    // The sweep removes this link itself; the outside file it points to keeps "theirs".
    fs::create_symlink(t / "outside", q / "c.entry.partial");
    // None of these is a temporary file name.
    const char* untouched[] = {"notes.txt", "d.partial", "e.entry.partial.old", "f.entry"};
    for (const char* name : untouched) write_file(q / name, "x");
    auto names = [&] {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(q)) out.insert(e.path().filename());
        return out;
    };
    std::set<std::string> rest(std::begin(untouched), std::end(untouched));
    {
        LockHolder store_under_way(q / "b.entry.partial");
        // A process's first store sweeps; its second does not look again.
        EXPECT_EQ(in_child([&] {
                      std::string out = outcome(put(q, entry("k")));
                      write_file(q / "g.entry.partial", "left after the first store");
                      return out + " " + outcome(put(q, entry("j")));
                  }),
                  "ok ok");
        // The locked b and the later g remain beside the new entries; a and c are gone.
        rest.insert({"b.entry.partial", "g.entry.partial", "k.entry", "j.entry"});
        EXPECT_EQ(names(), rest);
        EXPECT_EQ(read_file(q / "b.entry.partial"), "being written");
        EXPECT_EQ(read_file(t / "outside"), "theirs");
    }
    // The store under way has ended (killed, its lock gone): the next process
    // removes what it left.
    EXPECT_EQ(in_child([&] { return outcome(put(q, entry("k"))); }), "ok");
    // With b's lock released, the new process's first store removes both b and g.
    rest.erase("b.entry.partial");
    rest.erase("g.entry.partial");
    EXPECT_EQ(names(), rest);
}

}  // namespace
}  // namespace tarvex::native_store
