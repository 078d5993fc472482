/*
 * Runs the route_probe program under controlled streams and checks where its output lands once
 * route_std_streams_to_system_log has routed it. run_probe spawns the probe with stdout and stderr
 * on pipes (or stdout on a pseudo-terminal), a LogListener datagram socket as the syslog socket,
 * and an unrelated descriptor 5; it collects both terminal-side copies until their last writer
 * closes them. run_in_sandbox instead forks into a private mount namespace where /dev/log and the
 * journal socket are bound afresh, and it gathers syslog datagrams and journal streams alongside
 * the copies. parse and journal_lines turn what arrived into lines by level for the tests to
 * compare.
 */
#include "platform/log/route.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The POSIX process environment, which ProbeCommand copies for the probe.
extern char** environ;

namespace webshell::log {
namespace {

namespace fs = std::filesystem;

// A unique directory under the system temporary directory holds the sockets. It is removed with
// its contents at the end, and removal errors are ignored.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "route-test-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Stands in for /dev/log: a datagram socket that keeps every message.
class LogListener {
  public:
    // The socket is bound in the constructor, so it exists before any probe is spawned. The 4 MiB
    // receive buffer lets thousands of lines queue while the reader catches up.
    explicit LogListener(const fs::path& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
            << std::strerror(errno);
        int big = 4 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        reader_ = std::thread([this] {
            std::vector<char> buf(1 << 17);
            for (;;) {
                pollfd p{fd_, POLLIN, 0};
                int r = ::poll(&p, 1, 100);
                // The thread stops only after a quiet 100 ms once stop_ is set, so datagrams still
                // queued when messages() is called are read first.
                if (r == 0 && stop_) break;
                if (r <= 0) continue;
                ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
                if (n < 0) continue;
                std::lock_guard lock(mutex_);
                messages_.emplace_back(buf.data(), static_cast<std::size_t>(n));
            }
        });
    }
    ~LogListener() {
        // Joins the reader before the descriptor is closed, so the thread never polls a closed fd.
        if (reader_.joinable()) messages();
        ::close(fd_);
    }
    // Everything received, once the senders are done.
    std::vector<std::string> messages() {
        // The first call stops and joins the reader; later calls return the same collected list.
        if (reader_.joinable()) {
            stop_ = true;
            reader_.join();
        }
        std::lock_guard lock(mutex_);
        return messages_;
    }

