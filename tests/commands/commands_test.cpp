/*
 * Tests the commands layer between a data-directory record and the native queue store. A DataDir
 * holds either a path or the reason there is none; each queue command joins the path with
 * "offline-queue" and hands its arguments to native_store, or answers with the no-data-directory
 * message. outcome turns results of different types into one string each, so tables of cases can
 * compare them directly. Further tests cover the server URL record, capabilities read from a
 * loaded-plugins lock (including a poisoned one), and report_probe's exit status and output,
 * observed from a forked child.
 */
#include "src/commands/commands.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <type_traits>

#include "src/native_store/store.hpp"
#include "tests/native_store/test_support.hpp"

namespace tarvex {
namespace {

namespace fs = std::filesystem;
using commands::DataDir;
using native_store::QueueEntry;
using native_store::testing::TempDir;
using native_store::testing::write_file;

// Every error for a missing data directory starts with this text and is followed by the reason,
// which may be empty; with an empty reason the message is this prefix alone.
const std::string kNoDataDir = "this platform has no application data directory: ";

// Builds the same bracketed text a list answer is expected to have, using the store's own entry
// encoder, so an empty list gives "[]".
std::string entries_text(const std::vector<QueueEntry>& entries) {
    std::string out = "[";
    for (const auto& e : entries) {
        // Once anything follows the opening bracket, out is longer than one character, so a comma
        // goes before every entry except the first.
        if (out.size() > 1) out += ",";
        native_store::append_entry(out, e);
    }
    return out + "]";
}

// One text per answer, so that tables compare the bodies' answers alike.
template <class T>
std::string outcome(const std::expected<T, std::string>& r) {
    // Errors are marked with an "error: " prefix, while string results such as queue_location's
    // are passed through as they stand by the last branch.
    if (!r) return "error: " + r.error();
    if constexpr (std::is_void_v<T>) {
        return "ok";
    } else if constexpr (std::is_same_v<T, std::optional<QueueEntry>>) {
        // An empty optional becomes "absent"; a found entry is shown through the store's encoding.
        return *r ? native_store::encode_entry(**r) : "absent";
    } else if constexpr (std::is_same_v<T, std::vector<QueueEntry>>) {
        return entries_text(*r);
    } else if constexpr (std::is_same_v<T, native_store::StoreStats>) {
        return native_store::encode_stats(*r);
    } else {
        return *r;
    }
}

using Body = std::function<std::string(const DataDir&)>;

// The trailing-slash case gives the same path as the case without one, so the join does not double
// the separator.
TEST(QueueDir, TheDataDirectoryJoinedWithTheQueueFolderOrWhyThereIsNone) {
    struct Case {
        DataDir data_dir;
        std::string dir;       // queue_dir's answer
        std::string location;  // queue_location's answer
    } cases[] = {
        {fs::path("/data/app"), "/data/app/offline-queue", "/data/app/offline-queue"},
        {fs::path("/data/app/"), "/data/app/offline-queue", "/data/app/offline-queue"},
        {fs::path("/data/\xC3\xA9t\xC3\xA9"), "/data/\xC3\xA9t\xC3\xA9/offline-queue",
         "/data/\xC3\xA9t\xC3\xA9/offline-queue"},
        // The location is text with U+FFFD in place of a byte that is not
        // UTF-8; the directory keeps its bytes.
        {fs::path("/data/x\xFFz"), "/data/x\xFFz/offline-queue",
         "/data/x\xEF\xBF\xBDz/offline-queue"},
        {std::unexpected("no home directory"), "error: " + kNoDataDir + "no home directory",
         "error: " + kNoDataDir + "no home directory"},
        {std::unexpected(""), "error: " + kNoDataDir, "error: " + kNoDataDir},
    };
    // The directory is compared by its native bytes, and the location through outcome, which is
    // where the two differ on bytes that are not UTF-8.
    for (const auto& c : cases) {
        const auto dir = commands::queue_dir(c.data_dir);
        EXPECT_EQ(dir ? dir->native() : "error: " + dir.error(), c.dir);
        EXPECT_EQ(outcome(commands::queue_location(c.data_dir)), c.location);
    }
}

// All six commands are given a DataDir that holds only a reason, and each must give the same error
// with nothing created on disk.
TEST(QueueCommands, WithoutADataDirectoryEachAnswersWhyAndWritesNothing) {
    // Run in an empty directory: a body that went on with a relative path
    // would leave something here.
    TempDir t;
    const fs::path before = fs::current_path();
    // The working directory is process-wide, which is why it is saved first and restored at the
    // end.
    fs::current_path(t.path());
    const DataDir none = std::unexpected("no home directory");
    const std::pair<const char*, Body> bodies[] = {
        {"queue_put",
         [](const DataDir& d) { return outcome(commands::queue_put(d, "k", "action", {1})); }},
        {"queue_list",
         [](const DataDir& d) { return outcome(commands::queue_list(d, std::nullopt)); }},
        {"queue_get", [](const DataDir& d) { return outcome(commands::queue_get(d, "k")); }},
        {"queue_remove", [](const DataDir& d) { return outcome(commands::queue_remove(d, "k")); }},
        {"queue_stats", [](const DataDir& d) { return outcome(commands::queue_stats(d)); }},
        {"queue_location", [](const DataDir& d) { return outcome(commands::queue_location(d)); }},
    };
    for (const auto& [name, body] : bodies)
        EXPECT_EQ(body(none), "error: " + kNoDataDir + "no home directory") << name;
    // Any file or folder here would show that some body used a relative path in place of the
    // missing directory.
    EXPECT_TRUE(fs::is_empty(t.path()));
    // EXPECT_EQ does not leave the test on failure, so this line is reached even when a body
    // answers wrongly.
    fs::current_path(before);
}

TEST(QueueCommands, HandTheirArgumentsToTheStoreInTheQueueDirectory) {
    TempDir t;
    // app does not exist yet; the commands must create it and offline-queue only when something is
    // stored.
    const DataDir data = t / "app";
    const fs::path queue = t / "app" / "offline-queue";
    const std::string location = queue.native();

    // Before the first store nothing exists, and nothing is made.
    EXPECT_EQ(outcome(commands::queue_location(data)), location);
    // Reads on a queue that does not exist answer as if it were empty, and remove of an absent key
    // succeeds.
    EXPECT_EQ(outcome(commands::queue_list(data, std::nullopt)), "[]");
    EXPECT_EQ(outcome(commands::queue_get(data, "job-1")), "absent");
    EXPECT_EQ(outcome(commands::queue_remove(data, "job-1")), "ok");
    EXPECT_EQ(outcome(commands::queue_stats(data)), R"({"entries":0,"bytes_used":0})");
    EXPECT_FALSE(fs::exists(t / "app"));

    // Keys are put in the order job-1, job-2, job-0, while the expected lists below are in key
    // order, not insertion order.
    ASSERT_EQ(outcome(commands::queue_put(data, "job-1", "action", {1, 2, 3})), "ok");
    ASSERT_EQ(outcome(commands::queue_put(data, "job-2", "photo", {})), "ok");
    ASSERT_EQ(outcome(commands::queue_put(data, "job-0", "action", {255})), "ok");
    // Each entry is stored as a file named after its key with ".entry" added, inside the queue
    // folder.
    EXPECT_TRUE(fs::is_regular_file(queue / "job-1.entry"));

    const QueueEntry job0{"job-0", "action", {255}}, job1{"job-1", "action", {1, 2, 3}},
        job2{"job-2", "photo", {}};
    EXPECT_EQ(outcome(commands::queue_get(data, "job-1")), native_store::encode_entry(job1));
    // An absent kind lists every entry; a given one is handed to the store
    // unchanged.
    struct {
        std::optional<std::string> kind;
        std::vector<QueueEntry> entries;
    } lists[] = {
        {std::nullopt, {job0, job1, job2}},
        {"action", {job0, job1}},
        {"photo", {job2}},
        {"Photo", {}},
        {"", {}},
    };
    // "Photo" matching nothing shows the kind match is case-sensitive, and an empty kind matches
    // no entry.
    for (const auto& l : lists)
        EXPECT_EQ(outcome(commands::queue_list(data, l.kind)), entries_text(l.entries))
            << l.kind.value_or("(none)");
    // The expected bytes_used is the sum of the entry files' sizes on disk.
    std::uint64_t bytes = 0;
    for (const char* name : {"job-0.entry", "job-1.entry", "job-2.entry"})
        bytes += fs::file_size(queue / name);
    EXPECT_EQ(outcome(commands::queue_stats(data)),
              native_store::encode_stats(native_store::StoreStats{3, bytes}));

    // The size is taken before removal, while the file still exists.
    const std::uint64_t job1_bytes = fs::file_size(queue / "job-1.entry");
    ASSERT_EQ(outcome(commands::queue_remove(data, "job-1")), "ok");
    EXPECT_EQ(outcome(commands::queue_get(data, "job-1")), "absent");
    // After the removal, stats show one entry fewer and exactly job-1's bytes fewer.
    EXPECT_EQ(outcome(commands::queue_stats(data)),
              native_store::encode_stats(native_store::StoreStats{2, bytes - job1_bytes}));
    EXPECT_EQ(outcome(commands::queue_location(data)), location);
}

// Each command's answer must equal, text for text, what the store itself answers on the matching
// queue path.
TEST(QueueCommands, PassTheStoresMessagesUnchanged) {
    // Each body against the store's own operation on the same directory,
    // from the same start: no data directory yet, or a file in its place.
    struct Case {
        const char* name;
        bool data_dir_is_a_file;
        Body body;
        std::function<std::string(const fs::path& queue)> store;
    } cases[] = {
        {"put: key", false,
         [](const DataDir& d) { return outcome(commands::queue_put(d, "..", "action", {1})); },
         [](const fs::path& q) {
             return outcome(native_store::put(q, {"..", "action", {1}}));
         }},
        {"put: kind", false,
         [](const DataDir& d) { return outcome(commands::queue_put(d, "k", "", {1})); },
         [](const fs::path& q) {
             return outcome(native_store::put(q, {"k", "", {1}}));
         }},
        {"get: key", false, [](const DataDir& d) { return outcome(commands::queue_get(d, "a/b")); },
         [](const fs::path& q) { return outcome(native_store::get(q, "a/b")); }},
        {"remove: key", false,
         [](const DataDir& d) { return outcome(commands::queue_remove(d, "")); },
         [](const fs::path& q) { return outcome(native_store::remove(q, "")); }},
        {"put: directory", true,
         [](const DataDir& d) { return outcome(commands::queue_put(d, "k", "action", {1})); },
         [](const fs::path& q) {
             return outcome(native_store::put(q, {"k", "action", {1}}));
         }},
        {"list: directory", true,
         [](const DataDir& d) { return outcome(commands::queue_list(d, "action")); },
         [](const fs::path& q) { return outcome(native_store::list_kind(q, "action")); }},
        {"stats: directory", true,
         [](const DataDir& d) { return outcome(commands::queue_stats(d)); },
         [](const fs::path& q) { return outcome(native_store::stats(q)); }},
    };
    for (const auto& c : cases) {
        TempDir t;
        const fs::path data = t / "app";
        // Resets the start state; in the directory cases a plain file named app stands where the
        // data directory would go, so no queue folder can be made under it.
        auto start = [&] {
            fs::remove_all(data);
            if (c.data_dir_is_a_file) write_file(data, "x");
        };
        start();
        const std::string answer = c.body(data);
        // Reset again, since the body may have made directories that would change the store's
        // answer.
        start();
        // The store is called directly on the joined queue path, skipping the commands layer.
        EXPECT_EQ(answer, c.store(data / "offline-queue")) << c.name;
        // Every case must fail, so two equal success answers cannot pass as a match of error
        // messages.
        EXPECT_TRUE(answer.starts_with("error: ")) << c.name << ": " << answer;
    }
}

// Each record is read twice, and both answers must equal it, for a URL and for an error alike, so
// a call leaves the record unchanged.
TEST(ServerUrl, ACopyOfTheRecordAtEveryCall) {
    const commands::ServerUrl cases[] = {
        {"https://tarvex.example/"},
        {std::unexpected("TARVEX_URL must use https: http://tarvex.example")},
    };
    for (const auto& record : cases) {
        EXPECT_EQ(commands::server_url(record), record.value);
        EXPECT_EQ(commands::server_url(record), record.value);
    }
}

TEST(Capabilities, ReadFromTheLoadedModulesRecord) {
    // The five flags are positional; some turns off the third and fourth.
    const commands::LoadedPlugins all{true, true, true, true, true};
    const commands::LoadedPlugins some{true, true, false, false, true};
    commands::LoadedPluginsLock started(all), partly(some), poisoned(all);
    // Throwing while the guard is held makes its destruction happen during unwinding, which the
    // assert below shows leaves the lock poisoned.
    try {
        auto guard = poisoned.lock();
        throw 0;  // a holder that fails while it holds the lock
    } catch (int) {
    }
    ASSERT_TRUE(poisoned.is_poisoned());
    struct Case {
        const char* name;
        commands::LoadedPluginsLock* record;
        commands::LoadedPlugins flags;
    } cases[] = {
        {"not under management", nullptr, {}},
        {"every module started", &started, all},
        {"some started", &partly, some},
        {"poisoned", &poisoned, {}},
    };
    // No record and a poisoned record both give the capabilities of all-false flags.
    for (const auto& c : cases) {
        // The expectation is built through with and json rather than written out, so only the
        // flags read from the record are under test.
        const std::string expected = NativeCapabilities::with(c.flags).json();
        EXPECT_EQ(commands::native_capabilities(c.record).json(), expected) << c.name;
    }
}

TEST(NativeCapabilities, FlagsAndJson) {
    commands::LoadedPlugins all{true, true, true, true, true};
    auto caps = NativeCapabilities::with(all);
    EXPECT_TRUE(caps.notifications && caps.save_file && caps.barcode_scanner && caps.biometric);

    commands::LoadedPlugins no_fs{true, true, false, true, true};
    // save_file needs both the second and third flags: turning off either one turns it off.
    EXPECT_FALSE(NativeCapabilities::with(no_fs).save_file);
    commands::LoadedPlugins no_dialog{true, false, true, true, true};
    EXPECT_FALSE(NativeCapabilities::with(no_dialog).save_file);

    // With no flags set, durable_queue, queue_get and queue_stats still report true; platform and
    // app_lock depend on the build variant.
    auto none = NativeCapabilities::with({});
#if defined(TARVEX_VARIANT_PHONE)
    EXPECT_EQ(none.json(),
              R"({"platform":"ios","durable_queue":true,"queue_get":true,"queue_stats":true,)"
              R"("file_picker":false,"notifications":false,"save_file":false,)"
              R"("barcode_scanner":false,"biometric":false,"app_lock":false})");
#else
    EXPECT_EQ(none.json(),
              R"({"platform":"linux","durable_queue":true,"queue_get":true,"queue_stats":true,)"
              R"("file_picker":false,"notifications":false,"save_file":false,)"
              R"("barcode_scanner":false,"biometric":false,"app_lock":true})");
#endif
}

// Runs report_probe in a child; gives its exit status and what it printed.
std::pair<int, std::string> probe_in_child(const std::string& result) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // The child's stdout goes into the pipe, so everything report_probe prints is read by the
        // parent.
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        commands::report_probe(result);
    }
    // The parent closes its write end so that read returns 0 once the child's copy closes, ending
    // the loop.
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    // WEXITSTATUS is only meaningful after an exit, which the next line checks.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    return {WEXITSTATUS(status), out};
}

// A verdict written with no space or one space after the colon passes, but a space before the
// colon fails; a nested key and text that is not JSON both pass, and an empty result fails.
TEST(ReportProbe, VerdictAndOutput) {
    struct Case {
        std::string result;
        int status;
    } cases[] = {
        {R"({"__verdict":"VIABLE"})", 0},
        {R"({"__verdict": "VIABLE"})", 0},
        {R"({"__verdict" : "VIABLE"})", 1},
        {R"({"__verdict":"NOT VIABLE"})", 1},
        {R"({"a":{"__verdict":"VIABLE"}})", 0},
        {"{\n  \"__verdict\": \"VIABLE\"\n}", 0},
        {"not json \"__verdict\":\"VIABLE\" at all", 0},
        {"", 1},
    };
    for (const auto& c : cases) {
        auto [status, out] = probe_in_child(c.result);
        EXPECT_EQ(status, c.status) << c.result;
        // Whatever the verdict, the output is the result text unchanged, followed by one newline.
        EXPECT_EQ(out, c.result + "\n");
    }
}

}  // namespace
}  // namespace tarvex
