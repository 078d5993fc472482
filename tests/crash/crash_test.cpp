/*
 * Tests crash reporting in two ways. In this process, the formatting, logging, report-path,
 * report-writing and hook-wrapping functions are called directly while standard error is captured.
 * In child processes, run_scenario spawns a scenario program and pipes both of its output streams
 * back while it runs, and each test compares the exit status, standard error and report files with
 * text rebuilt through describe and hook_output. Every test works in a fresh TempDir, which is
 * removed when it goes out of scope. The hook test swaps the process-wide fatal hook and restores
 * the saved one before its first check, so later tests run with the original hook.
 */
#include "src/crash/crash.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/runtime/fatal.hpp"
#include "src/lib.hpp"
#include "tests/runtime/failing_file_calls.hpp"

// The spawned scenario gets this process's environment, so a variable such as DISPLAY reaches it
// unchanged.
extern char** environ;

namespace tarvex::crash {
namespace {

namespace rt = webshell::rt;
namespace fs = std::filesystem;

// Every description from describe starts with this line; the tests build expected text from it
// instead of spelling it out.
constexpr std::string_view kHeader = "a fatal error occurred in the TARVEX native library";

// A unique folder under the system temporary directory, made by mkdtemp, which replaces the XXXXXX
// of the template in place.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "crash-test-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        // Owner permissions are added back first so that remove_all can enter folders that a test
        // made unwritable or unreadable; errors go into ec, so the destructor never throws.
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path, ec);
    }
};

// Reads the whole file as bytes; a file that cannot be opened gives an empty string, because its
// empty stream buffer inserts nothing.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Outcome {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
    // The "loc ..." lines of standard output.
    std::vector<std::string> locations() const {
        std::vector<std::string> locs;
        std::istringstream in(out);
        // Only lines starting with "loc " count, with that prefix cut off: "loc a.cpp:3:7" gives
        // "a.cpp:3:7".
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("loc ")) locs.push_back(line.substr(4));
        }
        return locs;
    }
};

// Runs the scenario program with `args`, collecting both output streams.
Outcome run_scenario(std::vector<std::string> args, const fs::path& cwd,
                     const char* program = CRASH_SCENARIO) {
    // The program path becomes argv[0] and is also the path posix_spawn runs, so callers pass only
    // the arguments after it.
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    // argv points into the strings of args, a by-value parameter that lives until the function
    // returns, so the pointers stay valid through the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2], err[2];
    // With O_CLOEXEC the child keeps only the copies dup2'd onto descriptors 1 and 2, so each read
    // end reaches end of file once those copies are closed.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // The child starts in cwd, so any relative file the scenario makes lands in the test's folder,
    // which several tests then check is still empty.
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    Outcome o;
    EXPECT_EQ(rc, 0);
    // The parent's write ends are closed above, so end of file arrives when the child is done.
    // Both pipes are drained together, because reading one to its end while the child blocks on a
    // full other pipe would hang; the concurrent test writes entries several pipe buffers long.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&o.out, &o.err};
    int open_fds = 2;
    while (open_fds > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A stream already closed has fd -1, which poll ignores; at end of file revents is
            // nonzero and the read returns 0.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[65536];
            // A read of 0 is end of file. A failure other than EINTR also retires the stream, so
            // the loop always reaches open_fds == 0.
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    int ws = 0;
    // The child is waited for only when the spawn succeeded; the failed EXPECT above already
    // reports a spawn error.
    if (rc == 0) ::waitpid(pid, &ws, 0);
    // A child killed by a signal maps to 128 plus the signal number, as a shell reports it: an
    // abort gives 128 + SIGABRT.
    o.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    return o;
}

// What the crash hook logs, then what the default hook of the run-time library
// writes after it, for one fatal error on the main thread.
std::string hook_output(std::string_view message, std::optional<std::string_view> location,
                        std::string_view thread = "main") {
    // Builds two reports back to back: the crash hook's prefixed description with the one line
    // break that log_error adds, then the default hook's line naming the thread and, if given, the
    // location, then the message. For message "m" with no location the second part is "thread
    // 'main' hit a fatal error:\nm\n".
    std::string text = "TARVEX: " + describe(message, location) + "\n";
    text += "thread '" + std::string(thread) + "' hit a fatal error";
    if (location) text += " at " + std::string(*location);
    text += ":\n" + std::string(message) + "\n";
    return text;
}

// Locations name the source file relative to the source tree, wherever it was
// built.
bool is_scenario_location(const std::string& location) {
    // The regex is static, so it is compiled once. regex_match must cover the whole string, so an
    // absolute build path fails; line and column must start with a nonzero digit.
    static const std::regex form(R"(tests/crash/crash_scenario\.cpp:[1-9][0-9]*:[1-9][0-9]*)");
    return std::regex_match(location, form);
}

// ---- In this process: the pieces on their own ------------------------------

TEST(LogError, PrefixMessageAndOneLineBreak) {
    // log_error adds exactly one line break even when the message already ends with one, and
    // copies empty or padded messages unchanged.
    struct Case {
        std::string message;
        std::string written;
    } cases[] = {
        {"x", "TARVEX: x\n"},
        {"", "TARVEX: \n"},
        {"first\nsecond\n", "TARVEX: first\nsecond\n\n"},
        {"  kept as is\t", "TARVEX:   kept as is\t\n"},
    };
    for (const auto& c : cases) {
        // Capture starts anew for each case, so every comparison sees the output of one call only.
        testing::internal::CaptureStderr();
        log_error(c.message);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.written) << c.message;
    }
}

