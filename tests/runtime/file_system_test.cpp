#include "platform/runtime/file_system.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/runtime/os_error.hpp"

namespace webshell::rt {
namespace {

namespace fs = std::filesystem;

struct TempDir {
    TempDir() {
        std::string templ = (fs::temp_directory_path() / "fs-layer-XXXXXX").native();
        if (!::mkdtemp(templ.data())) std::abort();
        path = templ;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

// Answers the first `interrupts` calls of each kind with EINTR, then calls the
// system; counts every call.
class InterruptingCalls : public FileCalls {
  public:
    int interrupts = 3;
    std::map<std::string, int> seen;

    int openat(int d, const char* p, int f, mode_t m) override {
        return pass("open", [&] { return system_file_calls().openat(d, p, f, m); });
    }
    ssize_t write(int fd, const void* b, std::size_t n) override {
        return pass("write", [&] { return system_file_calls().write(fd, b, n); });
    }
    int sync_data(int fd) override {
        return pass("sync_data", [&] { return system_file_calls().sync_data(fd); });
    }
    int sync_all(int fd) override {
        return pass("sync_all", [&] { return system_file_calls().sync_all(fd); });
    }
    int rename(const char* a, const char* b) override {
        return pass("rename", [&] { return system_file_calls().rename(a, b); });
    }
    int mkdir(const char* p, mode_t m) override {
        return pass("mkdir", [&] { return system_file_calls().mkdir(p, m); });
    }
    int close(int fd) override {
        ++seen["close"];
        system_file_calls().close(fd);  // released either way, as on Linux
        errno = EINTR;
        return -1;
    }

  private:
    template <class F>
    auto pass(const char* what, F call) -> decltype(call()) {
        if (++seen[what] <= interrupts) {
            errno = EINTR;
            return -1;
        }
        return call();
    }
};

TEST(FileLayer, EveryCallButMkdirAndCloseIsRepeatedAfterAnInterrupt) {
    TempDir t;
    const std::string a = (t.path / "a").native(), b = (t.path / "b").native();
    InterruptingCalls calls;
    {
        ScopedFileCalls installed(calls);
        auto file = open_file(a, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_TRUE(file);
        ASSERT_TRUE(write_all(*file, std::string_view("hello")));
        ASSERT_TRUE(sync_fd(*file));
        ASSERT_TRUE(sync_fd(*file, Flush::All));
        EXPECT_TRUE(file->close()) << "an interrupted close has released the descriptor";
        EXPECT_FALSE(*file);
        ASSERT_TRUE(rename_file(a, b));
        ASSERT_TRUE(sync_dir(t.path.native()));
        auto made = make_dir((t.path / "d").native(), 0700);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().code, EINTR);
    }
    EXPECT_EQ(calls.seen["open"], 3 + 2);  // the file, then the directory
    EXPECT_EQ(calls.seen["write"], 3 + 1);
    EXPECT_EQ(calls.seen["sync_data"], 3 + 1);
    EXPECT_EQ(calls.seen["sync_all"], 3 + 1 + 1);
    EXPECT_EQ(calls.seen["rename"], 3 + 1);
    EXPECT_EQ(calls.seen["mkdir"], 1);
    EXPECT_EQ(calls.seen["close"], 2);
    std::ifstream in(b);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello");
}

TEST(FileLayer, DescriptorsAreCloseOnExecAndOwnedOnce) {
    TempDir t;
    auto file = open_file((t.path / "f").native(), O_WRONLY | O_CREAT, 0600);
    ASSERT_TRUE(file);
    EXPECT_TRUE(::fcntl(file->get(), F_GETFD) & FD_CLOEXEC);
    const int fd = file->get();
    Fd moved = std::move(*file);
    EXPECT_FALSE(*file);
    EXPECT_EQ(moved.get(), fd);
    EXPECT_EQ(moved.path(), (t.path / "f").native());
    ASSERT_TRUE(moved.close());
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "closed";
    EXPECT_TRUE(moved.close()) << "a second close does nothing";
}

// A walk's stream closes its descriptor however the walk ends, a throw
// included; a path that is no directory is refused with its error.
TEST(FileLayer, DirectoryStreamsCloseOnEveryPath) {
    TempDir t;
    std::ofstream(t.path / "f") << "x";
    int fd = -1;
    try {
        auto dir = open_dir(t.path.native());
        ASSERT_TRUE(dir);
        fd = dir->fd();
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
        DirStream moved = std::move(*dir);
        EXPECT_FALSE(*dir);
        EXPECT_EQ(moved.fd(), fd);
        throw std::runtime_error("the walk failed");
    } catch (const std::runtime_error&) {
    }
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "closed when the walk threw";

    const struct {
        fs::path path;
        int code;
    } refused[] = {{t.path / "none", ENOENT}, {t.path / "f", ENOTDIR}};
    for (const auto& c : refused) {
        auto dir = open_dir(c.path.native());
        ASSERT_FALSE(dir) << c.path;
        EXPECT_EQ(dir.error().code, c.code) << c.path;
        EXPECT_EQ(dir.error().path, c.path.native());
    }
}

TEST(FileLayer, ErrorsCarryTheNumberAndThePath) {
    TempDir t;
    const std::string missing = (t.path / "none" / "f").native();
    auto opened = open_file(missing, O_RDONLY);
    struct Case {
        const char* what;
        std::expected<void, FsError> result;
        int code;
        std::string path;
    } cases[] = {
        {"open", opened ? std::expected<void, FsError>() : std::unexpected(opened.error()), ENOENT,
         missing},
        {"rename", rename_file(missing, (t.path / "g").native()), ENOENT, missing},
        {"unlink", unlink_file(missing), ENOENT, missing},
        {"sync_dir", sync_dir((t.path / "none").native()), ENOENT, (t.path / "none").native()},
        {"mkdir", make_dir(t.path.native(), 0700), EEXIST, t.path.native()},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.result) << c.what;
        EXPECT_EQ(c.result.error().code, c.code) << c.what;
        EXPECT_EQ(c.result.error().path, c.path) << c.what;
        EXPECT_EQ(c.result.error().text_with_path(), c.path + ": " + os_error_text(c.code))
            << c.what;
    }
    EXPECT_EQ(FsError(0, "failed to write whole buffer").text(), "failed to write whole buffer");
}

// A table whose writes take nothing: the write loop must end, not spin.
TEST(FileLayer, AWriteThatTakesNoBytesEndsWithItsOwnText) {
    struct Stuck : FileCalls {
        ssize_t write(int, const void*, std::size_t) override { return 0; }
    } stuck;
    TempDir t;
    auto file = open_file((t.path / "f").native(), O_WRONLY | O_CREAT, 0600);
    ASSERT_TRUE(file);
    ScopedFileCalls installed(stuck);
    auto written = write_all(*file, std::string_view("x"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(), "failed to write whole buffer");
    EXPECT_TRUE(write_all(*file, std::string_view())) << "nothing to write, no write made";
}

struct Pipe {
    Pipe() {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
        read_end = Fd(p[0]);
        write_end = Fd(p[1]);
    }
    Fd read_end, write_end;
};

// Replaces the action of `sig` for its lifetime.
struct ScopedSignal {
    ScopedSignal(int sig, void (*handler)(int)) : sig(sig) {
        struct sigaction action {};
        action.sa_handler = handler;
        action.sa_flags = 0;  // no SA_RESTART: a blocked write returns early
        sigemptyset(&action.sa_mask);
        ::sigaction(sig, &action, &previous);
    }
    ~ScopedSignal() { ::sigaction(sig, &previous, nullptr); }
    int sig;
    struct sigaction previous {};
};

std::atomic<int> g_interrupts{0};
void count_interrupt(int) {
    g_interrupts.fetch_add(1);
}

// Waits until thread `tid` sleeps inside write(2); false once it has ended.
bool wait_blocked_in_write(pid_t tid) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    const std::string write_call = std::to_string(SYS_write) + " ";
    for (;;) {
        std::ifstream in(path);
        std::string line;
        if (!std::getline(in, line)) return false;
        if (line.starts_with(write_call)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A write to a full pipe that a signal cuts short after it took some bytes,
// then one a signal interrupts before it took any: every byte still arrives,
// in order.
TEST(BorrowedWrite, ResumesAfterAShortWriteAndAnInterrupt) {
    Pipe pipe;
    const int capacity = ::fcntl(pipe.write_end.get(), F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    std::string data(static_cast<std::size_t>(capacity) * 3, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i * 7 % 26);

    ScopedSignal interrupts(SIGUSR1, count_interrupt);
    g_interrupts = 0;
    std::atomic<pid_t> writer_tid{0};
    pthread_t writer_thread{};
    std::expected<void, FsError> written;
    std::thread writer([&] {
        writer_thread = ::pthread_self();
        writer_tid = ::gettid();
        written = write_all(pipe.write_end.get(), data);
        (void)pipe.write_end.close();  // the reader sees the end, however it went
    });
    while (writer_tid == 0) std::this_thread::yield();

    // Asleep in a write, so the pipe is full: the first write has taken
    // `capacity` bytes of more, and its signal cuts it short.
    const bool first_blocked = wait_blocked_in_write(writer_tid);
    if (first_blocked) {
        ::pthread_kill(writer_thread, SIGUSR1);
        while (g_interrupts < 1) std::this_thread::yield();
    }
    // The next write meets the full pipe and takes nothing before its signal.
    const bool second_blocked = first_blocked && wait_blocked_in_write(writer_tid);
    if (second_blocked) {
        ::pthread_kill(writer_thread, SIGUSR1);
        while (g_interrupts < 2) std::this_thread::yield();
    }

    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipe.read_end.get(), buf, sizeof buf)) > 0)
        got.append(buf, static_cast<std::size_t>(n));
    writer.join();
    EXPECT_TRUE(first_blocked && second_blocked) << "the write ended early";
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
}

// The borrowed form calls the system itself: a test's table neither sees it
// nor fails it (a fatal report must reach standard error whatever is
// installed), and a failure carries the system's error number.
TEST(BorrowedWrite, GoesPastTheInstalledTableAndReportsTheErrorNumber) {
    Pipe pipe;
    InterruptingCalls calls;
    calls.interrupts = 0;
    ScopedFileCalls installed(calls);
    ASSERT_TRUE(write_all(pipe.write_end.get(), std::string_view("abc")));
    char buf[3];
    ASSERT_EQ(::read(pipe.read_end.get(), buf, sizeof buf), 3);
    EXPECT_EQ(std::string_view(buf, 3), "abc");
    EXPECT_EQ(calls.seen.count("write"), 0u);

    (void)pipe.read_end.close();
    ScopedSignal quiet(SIGPIPE, SIG_IGN);
    auto failed = write_all(pipe.write_end.get(), std::string_view("abc"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, EPIPE);
    EXPECT_EQ(failed.error().path, "");
    EXPECT_EQ(calls.seen.count("write"), 0u);
}

}  // namespace
}  // namespace webshell::rt
