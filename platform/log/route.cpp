#include "platform/log/route.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include "platform/runtime/file_system.hpp"
#include "platform/runtime/os_error.hpp"

namespace webshell::log {

namespace {

using rt::last_os_error_text;
using rt::retry_eintr;

constexpr const char* kDefaultSocket = "/dev/log";
// Longest text sent as one message; longer lines go in pieces. Syslog daemons
// commonly accept 8 KiB.
constexpr std::size_t kMaxMessage = 8000;
// A system log that accepts nothing for this long is treated as congested:
// the line is dropped and later lines are offered without waiting until one
// is taken again, so the terminal copy keeps flowing.
constexpr int kSendTimeoutSeconds = 2;

struct Stream {
    Stream(int fd_, int priority_) : fd(fd_), priority(priority_) {}
    int fd;        // 1 or 2
    int priority;  // facility and level of its lines
    bool routed = false;
    rt::Fd pipe_r;
    rt::Fd pipe_w;
    rt::Fd journal;       // the journal's stream for its lines, or none: the syslog socket
    std::string pending;  // a line not yet ended
    bool split = false;   // pieces of the pending line were already sent
};

// True when `fd` is the journal stream named by JOURNAL_STREAM ("dev:inode").
bool is_journal_stream(int fd) {
    const char* env = std::getenv("JOURNAL_STREAM");
    if (!env) return false;
    unsigned long long dev = 0, ino = 0;
    char tail = 0;
    if (std::sscanf(env, "%llu:%llu%c", &dev, &ino, &tail) != 2) return false;
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    return static_cast<unsigned long long>(st.st_dev) == dev &&
           static_cast<unsigned long long>(st.st_ino) == ino;
}

// A closed standard descriptor would be taken by the next open, so that a
// pipe or the log socket could end up as "standard output". Hold it with
// /dev/null instead.
void occupy_if_closed(int fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) return;
    // Not close-on-exec: the open may land on `fd` itself, which then stays.
    rt::Fd null_fd(::open("/dev/null", O_RDWR));
    if (null_fd.get() == fd) {
        (void)null_fd.release();
    } else if (null_fd) {
        ::dup2(null_fd.get(), fd);
    }
}

const char* socket_override() {
    const char* over = std::getenv(kSyslogSocketEnv);
    return over && *over ? over : nullptr;
}

// Opens a journal stream for each stream, at its level, tagged `ident`. All or
// none: false (and nothing left open) where the journal is not running.
// The journal takes the process of the connecting side as the lines' sender,
// so this runs in the program itself, not in the relay.
bool open_journal_streams(const std::vector<Stream*>& streams, const char* ident) {
    for (auto* s : streams) {
        // level_prefix 0: a line that begins with "<3>" is logged as written.
        int fd = ::sd_journal_stream_fd(ident, LOG_PRI(s->priority), 0);
        if (fd < 0) {
            for (auto* t : streams) (void)t->journal.close();
            return false;
        }
        s->journal = rt::Fd(fd);
    }
    return true;
}

// Connects a datagram socket to the system log; none, with errno, on failure.
rt::Fd connect_log(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return {};
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    rt::Fd s(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s) return {};
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        const int e = errno;
        (void)s.close();
        errno = e;
        return {};
    }
    timeval tv{kSendTimeoutSeconds, 0};
    ::setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return s;
}

void append_decimal(std::string& out, unsigned long v, int width = 0, char fill = '0') {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0);
    for (int i = n; i < width; ++i) out += fill;
    while (n > 0) out += digits[--n];
}

// The relay: runs in its own process until every routed pipe has closed.
class Relay {
  public:
    Relay(std::string ident, pid_t pid, std::string path, rt::Fd sock)
        : ident_(std::move(ident)), pid_(pid), path_(std::move(path)), sock_(std::move(sock)) {}

