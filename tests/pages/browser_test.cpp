// The built-in pages outside the shell: served over loopback HTTP with their
// completed policies to Debian's Chromium, which has no page bridge.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/app/asset_serving.hpp"
#include "src/shell/assets.hpp"
#include "src/shell/config.hpp"

// Declared here so posix_spawn can hand the browser this process's environment unchanged.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Returns the first of two fixed paths that this process may execute; nullopt makes each test skip
// rather than fail.
std::optional<std::string> find_chromium() {
    for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (access(path, X_OK) == 0) return path;
    return std::nullopt;
}

// A loopback HTTP server: GET serves the built-in pages as the asset origin
// does; POST bodies are recorded by path.
class PageServer {
  public:
    // Listens on loopback only. Port 0 lets the kernel choose, so the retry loop below only waits
    // when a fixed port is asked for, and only while bind fails with EADDRINUSE, retrying every
    // 200ms.
    explicit PageServer(std::uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A fixed port may be held for a while by a test run of another checkout.
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        int bound;
        while ((bound = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr)) != 0 &&
               errno == EADDRINUSE && port != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(200ms);
        // On any bind or listen failure fd_ goes back to -1 and no thread starts, so ok() reports
        // false and the destructor has nothing to join or close.
        if (bound != 0 || listen(fd_, 16) != 0) {
            close(fd_);
            fd_ = -1;
            return;
        }
        socklen_t len = sizeof addr;
        // Reads back the bound port, which is the kernel's choice when 0 was asked for; tests
        // build their URLs from port().
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, once fd_ is listening, because serve() reads fd_ and stop_ from this
        // thread.
        thread_ = std::thread([this] { serve(); });
    }
    // serve() sees stop_ within its 100ms poll, but a request already being read may hold the join
    // for up to 2s per silent poll in read_request.
    ~PageServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    std::uint16_t port() const { return port_; }

    // The first body posted to `path` that starts with `prefix`. Other pages
    // on this machine may post to the same fixed port while it is ours.
    std::optional<std::string> wait_for_post(const std::string& path, std::chrono::seconds limit,
                                             const std::string& prefix = "") {
        std::unique_lock lock(mutex_);
        std::optional<std::string> found;
        // The predicate is rechecked on every notify. Posts are never removed, so a body posted
        // before this call also matches; on timeout found stays empty.
        posted_.wait_for(lock, limit, [&] {
            for (auto [it, end] = posts_.equal_range(path); it != end && !found; ++it)
                if (it->second.starts_with(prefix)) found = it->second;
            return found.has_value();
        });
        return found;
    }
    // Returns a copy taken under the lock, because the serving thread may append concurrently.
    std::vector<std::string> gets() {
        std::lock_guard lock(mutex_);
        return gets_;
    }