  private:
    fs::path path_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread reader_;
    std::mutex mutex_;
    std::vector<std::string> messages_;
};

struct Logged {
    std::vector<std::string> out;  // INFO lines
    std::vector<std::string> err;  // ERR lines
    std::vector<std::string> malformed;
};

// Splits "<PRI>Mmm dd hh:mm:ss route_probe[PID]: text" messages by priority.
Logged parse(const std::vector<std::string>& messages, pid_t pid) {
    Logged l;
    // The tag carries the probe's pid, so messages from any other sender count as malformed.
    const std::string tag = " route_probe[" + std::to_string(pid) + "]: ";
    for (const auto& m : messages) {
        std::size_t close = m.find('>');
        // Fifteen timestamp bytes, "Mmm dd hh:mm:ss", follow '>', so the separators sit at
        // close+7, +10 and +13, and the tag, with its leading space, starts at close+16. For a
        // "<14>" prefix close is 3, so the tag must start at byte 19.
        bool ok = m.starts_with("<") && close != std::string::npos &&
                  m.size() >= close + 1 + 15 + tag.size() &&
                  m.compare(close + 16, tag.size(), tag) == 0 && m[close + 7] == ' ' &&
                  m[close + 10] == ':' && m[close + 13] == ':';
        if (!ok) {
            l.malformed.push_back(m);
            continue;
        }
        std::string pri = m.substr(1, close - 1);
        std::string text = m.substr(close + 16 + tag.size());
        // 14 is the user facility at level info (1 * 8 + 6), and 11 is the user facility at level
        // err (1 * 8 + 3). Any other priority counts as malformed.
        if (pri == "14") {
            l.out.push_back(text);
        } else if (pri == "11") {
            l.err.push_back(text);
        } else {
            l.malformed.push_back(m);
        }
    }
    return l;
}

struct ProbeRun {
    pid_t pid = -1;
    int status = -1;  // exit status, or 128 + signal
    std::string out, err;
    bool extra_fd_closed = false;  // an unrelated inherited descriptor reached EOF
};

// The device:inode pair of the open file, which is the form JOURNAL_STREAM uses to name a stream
// already connected to the journal.
std::string dev_ino(int fd) {
    struct stat st;
    ::fstat(fd, &st);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Bit flags for which of the probe's streams to present as already going to the journal.
enum Journal { None = 0, Out = 1, Err = 2 };

// The probe's command line and an environment without the test's own log
// settings, plus `extra`, ready for exec.
struct ProbeCommand {
    std::vector<std::string> args, env;
    std::vector<char*> argv, envp;
    ProbeCommand(std::vector<std::string> args_, std::vector<std::string> extra)
        : args(std::move(args_)) {
        // ROUTE_PROBE is the probe's path; it becomes argv[0] and the file to execute.
        args.insert(args.begin(), ROUTE_PROBE);
        // The char* arrays point into args and env, which are complete before any pointer is
        // taken, so no later growth moves those strings.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (char** e = environ; *e; ++e) {
            std::string_view v(*e);
            // Inherited journal and syslog settings are dropped, so the test's own surroundings
            // cannot decide where the probe's output goes; only `extra` sets them.
            if (v.starts_with("JOURNAL_STREAM=") || v.starts_with(kSyslogSocketEnv)) continue;
            env.emplace_back(v);
        }
        env.insert(env.end(), extra.begin(), extra.end());
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
};

// With `tty`, standard output is a terminal (a pseudo-terminal the test holds).
ProbeRun run_probe(std::vector<std::string> args, const std::string& socket, int journal = None,
                   bool tty = false) {
    int out[2], err[2], extra[2];
    // All pipes are close-on-exec, so no stray end reaches the child. The dup2 actions below give
    // it copies on 1, 2 and 5 that lack that flag.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(extra, O_CLOEXEC), 0);
    if (tty) {
        // The master is read like a pipe's read end, and the slave becomes stdout. The terminal's
        // output processing turns each "\n" into "\r\n", as the tty test expects.
        int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(master, 0);
        EXPECT_EQ(::grantpt(master), 0);
        EXPECT_EQ(::unlockpt(master), 0);
        int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(slave, 0);
        ::close(out[0]);
        ::close(out[1]);
        out[0] = master;
        out[1] = slave;
    }

    std::vector<std::string> env{std::string(kSyslogSocketEnv) + "=" + socket};
    // The variable names the very write end the probe receives as that stream, so its dev:ino
    // matches what the probe finds on 1 or 2.
    if (journal & Out) env.push_back("JOURNAL_STREAM=" + dev_ino(out[1]));
    if (journal & Err) env.push_back("JOURNAL_STREAM=" + dev_ino(err[1]));
    ProbeCommand cmd(std::move(args), std::move(env));

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_adddup2(&fa, extra[1], 5);  // inherited, unrelated to logging
    ProbeRun r;
    int rc = ::posix_spawn(&r.pid, cmd.argv[0], &fa, nullptr, cmd.argv.data(), cmd.envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    ::close(extra[1]);
    // The parent's write ends were closed just before this, so the read ends reach EOF only when
    // the probe, and whatever inherited the ends from it, has closed them.
    EXPECT_EQ(rc, 0);

    // Both copies end only when the relay has drained everything and ended.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open_fds = 2;
    while (open_fds > 0) {
        // A minute without any event is taken as a hang; the test records a failure and stops
        // reading.
        int n = ::poll(fds, 2, 60000);
        if (n == 0) {
            ADD_FAILURE() << "no end of output within a minute";
            break;
        }
        if (n < 0) continue;
        for (int i = 0; i < 2; ++i) {
            // A stream that has ended stays in the array with fd -1 and is skipped.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[65536];
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {  // EIO: a terminal's last holder left
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    for (auto& f : fds) {
        if (f.fd >= 0) ::close(f.fd);
    }
    int ws = 0;
    ::waitpid(r.pid, &ws, 0);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    pollfd e{extra[0], POLLIN, 0};
    char c;
    // The read end of descriptor 5 reaches EOF only once every holder of its write end has closed
    // it; up to 10 s are allowed for that.
    r.extra_fd_closed = ::poll(&e, 1, 10000) == 1 && ::read(extra[0], &c, 1) == 0;
    ::close(extra[0]);
    return r;
}

TEST(RouteStreams, AbortLosesNoLineOnTerminalOrLog) {
    TempDir tmp;
    LogListener log(tmp.path / "log.sock");
    ProbeRun r = run_probe({"abort"}, (tmp.path / "log.sock").string());
    // A SIGABRT gives 128 + SIGABRT. Each copy still holds every line, including "out partial",
    // which lacks a line break.
    EXPECT_EQ(r.status, 128 + SIGABRT) << r.err;
    EXPECT_EQ(r.out, "out 1 from printf\nout 2 from iostream\nout 3 from write\nout partial");
    EXPECT_EQ(r.err,
              "err 1 from fprintf\nerr 2 from cerr\n"
              "TARVEX: a fatal error occurred at f.cpp:1:2\n\nthe message\n\n"
              "a fatal error tried to unwind out of the native library\n");
    // The relay keeps nothing of the program's but its two streams.
    EXPECT_TRUE(r.extra_fd_closed);
    Logged l = parse(log.messages(), r.pid);
    EXPECT_TRUE(l.malformed.empty()) << l.malformed.front();
    EXPECT_EQ(l.out, (std::vector<std::string>{"out 1 from printf", "out 2 from iostream",
                                               "out 3 from write", "out partial"}));
    // The crash report's blank lines become empty entries, one per line break.
    EXPECT_EQ(l.err, (std::vector<std::string>{
                         "err 1 from fprintf", "err 2 from cerr",
                         "TARVEX: a fatal error occurred at f.cpp:1:2", "", "the message", "",
                         "a fatal error tried to unwind out of the native library"}));
}

TEST(RouteStreams, TerminalStdoutStaysLineBufferedSoAbortLosesNoLine) {
    TempDir tmp;
    LogListener log(tmp.path / "log.sock");
    ProbeRun r = run_probe({"stdio-abort"}, (tmp.path / "log.sock").string(), None, true);
    EXPECT_EQ(r.status, 128 + SIGABRT) << r.err;
    // Both printf lines are out before abort(), and the terminal adds a carriage return to each.
    EXPECT_EQ(r.out, "buffered line 1\r\nbuffered line 2\r\n");
    Logged l = parse(log.messages(), r.pid);
    EXPECT_EQ(l.out, (std::vector<std::string>{"buffered line 1", "buffered line 2"}));
}

TEST(RouteStreams, ManyLinesArriveWholeAndInOrderPerStream) {
    TempDir tmp;
    LogListener log(tmp.path / "log.sock");
    // 20000 lines on each stream check that neither the copies nor the log drop or reorder lines
    // under volume.
    const int n = 20000;
    ProbeRun r = run_probe({"many", std::to_string(n)}, (tmp.path / "log.sock").string());
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 500);
    std::string want_out, want_err;
    std::vector<std::string> lines_out, lines_err;
    for (int i = 0; i < n; ++i) {
        lines_out.push_back("stdout line " + std::to_string(i));
        lines_err.push_back("stderr line " + std::to_string(i));
        want_out += lines_out.back() + "\n";
        want_err += lines_err.back() + "\n";
    }
    EXPECT_EQ(r.out, want_out);
    EXPECT_EQ(r.err, want_err);
    Logged l = parse(log.messages(), r.pid);
    EXPECT_TRUE(l.malformed.empty());
    EXPECT_EQ(l.out.size(), lines_out.size());
    EXPECT_EQ(l.err.size(), lines_err.size());
    // EXPECT_TRUE keeps a failure from printing two 20000-line vectors; the size checks above show
    // how far apart they are.
    EXPECT_TRUE(l.out == lines_out);
    EXPECT_TRUE(l.err == lines_err);
}

TEST(RouteStreams, LongLineIsLoggedInPieces) {
    struct Case {
        std::size_t length;
        std::vector<std::size_t> pieces;
    } cases[] = {{20000, {8000, 8000, 4000}}, {16000, {8000, 8000}}, {8000, {8000}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        TempDir tmp;
        LogListener log(tmp.path / "log.sock");
        ProbeRun r =
            run_probe({"long", std::to_string(c.length)}, (tmp.path / "log.sock").string());
        ASSERT_EQ(r.status, 0) << r.err;
        // The extra byte is the line break that the probe writes.
        ASSERT_EQ(r.out.size(), c.length + 1);
        Logged l = parse(log.messages(), r.pid);
        std::vector<std::size_t> sizes;
        std::string joined;
        for (const auto& m : l.out) {
            sizes.push_back(m.size());
            joined += m;
        }
        EXPECT_EQ(sizes, c.pieces);
        EXPECT_EQ(joined + "\n", r.out);
    }
}

TEST(RouteStreams, StreamAlreadyInTheJournalIsLeftAlone) {
    struct Case {
        int journal;
        bool out_logged, err_logged;
    } cases[] = {{Err, true, false}, {Out, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.journal);
        TempDir tmp;
        LogListener log(tmp.path / "log.sock");
        ProbeRun r = run_probe({"many", "3"}, (tmp.path / "log.sock").string(), c.journal);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "stdout line 0\nstdout line 1\nstdout line 2\n");
        EXPECT_EQ(r.err, "stderr line 0\nstderr line 1\nstderr line 2\n");
        Logged l = parse(log.messages(), r.pid);
        EXPECT_EQ(l.out.size(), c.out_logged ? 3u : 0u);
        EXPECT_EQ(l.err.size(), c.err_logged ? 3u : 0u);
    }
}

TEST(RouteStreams, WithoutASystemLogTheStreamsStayAsTheyWere) {
    TempDir tmp;
    // No socket is bound at that path, so routing fails with ENOENT. The error line comes first on
    // stderr, and both streams carry on untouched.
    std::string missing = (tmp.path / "no-such.sock").string();
    ProbeRun r = run_probe({"many", "2"}, missing);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "stdout line 0\nstdout line 1\n");
    EXPECT_EQ(r.err, "route failed: cannot reach the system log at " + missing +
                         ": No such file or directory (os error 2)\n"
                         "stderr line 0\nstderr line 1\n");
}

// --- Where systemd's journal runs -------------------------------------------

constexpr const char* kJournalSocket = "/run/systemd/journal/stdout";

// One connection the journal accepted: the header the stream opened with, the
// process that connected, and its lines.
struct JournalStream {
    std::string data;  // everything received
    // The pid of the connecting process, as SO_PEERCRED reports it.
    pid_t peer = -1;
};

struct SandboxRun {
    std::string unavailable;  // why the namespace could not be made, if it could not
    // The errno taken from the child's setup message; EPERM or EACCES makes the journal tests
    // skip.
    int setup_errno = 0;
    ProbeRun probe;
    std::vector<JournalStream> journal;
    std::vector<std::string> syslog;  // datagrams that reached /dev/log
};

// Formats "what failed, errno N" into `buf` with async-signal-safe steps only.
std::size_t describe(char* buf, const char* what, int e) {
    // Digits are produced least significant first and copied out in reverse, and the do-while
    // yields "0" for errno 0. Example: "mknod /dev/null" with 13 gives "mknod /dev/null failed,
    // errno 13". The result has no terminating null; n is its length.
    std::size_t n = 0;
    for (const char* p = what; *p; ++p) buf[n++] = *p;
    char digits[12];
    int d = 0;
    do {
        digits[d++] = static_cast<char>('0' + e % 10);
        e /= 10;
    } while (e > 0);
    for (const char* p = " failed, errno "; *p; ++p) buf[n++] = *p;
    while (d > 0) buf[n++] = digits[--d];
    return n;
}

// Runs the probe in a mount namespace of its own, where /run and /dev are
// fresh in-memory file systems: /dev holds /dev/null and a syslog socket at
// /dev/log, and, with `journal`, a stream socket at the journal's fixed path
// stands in for the journal. The host's /run and /dev stay untouched. With
// `syslog_env`, WEBSHELL_SYSLOG_SOCKET names /dev/log.
SandboxRun run_in_sandbox(std::vector<std::string> args, bool journal, bool syslog_env) {
    SandboxRun run;
    std::vector<std::string> env;
    if (syslog_env) env.push_back(std::string(kSyslogSocketEnv) + "=/dev/log");
    ProbeCommand cmd(std::move(args), std::move(env));

    // The addresses are built before fork, so the child does no more than system calls.
    auto address = [](const char* path) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path, sizeof a.sun_path - 1);
        return a;
    };
    const sockaddr_un journal_addr = address(kJournalSocket);
    const sockaddr_un syslog_addr = address("/dev/log");

    int out[2], err[2], setup[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(setup, O_CLOEXEC), 0);
    // Made here, bound inside the namespace, read here.
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Both sockets are non-blocking, so the parent's accept and recv loops stop when nothing is
    // pending. As the same sockets the child binds, they receive whatever reaches the paths inside
    // the namespace.
    int dgram = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // A large receive buffer lets syslog datagrams queue while the parent serves other
    // descriptors.
    int big = 4 << 20;
    ::setsockopt(dgram, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);

    pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here: the test has threads.
        auto fail = [&](const char* what) {
            char buf[128];
            std::size_t n = describe(buf, what, errno);
            (void)!::write(setup[1], buf, n);
            // Exit status 127 ends the child before exec; the parent has already read the cause
            // from the setup pipe.
            _exit(127);
        };
        if (::unshare(CLONE_NEWNS) != 0) fail("unshare(CLONE_NEWNS)");
        // Marking every mount private first keeps the tmpfs mounts below from propagating to the
        // host.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            fail("making / private");
        }
        if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) fail("mounting /run");
        if (::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) fail("mounting /dev");
        // Character device 1,3 is /dev/null on Linux; the fresh /dev would otherwise have none.
        if (::mknod("/dev/null", S_IFCHR | 0666, ::makedev(1, 3)) != 0) fail("mknod /dev/null");
        if (::bind(dgram, reinterpret_cast<const sockaddr*>(&syslog_addr), sizeof syslog_addr) !=
            0) {
            fail("binding /dev/log");
        }
        if (journal) {
            if (::mkdir("/run/systemd", 0755) != 0 || ::mkdir("/run/systemd/journal", 0755) != 0) {
                fail("mkdir /run/systemd/journal");
            }
            if (::bind(listener, reinterpret_cast<const sockaddr*>(&journal_addr),
                       sizeof journal_addr) != 0 ||
                ::listen(listener, 16) != 0) {
                fail("listening on the journal socket");
            }
        }
        // dup2 gives 1 and 2 copies without close-on-exec, so they survive execve while the
        // original ends do not.
        if (::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0) fail("dup2");
        ::execve(cmd.argv[0], cmd.argv.data(), cmd.envp.data());
        // execve returns only on failure. On success, exec closes the close-on-exec setup pipe,
        // and the parent takes the bare EOF as success.
        fail("execve");
    }
    ::close(out[1]);
    ::close(err[1]);
    ::close(setup[1]);
    EXPECT_GT(pid, 0);
    char buf[65536];
    ssize_t got;
    // EOF with no bytes means the child reached exec, and any bytes are a setup failure message.
    // EINTR is retried.
    while ((got = ::read(setup[0], buf, sizeof buf)) < 0 && errno == EINTR) {
    }
    ::close(setup[0]);
    if (got > 0) {  // the namespace could not be made; the probe never ran
        run.unavailable.assign(buf, static_cast<std::size_t>(got));
        // The errno is the number after the last space: "unshare(CLONE_NEWNS) failed, errno 1"
        // gives " 1", which atoi reads as 1, EPERM.
        run.setup_errno = std::atoi(run.unavailable.substr(run.unavailable.rfind(' ')).c_str());
        ::waitpid(pid, nullptr, 0);
        for (int fd : {out[0], err[0], listener, dgram}) ::close(fd);
        return run;
    }
    run.probe.pid = pid;