    [[noreturn]] void run(std::vector<Stream*> streams) {
        std::vector<pollfd> fds;
        for (auto* s : streams) fds.push_back({s->pipe_r.get(), POLLIN, 0});
        // The streams' own descriptors still lead to where they went before.
        std::vector<int> dest;
        for (auto* s : streams) dest.push_back(s->fd);
        std::size_t open = streams.size();
        std::vector<char> buf(65536);
        while (open > 0) {
            if (retry_eintr([&] { return ::poll(fds.data(), fds.size(), -1); }) < 0) break;
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                const ssize_t n =
                    retry_eintr([&] { return ::read(fds[i].fd, buf.data(), buf.size()); });
                if (n > 0) {
                    const std::string_view data(buf.data(), static_cast<std::size_t>(n));
                    if (dest[i] >= 0 && !rt::write_all(dest[i], data)) {
                        dest[i] = -1;  // gone (a closed pipe or terminal); the log goes on
                    }
                    feed(*streams[i], data);
                } else if (n == 0 || errno != EAGAIN) {
                    // The last writer is gone: a line without its break is
                    // still a line.
                    if (!streams[i]->pending.empty()) {
                        send(*streams[i], streams[i]->pending);
                        streams[i]->pending.clear();
                    }
                    (void)streams[i]->pipe_r.close();
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
        _exit(0);
    }

    int socket() const { return sock_.get(); }
    // In the program, once the relay runs: its copy is the one that counts.
    void close_socket() { (void)sock_.close(); }

  private:
    void feed(Stream& s, std::string_view data) {
        while (!data.empty()) {
            std::size_t nl = data.find('\n');
            bool ended = nl != std::string_view::npos;
            s.pending.append(data.substr(0, ended ? nl : data.size()));
            data.remove_prefix(ended ? nl + 1 : data.size());
            std::string_view rest = s.pending;
            while (rest.size() > kMaxMessage || (!ended && rest.size() == kMaxMessage)) {
                send(s, rest.substr(0, kMaxMessage));
                rest.remove_prefix(kMaxMessage);
                s.split = true;
            }
            if (ended) {
                // A line that ends right after a piece adds no empty message.
                if (!rest.empty() || !s.split) send(s, rest);
                rest = {};
                s.split = false;
            }
            s.pending.erase(0, s.pending.size() - rest.size());
        }
    }

    // One line to the stream's sink: one entry of the journal, or one message
    // of the syslog socket.
    void send(Stream& s, std::string_view line) {
        if (s.journal) {
            msg_.assign(line);
            msg_ += '\n';
            if (rt::write_all(s.journal.get(), msg_)) return;
            // The journal has closed the stream; the syslog socket takes over.
            (void)s.journal.close();
        }
        send_syslog(s.priority, line);
    }

    // One message in the local syslog form: "<PRI>Mmm dd hh:mm:ss ident[pid]: text".
    void send_syslog(int priority, std::string_view line) {
        static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        std::time_t now = std::time(nullptr);
        std::tm tm{};
        ::localtime_r(&now, &tm);
        msg_.clear();
        msg_ += '<';
        append_decimal(msg_, static_cast<unsigned long>(priority));
        msg_ += '>';
        msg_ += kMonths[tm.tm_mon % 12];
        msg_ += ' ';
        append_decimal(msg_, static_cast<unsigned long>(tm.tm_mday), 2, ' ');
        msg_ += ' ';
        append_decimal(msg_, static_cast<unsigned long>(tm.tm_hour), 2);
        msg_ += ':';
        append_decimal(msg_, static_cast<unsigned long>(tm.tm_min), 2);
        msg_ += ':';
        append_decimal(msg_, static_cast<unsigned long>(tm.tm_sec), 2);
        msg_ += ' ';
        msg_ += ident_;
        msg_ += '[';
        append_decimal(msg_, static_cast<unsigned long>(pid_));
        msg_ += "]: ";
        msg_ += line;
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (!sock_) sock_ = connect_log(path_);
            if (!sock_) return;
            int flags = MSG_NOSIGNAL | (congested_ ? MSG_DONTWAIT : 0);
            const ssize_t n =
                retry_eintr([&] { return ::send(sock_.get(), msg_.data(), msg_.size(), flags); });
            if (n >= 0) {
                congested_ = false;
                return;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                congested_ = true;
                return;
            }
            // The log daemon restarted (or went away): connect afresh once.
            (void)sock_.close();
        }
    }

    std::string ident_;
    pid_t pid_;
    std::string path_;
    rt::Fd sock_;
    bool congested_ = false;
    std::string msg_;
};

// Closes every descriptor from 3 up that is not in `keep`.
void close_all_but(std::vector<int> keep) {
    std::sort(keep.begin(), keep.end());
    unsigned lo = 3;
    for (int k : keep) {
        if (k < 3) continue;
        if (static_cast<unsigned>(k) > lo) ::close_range(lo, static_cast<unsigned>(k) - 1, 0);
        lo = static_cast<unsigned>(k) + 1;
    }
    ::close_range(lo, ~0U, 0);
}

// In the relay: keep only what it needs, leave the terminal's session and its
// signals, then report readiness. The relay is a fork of a program that has
// started no thread yet (routing comes first), so it may allocate and use the
// descriptor owners as any program does. It never returns, so the owners it
// inherited never close: what it does not need is closed by number, here.
[[noreturn]] void become_relay(Relay& relay, std::vector<Stream*> streams, rt::Fd& ready_w) {
    std::vector<int> keep{relay.socket(), ready_w.get()};
    for (auto* s : streams) {
        keep.push_back(s->pipe_r.get());
        keep.push_back(s->journal.get());
    }
    close_all_but(keep);
    if (auto null_fd = rt::open_file("/dev/null", O_RDONLY)) ::dup2(null_fd->get(), 0);
    // The relay must outlive the program to drain it: it ends when the pipes
    // close, not on the signals a terminal or a closed reader sends.
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU}) {
        std::signal(sig, SIG_IGN);
    }
    if (::chdir("/") != 0) {
        // Staying in the current folder does no harm.
    }
    (void)rt::write_all(ready_w.get(), std::string_view("\1", 1));
    (void)ready_w.close();
    relay.run(std::move(streams));
}

}  // namespace