// Only text payloads, fixed or owned, give their text. A std::string held as some other value, or
// an empty payload, gives "(no message)".
TEST(PanicMessage, TextPayloadsGiveTheirTextOthersNoMessage) {
    EXPECT_EQ(panic_message(rt::Payload::static_text("fixed")), "fixed");
    EXPECT_EQ(panic_message(rt::Payload::owned_text("owned " + std::to_string(3))), "owned 3");
    EXPECT_EQ(panic_message(rt::Payload::other(42)), "(no message)");
    EXPECT_EQ(panic_message(rt::Payload::other(std::string("text inside any"))), "(no message)");
    EXPECT_EQ(panic_message(rt::Payload()), "(no message)");
}

// The form is the header, " at " and the location when there is one, a blank line, the message,
// then one line break; line breaks inside the message are kept.
TEST(Describe, HeaderLocationEmptyLineMessage) {
    EXPECT_EQ(describe("boom", "src/f.cpp:12:5"),
              std::string(kHeader) + " at src/f.cpp:12:5\n\nboom\n");
    EXPECT_EQ(describe("boom", std::nullopt), std::string(kHeader) + "\n\nboom\n");
    EXPECT_EQ(describe("two\nlines", std::nullopt), std::string(kHeader) + "\n\ntwo\nlines\n");
}

// The crash/last-crash.txt suffix is joined to the folder as given, so a relative folder gives a
// relative path.
TEST(ReportPath, CrashFolderThenFileName) {
    EXPECT_EQ(report_path("/var/lib/app"), fs::path("/var/lib/app/crash/last-crash.txt"));
    EXPECT_EQ(report_path("rel"), fs::path("rel/crash/last-crash.txt"));
}

// The second, shorter report must replace the whole file; writing without truncation would leave
// the tail of the first report.
TEST(WriteReport, CreatesFoldersAndReplacesContent) {
    TempDir tmp;
    fs::path file = report_path(tmp.path / "a" / "b");
    ASSERT_TRUE(write_report(file, "a long first report\n"));
    EXPECT_EQ(read_file(file), "a long first report\n");
    ASSERT_TRUE(write_report(file, "short\n"));
    EXPECT_EQ(read_file(file), "short\n");
}

// Errors are the system text followed by the errno in the "(os error N)" form. The first failure
// stops the write before anything touches the existing regular file.
TEST(WriteReport, FirstErrorStopsAndIsTheSystemText) {
    TempDir tmp;
    { std::ofstream(tmp.path / "plain") << "a regular file"; }
    // A folder below a regular file cannot be made, not even by root.
    auto r = write_report(report_path(tmp.path / "plain"), "report\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Not a directory (os error 20)");
    EXPECT_EQ(read_file(tmp.path / "plain"), "a regular file");
    // The path itself is a folder: the folders exist, the open fails.
    fs::create_directories(tmp.path / "crash" / "last-crash.txt");
    r = write_report(report_path(tmp.path), "report\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Is a directory (os error 21)");
}

