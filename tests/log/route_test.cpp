#include "platform/log/route.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace webshell::log {
namespace {

namespace fs = std::filesystem;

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
        if (reader_.joinable()) messages();
        ::close(fd_);
    }
    // Everything received, once the senders are done.
    std::vector<std::string> messages() {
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
    const std::string tag = " route_probe[" + std::to_string(pid) + "]: ";
    for (const auto& m : messages) {
        std::size_t close = m.find('>');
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

std::string dev_ino(int fd) {
    struct stat st;
    ::fstat(fd, &st);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

enum Journal { kNone = 0, kOut = 1, kErr = 2 };

// With `tty`, standard output is a terminal (a pseudo-terminal the test holds).
ProbeRun run_probe(std::vector<std::string> args, const std::string& socket, int journal = kNone,
                   bool tty = false) {
    args.insert(args.begin(), ROUTE_PROBE);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2], err[2], extra[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(extra, O_CLOEXEC), 0);
    if (tty) {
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

    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        std::string_view v(*e);
        if (v.starts_with("JOURNAL_STREAM=") || v.starts_with(kSyslogSocketEnv)) continue;
        env_text.emplace_back(v);
    }
    env_text.push_back(std::string(kSyslogSocketEnv) + "=" + socket);
    if (journal & kOut) env_text.push_back("JOURNAL_STREAM=" + dev_ino(out[1]));
    if (journal & kErr) env_text.push_back("JOURNAL_STREAM=" + dev_ino(err[1]));
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_adddup2(&fa, extra[1], 5);  // inherited, unrelated to logging
    ProbeRun r;
    int rc = ::posix_spawn(&r.pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    ::close(extra[1]);
    EXPECT_EQ(rc, 0);

    // Both copies end only when the relay has drained everything and ended.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open_fds = 2;
    while (open_fds > 0) {
        int n = ::poll(fds, 2, 60000);
        if (n == 0) {
            ADD_FAILURE() << "no end of output within a minute";
            break;
        }
        if (n < 0) continue;
        for (int i = 0; i < 2; ++i) {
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
    r.extra_fd_closed = ::poll(&e, 1, 10000) == 1 && ::read(extra[0], &c, 1) == 0;
    ::close(extra[0]);
    return r;
}

TEST(RouteStreams, AbortLosesNoLineOnTerminalOrLog) {
    TempDir tmp;
    LogListener log(tmp.path / "log.sock");
    ProbeRun r = run_probe({"abort"}, (tmp.path / "log.sock").string());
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
    EXPECT_EQ(l.err, (std::vector<std::string>{
                         "err 1 from fprintf", "err 2 from cerr",
                         "TARVEX: a fatal error occurred at f.cpp:1:2", "", "the message", "",
                         "a fatal error tried to unwind out of the native library"}));
}

TEST(RouteStreams, TerminalStdoutStaysLineBufferedSoAbortLosesNoLine) {
    TempDir tmp;
    LogListener log(tmp.path / "log.sock");
    ProbeRun r = run_probe({"stdio-abort"}, (tmp.path / "log.sock").string(), kNone, true);
    EXPECT_EQ(r.status, 128 + SIGABRT) << r.err;
    EXPECT_EQ(r.out, "buffered line 1\r\nbuffered line 2\r\n");
    Logged l = parse(log.messages(), r.pid);
    EXPECT_EQ(l.out, (std::vector<std::string>{"buffered line 1", "buffered line 2"}));
}

TEST(RouteStreams, ManyLinesArriveWholeAndInOrderPerStream) {
    TempDir tmp;
    LogListener log(tmp.path / "log.sock");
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
    } cases[] = {{kErr, true, false}, {kOut, false, true}};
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
    std::string missing = (tmp.path / "no-such.sock").string();
    ProbeRun r = run_probe({"many", "2"}, missing);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "stdout line 0\nstdout line 1\n");
    EXPECT_EQ(r.err, "route failed: cannot reach the system log at " + missing +
                         ": No such file or directory (os error 2)\n"
                         "stderr line 0\nstderr line 1\n");
}

}  // namespace
}  // namespace webshell::log