std::expected<void, std::string> route_std_streams_to_system_log() {
    for (int fd : {0, 1, 2}) occupy_if_closed(fd);

    Stream out(STDOUT_FILENO, LOG_USER | LOG_INFO);
    Stream err(STDERR_FILENO, LOG_USER | LOG_ERR);
    std::vector<Stream*> streams;
    for (Stream* s : {&out, &err}) {
        if (!is_journal_stream(s->fd)) {
            s->routed = true;
            streams.push_back(s);
        }
    }
    if (streams.empty()) return {};  // the journal has both already

    // The journal where it runs, the syslog socket otherwise. A socket named
    // for the process is used as it stands, and the journal is not tried.
    const char* ident = program_invocation_short_name;
    const char* over = socket_override();
    const std::string path = over ? over : kDefaultSocket;
    rt::Fd sock;
    if (over || !open_journal_streams(streams, ident)) {
        sock = connect_log(path);
        if (!sock) {
            return std::unexpected("cannot reach the system log at " + path + ": " +
                                   last_os_error_text());
        }
    }
    // On failure the owners close what was opened, once the text is made.
    auto fail = [](std::string what) -> std::expected<void, std::string> {
        return std::unexpected(what + ": " + last_os_error_text());
    };
    int p[2];
    for (auto* s : streams) {
        if (::pipe2(p, O_CLOEXEC) != 0) return fail("cannot create a pipe for the system log");
        s->pipe_r = rt::Fd(p[0]);
        s->pipe_w = rt::Fd(p[1]);
    }
    if (::pipe2(p, O_CLOEXEC) != 0) return fail("cannot create a pipe for the system log");
    rt::Fd ready_r(p[0]);
    rt::Fd ready_w(p[1]);

    // What stdio holds goes out the old way, before the streams change.
    std::fflush(stdout);
    std::fflush(stderr);
    bool stdout_was_tty = out.routed && ::isatty(STDOUT_FILENO) == 1;

    Relay relay(ident, ::getpid(), path, std::move(sock));
    pid_t first = ::fork();
    if (first < 0) return fail("cannot start the log relay");
    if (first == 0) {
        // An intermediate child, so that the relay is nobody's child here and
        // no wait() of the program ever meets it.
        ::setsid();
        pid_t relay_pid = ::fork();
        if (relay_pid == 0) become_relay(relay, streams, ready_w);
        _exit(relay_pid < 0 ? 1 : 0);
    }
    (void)ready_w.close();
    int status = 0;
    (void)retry_eintr([&] { return ::waitpid(first, &status, 0); });
    char ok = 0;
    const ssize_t n = retry_eintr([&] { return ::read(ready_r.get(), &ok, 1); });
    if (n != 1) {
        errno = ECHILD;
        return fail("the log relay did not start");
    }
    // The relay holds the sinks now.
    (void)ready_r.close();
    relay.close_socket();
    for (auto* s : streams) (void)s->journal.close();

    for (auto* s : streams) {
        if (::dup2(s->pipe_w.get(), s->fd) < 0) {
            // Cannot happen for valid descriptors; the stream stays as it was.
        }
        (void)s->pipe_w.close();
        (void)s->pipe_r.close();
    }
    if (stdout_was_tty) std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    return {};
}

}  // namespace webshell::log