// Each call of the write failing in turn gives the system's text: the open,
// the write, and the close, whose failure can be the first sign of lost data.
TEST(WriteReport, AFailingCallIsTheSystemText) {
    // A clean run records the order of file calls. Each later run fails the call at one index with
    // ENOSPC, so the open, the write and the close must each in turn come back as the error.
    TempDir tmp;
    const fs::path file = report_path(tmp.path);
    // The installed FailingFileCalls records each call name in seen for as long as its
    // ScopedFileCalls is in scope.
    rt::testing::FailingFileCalls clean;
    {
        rt::ScopedFileCalls installed(clean);
        ASSERT_TRUE(write_report(file, "report\n"));
    }
    ASSERT_EQ(clean.seen, (std::vector<std::string>{"open", "write", "close"}));
    for (std::size_t at = 0; at < clean.seen.size(); ++at) {
        rt::testing::FailingFileCalls failing;
        failing.fail_at = at;
        failing.error = ENOSPC;
        rt::ScopedFileCalls installed(failing);
        auto r = write_report(file, "report\n");
        ASSERT_FALSE(r) << clean.seen[at];
        EXPECT_EQ(r.error(), "No space left on device (os error 28)") << clean.seen[at];
    }
}

// The hook must log each fatal error before it calls the previous hook, whatever the payload, and
// pass the payload and location through unchanged.
TEST(FatalErrorHook, ReportsEveryPayloadThenCallsThePreviousHook) {
    // This process never sets a report directory.
    ASSERT_EQ(stored_report_path(), nullptr);
    std::vector<std::string> previous_saw;
    // The current hook is taken out and saved, then set back before the first check, since a
    // failed ASSERT that returned early would otherwise leave this test's hook installed.
    rt::FatalHook saved = rt::take_hook();
    // The lambda stands in for the previous hook. fatal_error_hook wraps it, and the expected text
    // shows its marker after each crash entry.
    rt::set_hook(fatal_error_hook([&](const rt::FatalInfo& info) {
        previous_saw.push_back(panic_message(info.payload) + "|" +
                               (info.location ? info.location->text() : "-"));
        rt::write_stderr("<previous>\n");
    }));
    // Runs raise, catches the FatalError it throws so the test can go on after the hook has run,
    // and returns the location text, "-" when there is none, or "not raised".
    auto location_of = [](auto raise) {
        try {
            raise();
        } catch (const rt::FatalError& e) {
            return e.location() ? e.location()->text() : std::string("-");
        }
        return std::string("not raised");
    };
    testing::internal::CaptureStderr();
    // This is the line of the next statement, where the first fatal call sits; only that call's
    // location is checked against it.
    int line = __LINE__ + 1;
    std::string fixed = location_of([] { rt::fatal("fixed message"); });
    std::string formatted = location_of([] { rt::fatal("formatted " + std::to_string(7)); });
    // A non-text value payload reaches both hooks as "(no message)".
    std::string number = location_of([] { rt::fatal_value(12); });
    // With no location, the crash entry has the bare header without " at ", and the previous hook
    // sees "-".
    std::string none = location_of([] { rt::raise(rt::Payload::static_text("bare"), {}); });
    std::string err = testing::internal::GetCapturedStderr();
    rt::set_hook(saved);

    // The location is the raising call's file (relative to the source tree),
    // line and column.
    EXPECT_TRUE(fixed.starts_with("tests/crash/crash_test.cpp:" + std::to_string(line) + ":"))
        << fixed;
    EXPECT_EQ(previous_saw,
              (std::vector<std::string>{"fixed message|" + fixed, "formatted 7|" + formatted,
                                        "(no message)|" + number, "bare|-"}));
    // Each fatal error gives one crash entry followed by the previous hook's marker, in the order
    // the errors were raised.
    std::string expected = "TARVEX: " + describe("fixed message", fixed) + "\n<previous>\n" +
                           "TARVEX: " + describe("formatted 7", formatted) + "\n<previous>\n" +
                           "TARVEX: " + describe("(no message)", number) + "\n<previous>\n" +
                           "TARVEX: " + std::string(kHeader) + "\n\nbare\n\n<previous>\n";
    EXPECT_EQ(err, expected);
}

// ---- In a process of its own: the hook installed, the report directory ----

TEST(CrashProcess, WithoutReportDirOnlyStandardErrorThenPreviousHook) {
    // Without a report directory the scenario writes nothing, so its working folder must stay
    // empty.
    TempDir cwd;
    Outcome o = run_scenario({"no-dir"}, cwd.path);
    ASSERT_EQ(o.status, 0) << o.err;
    auto locs = o.locations();
    ASSERT_EQ(locs.size(), 1u);
    EXPECT_TRUE(is_scenario_location(locs[0])) << locs[0];
    EXPECT_EQ(o.err, hook_output("no directory set", locs[0]));
    EXPECT_TRUE(fs::is_empty(cwd.path));
}