    // Both copies and every journal stream end only when the relay has ended.
    std::vector<int> conns;
    auto accept_all = [&] {
        // Accepts each pending connection until EAGAIN. Each new stream gets its JournalStream at
        // the same index as its descriptor in conns.
        for (int c; (c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
            ucred cred{};
            socklen_t len = sizeof cred;
            ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len);
            run.journal.push_back({"", cred.pid});
            conns.push_back(c);
        }
    };
    auto drain_syslog = [&] {
        // recv empties the queue of datagrams and stops when none is left.
        for (ssize_t n; (n = ::recv(dgram, buf, sizeof buf, 0)) >= 0;) {
            run.syslog.emplace_back(buf, static_cast<std::size_t>(n));
        }
    };
    // One read of `fd` into `sink`; at its end (or an error) `fd` is closed and set to -1.
    auto read_into = [&](int& fd, std::string& sink) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r > 0) {
            sink.append(buf, static_cast<std::size_t>(r));
        } else if (r == 0 || errno != EINTR) {
            ::close(fd);
            fd = -1;
        }
    };
    int pipes[2] = {out[0], err[0]};
    std::string* sinks[2] = {&run.probe.out, &run.probe.err};
    for (;;) {
        std::vector<pollfd> fds;
        // The order is fixed: the two pipes, then the listener and the datagram socket, then each
        // connection from index 4, matching the revents checks below. Closed descriptors stay in
        // the list as -1, which poll ignores.
        for (int fd : pipes) fds.push_back({fd, POLLIN, 0});
        fds.push_back({listener, POLLIN, 0});
        fds.push_back({dgram, POLLIN, 0});
        for (int c : conns) fds.push_back({c, POLLIN, 0});
        // The loop runs while either copy or any accepted journal stream is open; the listener and
        // the datagram socket never keep it alive.
        bool open = pipes[0] >= 0 || pipes[1] >= 0;
        for (int c : conns) open = open || c >= 0;
        if (!open) break;
        int n = ::poll(fds.data(), fds.size(), 60000);
        if (n == 0) {
            ADD_FAILURE() << "no end of output within a minute";
            break;
        }
        if (n < 0) continue;
        accept_all();
        drain_syslog();
        for (int i = 0; i < 2; ++i) {
            if (pipes[i] >= 0 && fds[i].revents != 0) read_into(pipes[i], *sinks[i]);
        }
        // Connections accepted in this pass have no pollfd yet, hence the bound on fds.size();
        // they are polled in the next round.
        for (std::size_t i = 0; i < conns.size() && 4 + i < fds.size(); ++i) {
            if (conns[i] >= 0 && fds[4 + i].revents != 0) read_into(conns[i], run.journal[i].data);
        }
    }
    accept_all();  // a stream nobody wrote on is still a stream
    // Accepted sockets do not inherit O_NONBLOCK, so each read waits for data or the end of the
    // stream.
    for (std::size_t i = 0; i < conns.size(); ++i) {
        while (conns[i] >= 0) read_into(conns[i], run.journal[i].data);
    }
    drain_syslog();
    ::close(listener);
    ::close(dgram);
    int ws = 0;
    ::waitpid(pid, &ws, 0);
    run.probe.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    return run;
}