  private:
    // Handles one connection at a time on the server thread. The 100ms poll timeout exists so
    // stop_ is rechecked even with no clients.
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) handle(client);
        }
    }

    // Reads until the header block and the body announced by Content-Length have both arrived.
    // With the blank line at index 100 and "Content-Length: 7", it needs 111 bytes. The header
    // must match that exact spelling and case and lie before the blank line. On 2s of silence, EOF
    // or error it returns whatever it has.
    static std::string read_request(int client) {
        std::string data;
        char buf[4096];
        for (;;) {
            pollfd p{client, POLLIN, 0};
            if (poll(&p, 1, 2000) <= 0) return data;
            const ssize_t n = read(client, buf, sizeof buf);
            if (n <= 0) return data;
            data.append(buf, static_cast<std::size_t>(n));
            const auto end = data.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            std::size_t length = 0;
            const auto cl = data.find("Content-Length: ");
            if (cl != std::string::npos && cl < end) length = std::stoul(data.substr(cl + 16));
            if (data.size() >= end + 4 + length) return data;
        }
    }

    // Parses the method and path from the request line. When either space is missing, response
    // stays empty, so the client is closed without a reply. Any method other than POST is treated
    // as a GET.
    void handle(int client) {
        const std::string request = read_request(client);
        const auto space = request.find(' ');
        const auto space2 = request.find(' ', space + 1);
        std::string response;
        if (space != std::string::npos && space2 != std::string::npos) {
            const std::string method = request.substr(0, space);
            const std::string path = request.substr(space + 1, space2 - space - 1);
            if (method == "POST") {
                // The body is everything after the blank line, even beyond Content-Length.
                const auto body = request.substr(request.find("\r\n\r\n") + 4);
                {
                    std::lock_guard lock(mutex_);
                    posts_.emplace(path, body);
                }
                // Notified after the lock is released so waiters in wait_for_post can take it at
                // once.
                posted_.notify_all();
                response = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
            } else {
                {
                    std::lock_guard lock(mutex_);
                    gets_.push_back(path);
                }
                // Served as the platform serves the asset origin: fallbacks,
                // nonces and the completed policy.
                const auto served = webshell::app::serve_asset(
                    tarvex::shell::AssetContainer::built_in(),
                    tarvex::shell::configuration(tarvex::server::current()).app.security, path);
                const std::string text(served->body.begin(), served->body.end());
                response = "HTTP/1.1 200 OK\r\nContent-Type: " + served->content_type +
                           "\r\nContent-Security-Policy: " + served->csp.value_or("") +
                           "\r\nContent-Length: " + std::to_string(text.size()) +
                           "\r\nConnection: close\r\n\r\n" + text;
            }
        }
        // Loops because write may send only part of the response; any error abandons the rest.
        for (std::size_t sent = 0; sent < response.size();) {
            const ssize_t n = write(client, response.data() + sent, response.size() - sent);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        close(client);
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable posted_;
    std::multimap<std::string, std::string> posts_;
    std::vector<std::string> gets_;
};

// One headless Chromium with a fresh profile, in a process group of its own.
class Chromium {
  public:
    // The profile directory is fresh under /tmp on each launch. Caller flags follow the fixed
    // ones, and argv points into args, which outlives the spawn call.
    Chromium(const std::string& binary, std::vector<std::string> extra) {
        char tmpl[] = "/tmp/tarvex-chromium-XXXXXX";
        profile_ = mkdtemp(tmpl);
        std::vector<std::string> args = {binary,
                                         "--headless",
                                         "--no-sandbox",
                                         "--disable-gpu",
                                         "--no-first-run",
                                         "--disable-background-networking",
                                         "--disable-component-update",
                                         "--disable-sync",
                                         "--user-data-dir=" + profile_};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        // Standard output goes to a file beside the profile, not inside it, and standard error is
        // discarded.
        out_ = profile_ + ".out";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // With pgroup 0 the browser leads a new process group whose id is its pid, which is what
        // lets kill(-pid_) in the destructor reach its helper processes too.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        // posix_spawn returns an error number instead of setting errno; on failure pid_ is -1, so
        // started() is false and the destructor sends no signal.
        if (posix_spawn(&pid_, binary.c_str(), &actions, &attr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    // A browser not yet reaped by wait_output gets SIGTERM to its whole group, and waitpid blocks
    // until the main process ends. The files are removed either way.
    ~Chromium() {
        if (pid_ > 0 && !exited_) {
            kill(-pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        std::error_code ec;
        fs::remove_all(profile_, ec);
        fs::remove(out_, ec);
    }
    bool started() const { return pid_ > 0; }
    // Waits for the browser to end by itself; its standard output.
    std::optional<std::string> wait_output(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                std::ifstream in(out_);
                return std::string(std::istreambuf_iterator<char>(in), {});
            }
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }

  private:
    std::string profile_, out_;
    pid_t pid_ = -1;
    bool exited_ = false;
};

// Returns the whole opening tag around the first matching id attribute, from the preceding '<' to
// the next '>'. For <div id="x" hidden> that is the full tag. Returns empty when the id is absent.
std::string element(const std::string& dom, const std::string& id) {
    const auto at = dom.find("id=\"" + id + "\"");
    if (at == std::string::npos) return {};
    const auto start = dom.rfind('<', at);
    return dom.substr(start, dom.find('>', at) - start + 1);
}

// Returns only the text between the tag and the next '<', so text after a child element is not
// included.
std::string text_of(const std::string& dom, const std::string& id) {
    const auto tag = dom.find("id=\"" + id + "\"");
    if (tag == std::string::npos) return {};
    const auto start = dom.find('>', tag) + 1;
    return dom.substr(start, dom.find('<', start) - start);
}

TEST(LauncherInBrowser, ShowsNotInsideTheShellWithoutButtons) {
    const auto chromium = find_chromium();
    if (!chromium) GTEST_SKIP() << "Debian's chromium is not installed";
    // Port 0 avoids collisions, because nothing in this test depends on the page's origin.
    PageServer server(0);
    ASSERT_TRUE(server.ok());
    Chromium browser(*chromium,
                     {"--dump-dom", "http://127.0.0.1:" + std::to_string(server.port()) + "/"});
    ASSERT_TRUE(browser.started());
    const auto dom = browser.wait_output(60s);
    ASSERT_TRUE(dom.has_value()) << "chromium did not finish";

    // The inline script ran under the served policy (its hash admitted it)...
    EXPECT_EQ(text_of(*dom, "offline-text"), "not inside the TARVEX shell");
    // ...showed the refusal, and hid the spinner and both buttons.
    EXPECT_NE(element(*dom, "connecting").find("hidden"), std::string::npos)
        << element(*dom, "connecting");
    EXPECT_EQ(element(*dom, "offline").find("hidden"), std::string::npos)
        << element(*dom, "offline");
    // Checks that the opening tag of the first element with class "actions" carries hidden, so
    // both buttons are hidden with it.
    const auto actions = dom->find("class=\"actions\"");
    ASSERT_NE(actions, std::string::npos);
    EXPECT_NE(dom->substr(actions, dom->find('>', actions) - actions).find("hidden"),
              std::string::npos);
    EXPECT_EQ(text_of(*dom, "connecting-text"), "Connecting to its server…");
}

TEST(ProbeInBrowser, ReportsToTheLoopbackHarnessWithoutNativeSteps) {
    const auto chromium = find_chromium();
    if (!chromium) GTEST_SKIP() << "Debian's chromium is not installed";
    // The port is fixed because the report's expected origin below names it literally.
    PageServer server(8899);
    ASSERT_TRUE(server.ok()) << "port 8899 is taken";
    // This browser does not exit by itself; the destructor ends it after the posts arrive.
    Chromium browser(*chromium, {"--remote-debugging-port=0", "http://127.0.0.1:8899/probe.html"});
    ASSERT_TRUE(browser.started());

    EXPECT_EQ(server.wait_for_post("/beacon", 60s), std::optional<std::string>("started"));
    // The prefix filter skips reports posted by other pages to the same port.
    const auto report =
        server.wait_for_post("/report", 60s, "{\"origin\":\"http://127.0.0.1:8899\"");
    ASSERT_TRUE(report.has_value()) << "no report";
    const std::string& r = *report;
    EXPECT_TRUE(r.starts_with("{\"origin\":\"http://127.0.0.1:8899\",\"isSecureContext\":true,"))
        << r;
    EXPECT_NE(r.find("\"native.bindings_present\":false"), std::string::npos) << r;
    EXPECT_EQ(r.find("\"native.capabilities\""), std::string::npos) << r;
    EXPECT_EQ(r.find("\"native.error\""), std::string::npos) << r;
    EXPECT_EQ(r.find("__timed_out"), std::string::npos) << r;
    // The required keys this engine offers: the verdict rests on the nine base keys.
    EXPECT_NE(r.find("\"indexedDB.version_upgrade\":true"), std::string::npos) << r;
    EXPECT_NE(r.find("\"crypto.subtle.AES_GCM_roundtrip\":true"), std::string::npos) << r;
    // An empty missing list is required, as well as the verdict, and both must close the report.
    EXPECT_TRUE(r.ends_with(",\"__required_missing\":[],\"__verdict\":\"VIABLE\"}")) << r;
    // The service worker script is a path the container lacks: registration fails.
    EXPECT_NE(r.find("\"serviceWorker.register\":false"), std::string::npos) << r;
}

}  // namespace