TEST(CrashProcess, EveryEscapeFromTheGuardIsReportedThenTheGuardLineAndAbort) {
    struct Case {
        std::string kind;
        std::string message;
        bool located;  // only a fatal error knows where it was raised
        bool engine;   // runs the web engine, which may log lines of its own first
    } cases[] = {
        {"fatal", "a fatal error escaped", true, false},
        {"exception", "a callback failed", false, false},
        {"setup-step", "the setup step threw", false, true},
        {"bad-alloc", "std::bad_alloc", false, false},
        {"unknown", "an unknown exception", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        TempDir cwd;
        Outcome o = run_scenario({"escape", c.kind}, cwd.path);
        // Status 77 is taken as a skip only when DISPLAY is unset; the scenario's reason comes
        // from its standard output. A 77 with a display set still fails below.
        if (o.status == 77 && std::getenv("DISPLAY") == nullptr) {
            std::cout << "[ SKIPPED  ] escape " << c.kind << " needs a display: " << o.out;
            continue;
        }
        // The guard ends the process by abort, which the spawner turns into 128 + SIGABRT.
        EXPECT_EQ(o.status, 128 + SIGABRT) << o.out << o.err;
        std::optional<std::string> location;
        if (c.located) {
            std::smatch m;
            // The location depends on a line of the scenario's source, so it is read back from the
            // " at " in the output and then only checked for form.
            ASSERT_TRUE(std::regex_search(o.err, m, std::regex(" at (\\S+)\n"))) << o.err;
            location = m[1];
            EXPECT_TRUE(is_scenario_location(*location)) << *location;
        }
        // Reported once, through the installed hook and the one before it.
        const std::string reported = hook_output(c.message, location) + tarvex::kGuardLine;
        // Engine cases may log lines before the report, so only the tail is compared; the find
        // check puts the first prefix exactly where the report starts, which proves the crash was
        // reported once.
        if (c.engine) {
            EXPECT_TRUE(o.err.ends_with(reported)) << o.err;
            EXPECT_EQ(o.err.find("TARVEX: "), o.err.size() - reported.size()) << o.err;
        } else {
            EXPECT_EQ(o.err, reported);
        }
    }
}

// The shell's start-up, with built-in grant data that does not parse: the
// context thread's fatal error is reported, then the fixed line, and the
// process ends with status 101 before the guard sees anything.
TEST(CrashProcess, AContextThatCannotBeBuiltEndsWithStatus101) {
    // No arguments are passed; this scenario runs the shell's start-up itself.
    TempDir cwd;
    Outcome o = run_scenario({}, cwd.path, CONTEXT_FAULT_SCENARIO);
    EXPECT_EQ(o.status, 101) << o.out << o.err;
    std::smatch m;
    // The fatal error carries a location in the grant parsing source, recovered from the output as
    // in the escape test.
    ASSERT_TRUE(std::regex_search(o.err, m, std::regex(" at (\\S+)\n"))) << o.err;
    const std::string location = m[1];
    EXPECT_TRUE(
        std::regex_match(location, std::regex(R"(src/shell/grants\.cpp:[1-9][0-9]*:[1-9][0-9]*)")))
        << location;
    // The default hook names the thread that was building the context, and a fixed failure line
    // follows the two reports.
    EXPECT_EQ(o.err, hook_output("the built-in capability broken.capability does not parse: the "
                                 "capability has no identifier",
                                 location, "creating the generated application context") +
                         "the generated application context failed while it was being created\n");
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(fs::is_empty(cwd.path));
}

TEST(CrashProcess, ReportDirSetOnceFileHoldsTheLastReport) {
    TempDir tmp;
    fs::path first = tmp.path / "first", second = tmp.path / "second";
    // The scenario tries to set the report directory twice. Only the first call takes effect, so
    // no folder may appear for the second.
    Outcome o = run_scenario({"dir", first.string(), second.string()}, tmp.path);
    ASSERT_EQ(o.status, 0) << o.err;
    auto locs = o.locations();
    ASSERT_EQ(locs.size(), 2u);
    std::string m1 = "first crash, with a longer message than the second";
    std::string m2 = "second crash";
    // Log entry, then the file, then the previous hook: when the previous hook
    // runs, the file already holds this very report.
    EXPECT_EQ(o.err, "TARVEX: " + describe(m1, locs[0]) +
                         "\nprevious hook: report file current: yes\n"
                         "TARVEX: " +
                         describe(m2, locs[1]) + "\nprevious hook: report file current: yes\n");
    // The file holds only the second, shorter report, which fully replaced the first.
    EXPECT_EQ(read_file(first / "crash" / "last-crash.txt"), describe(m2, locs[1]));
    EXPECT_FALSE(fs::exists(second));
}

TEST(CrashProcess, ReadOnlyReportDirStillLogsAndCallsThePreviousHook) {
    // The three kinds give the scenario a report directory that is a regular file, on a read-only
    // file system, or without write permission.
    for (std::string how : {"not-a-dir", "rofs", "unwritable"}) {
        SCOPED_TRACE(how);
        TempDir tmp;
        fs::path dir = tmp.path / "data";
        if (how == "not-a-dir") {
            // A regular file stands where the report directory should be.
            std::ofstream(dir) << "x";
        } else {
            fs::create_directory(dir);
            fs::permissions(tmp.path, fs::perms::all);  // reachable for an unprivileged user
        }
        Outcome o = run_scenario({"read-only", how, dir.string()}, tmp.path);
        // Status 77 means the scenario could not set up this kind here; its reason is on standard
        // output.
        if (o.status == 77) {
            std::cout << "[ SKIPPED  ] read-only kind " << how << ": " << o.out;
            continue;
        }
        ASSERT_EQ(o.status, 0) << o.err;
        auto locs = o.locations();
        ASSERT_EQ(locs.size(), 1u);
        EXPECT_EQ(o.err, hook_output("on a read-only volume", locs[0]));
        // The scenario prints "file no" when it finds no report file after the crash.
        EXPECT_NE(o.out.find("file no\n"), std::string::npos) << o.out;
        if (how != "not-a-dir") {
            // A failed write must leave no partial folder or file behind in the directory.
            EXPECT_TRUE(fs::is_empty(dir));
        }
    }
}

TEST(CrashProcess, ConcurrentFatalErrorsNeverInterleave) {
    TempDir cwd;
    const int rounds = 20;
    const std::size_t size = 200 * 1000;  // several pipe buffers per entry
    Outcome o =
        run_scenario({"concurrent", std::to_string(rounds), std::to_string(size)}, cwd.path);
    ASSERT_EQ(o.status, 0) << o.err.substr(0, 2000);
    auto locs = o.locations();
    // Each of the two threads raises rounds times and prints one location line per error.
    ASSERT_EQ(locs.size(), 2u * rounds);
    // All the errors come from one place in the scenario, so the first location stands for every
    // entry.
    const std::string& loc = locs[0];
    // Lines of 99 letters plus a line break are added until size is reached: for 200,000 the
    // message is 2,000 lines, exactly 200,000 bytes.
    auto message = [size](char c) {
        std::string m;
        while (m.size() < size) m += std::string(99, c) + "\n";
        return m;
    };
    // Every piece of standard error is one whole entry of one thread: its
    // crash report, or the default hook's report after it.
    struct Piece {
        std::string text;
        int thread;
        bool is_log;
    };
    std::vector<Piece> pieces;
    for (int t = 0; t < 2; ++t) {
        // Thread 0 writes 'a' lines and thread 1 writes 'b' lines, and the default hook names them
        // worker-a and worker-b.
        char c = "ab"[t];
        std::string m = message(c);
        pieces.push_back({"TARVEX: " + describe(m, loc) + "\n", t, true});
        pieces.push_back({"thread 'worker-" + std::string(1, c) + "' hit a fatal error at " + loc +
                              ":\n" + m + "\n",
                          t, false});
    }
    int logged[2] = {0, 0}, defaulted[2] = {0, 0};
    std::size_t pos = 0;
    // At each position one of the four known entries must match in full. Any mixing of bytes from
    // two writes leaves no entry matching, which fails with the byte offset.
    while (pos < o.err.size()) {
        const Piece* match = nullptr;
        for (const auto& p : pieces) {
            // The entries differ within their first bytes, so at most one matches at any position.
            if (o.err.compare(pos, p.text.size(), p.text) == 0) match = &p;
        }
        ASSERT_NE(match, nullptr) << "entries interleave at byte " << pos << ": "
                                  << o.err.substr(pos, 200);
        (match->is_log ? logged : defaulted)[match->thread]++;
        // Each thread's own report comes before the default hook's.
        ASSERT_GE(logged[match->thread], defaulted[match->thread]);
        pos += match->text.size();
    }
    // Every round of each thread must show up once in both the crash hook's output and the default
    // hook's output.
    for (int t = 0; t < 2; ++t) {
        EXPECT_EQ(logged[t], rounds);
        EXPECT_EQ(defaulted[t], rounds);
    }
}

}  // namespace
}  // namespace tarvex::crash