// Skips the test when the namespace was refused for lack of privilege (EPERM or EACCES); any other
// setup failure fails the test.
#define SKIP_WITHOUT_SANDBOX(run)                                                  \
    do {                                                                           \
        if (!(run).unavailable.empty()) {                                          \
            if ((run).setup_errno == EPERM || (run).setup_errno == EACCES) {       \
                GTEST_SKIP() << "needs a mount namespace of its own (root): "      \
                             << (run).unavailable;                                 \
            }                                                                      \
            FAIL() << "cannot set up the test's namespace: " << (run).unavailable; \
        }                                                                          \
    } while (0)

// The journal's lines by level, after checking each stream's header: the
// program's name, no unit, the level, level prefixes not parsed, no
// forwarding; and that the program itself, not its relay, connected.
struct JournalLines {
    std::vector<std::string> info, err;
};
JournalLines journal_lines(const SandboxRun& run) {
    JournalLines got;
    // One stream is expected for each level, one for stdout and one for stderr.
    EXPECT_EQ(run.journal.size(), 2u);
    for (const auto& s : run.journal) {
        EXPECT_EQ(s.peer, run.probe.pid);
        std::string_view d = s.data;
        std::vector<std::string>* lines = nullptr;
        // Priority 6 (info) in the header's third line marks stdout's stream, and 3 (err) marks
        // stderr's.
        if (d.starts_with("route_probe\n\n6\n0\n0\n0\n0\n")) {
            lines = &got.info;
        } else if (d.starts_with("route_probe\n\n3\n0\n0\n0\n0\n")) {
            lines = &got.err;
        } else {
            ADD_FAILURE() << "unexpected stream header: " << d.substr(0, 64);
            continue;
        }
        EXPECT_TRUE(lines->empty()) << "two streams at one level";
        // Both headers have the same length, so the info header's length strips either one.
        d.remove_prefix(std::string_view("route_probe\n\n6\n0\n0\n0\n0\n").size());
        // Every entry, the last one included, must end with a line break, even when the program's
        // final line had none, as "<4>last" shows in the prefix case.
        EXPECT_TRUE(d.empty() || d.ends_with('\n')) << "an entry without its line break";
        while (!d.empty()) {
            std::size_t nl = d.find('\n');
            lines->emplace_back(d.substr(0, nl));
            // An entry without a break, already reported above, is taken whole.
            d.remove_prefix(nl == std::string_view::npos ? d.size() : nl + 1);
        }
    }
    return got;
}

TEST(RouteStreamsJournal, EveryLineIsOneEntryOnceWholeAndInOrder) {
    using Lines = std::vector<std::string>;
    // In the prefix case "<3>" and "<6>" stay part of the text, since the header turns level
    // prefixes off, and a last line without a break still becomes an entry.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out_copy, err_copy;
        Lines info, err;
    } cases[] = {
        {{"abort"},
         128 + SIGABRT,
         "out 1 from printf\nout 2 from iostream\nout 3 from write\nout partial",
         "err 1 from fprintf\nerr 2 from cerr\n"
         "TARVEX: a fatal error occurred at f.cpp:1:2\n\nthe message\n\n"
         "a fatal error tried to unwind out of the native library\n",
         {"out 1 from printf", "out 2 from iostream", "out 3 from write", "out partial"},
         {"err 1 from fprintf", "err 2 from cerr", "TARVEX: a fatal error occurred at f.cpp:1:2",
          "", "the message", "", "a fatal error tried to unwind out of the native library"}},
        {{"prefix"},
         0,
         "<3>not a level on standard output\n",
         "<6>not a level either\n<4>last",
         {"<3>not a level on standard output"},
         {"<6>not a level either", "<4>last"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        // With the journal socket present and the syslog variable unset, the journal must be
        // chosen and /dev/log left empty.
        SandboxRun run = run_in_sandbox(c.args, true, false);
        SKIP_WITHOUT_SANDBOX(run);
        EXPECT_EQ(run.probe.status, c.status) << run.probe.err;
        EXPECT_EQ(run.probe.out, c.out_copy);
        EXPECT_EQ(run.probe.err, c.err_copy);
        JournalLines got = journal_lines(run);
        EXPECT_EQ(got.info, c.info);
        EXPECT_EQ(got.err, c.err);
        EXPECT_TRUE(run.syslog.empty()) << run.syslog.front();
    }
}

TEST(RouteStreamsJournal, LongLineIsLoggedInPieces) {
    SandboxRun run = run_in_sandbox({"long", "20000"}, true, false);
    SKIP_WITHOUT_SANDBOX(run);
    ASSERT_EQ(run.probe.status, 0) << run.probe.err;
    ASSERT_EQ(run.probe.out.size(), 20001u);
    JournalLines got = journal_lines(run);
    std::vector<std::size_t> sizes;
    std::string joined;
    for (const auto& l : got.info) {
        sizes.push_back(l.size());
        joined += l;
    }
    // The pieces have the same 8000-byte limit as through syslog.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{8000, 8000, 4000}));
    EXPECT_EQ(joined + "\n", run.probe.out);
    EXPECT_TRUE(got.err.empty());
}

TEST(RouteStreamsJournal, SyslogSocketWhereTheJournalIsNotTaken) {
    // The first case has no journal socket at all. The second has one, but WEBSHELL_SYSLOG_SOCKET
    // names /dev/log, and that must take precedence. Either way every line goes to /dev/log and no
    // journal stream is opened.
    struct Case {
        const char* name;
        bool journal, syslog_env;
    } cases[] = {
        {"no journal running", false, false},
        {"a syslog socket named for the process", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SandboxRun run = run_in_sandbox({"many", "3"}, c.journal, c.syslog_env);
        SKIP_WITHOUT_SANDBOX(run);
        ASSERT_EQ(run.probe.status, 0) << run.probe.err;
        EXPECT_EQ(run.probe.out, "stdout line 0\nstdout line 1\nstdout line 2\n");
        EXPECT_EQ(run.probe.err, "stderr line 0\nstderr line 1\nstderr line 2\n");
        EXPECT_TRUE(run.journal.empty());
        // parse checks the syslog format and pid exactly as in the LogListener runs.
        Logged l = parse(run.syslog, run.probe.pid);
        EXPECT_TRUE(l.malformed.empty()) << l.malformed.front();
        EXPECT_EQ(l.out,
                  (std::vector<std::string>{"stdout line 0", "stdout line 1", "stdout line 2"}));
        EXPECT_EQ(l.err,
                  (std::vector<std::string>{"stderr line 0", "stderr line 1", "stderr line 2"}));
    }
}

}  // namespace
}  // namespace webshell::log
