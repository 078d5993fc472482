// The real shell end to end: tarvex-desktop under the test display, its
// launcher handing over to a TARVEX test server on 127.0.0.1, and a hosted
// page that calls the shell through the page bridge and reports every answer
// to the test server.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "src/shell/context.hpp"
#include "src/shell/window_icon.hpp"
#include "tests/e2e/shell_process.hpp"
#include "tests/harness/harness.hpp"
#include "tests/harness/x11_windows.hpp"

using namespace webshell::test;
using namespace tarvex::e2e;
namespace fs = std::filesystem;

namespace {

constexpr const char* kIdentifier = "org.korvelstrand.tarvex";

#if defined(__SANITIZE_ADDRESS__)
constexpr auto kReportTimeout = 180s;
#else
constexpr auto kReportTimeout = 90s;
#endif

// A hosted page whose script runs `body` (it may await `call(cmd, args)`,
// which records "<cmd> ok <JSON answer>" or "<cmd> err <error>") and then
// posts the recorded lines, its history length and its address to /report.
std::string hosted_page(const std::string& body) {
    return R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>hosted</title></head>
<body><p id="t">hosted page</p><script>
const lines = [];
function note(s) { lines.push(s); }
async function call(cmd, args) {
  try {
    const v = await window.__webshell__.invoke(cmd, args);
    lines.push(cmd + ' ok ' + JSON.stringify(v));
    return v;
  } catch (e) {
    lines.push(cmd + ' err ' + (typeof e === 'string' ? e : 'non-string ' + String(e)));
  }
}
function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }
(async () => {
  try {
)HTML" + body +
           R"HTML(
  } catch (e) { lines.push('exception ' + e); }
  lines.push('history ' + history.length);
  lines.push('href ' + location.href);
  // A navigation the shell refuses fails the page's own requests until it is
  // refused; a bridge call is answered once that is over, so the report
  // waits for one.
  try {
    await window.__webshell__.invoke('native_capabilities');
  } catch (e) { lines.push('before the report ' + e); }
  await fetch('/report', { method: 'POST', body: lines.join('\n') });
})();
</script></body></html>)HTML";
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The lines of the shell's own log entries on standard error.
std::vector<std::string> log_entries(const std::string& err) {
    std::vector<std::string> out;
    for (auto& line : split_lines(err))
        if (line.starts_with("TARVEX: ")) out.push_back(line);
    return out;
}

// The body of the first POST to /report, waiting while the shell runs.
std::optional<std::string> wait_report(const HttpServer& server, ShellProcess& shell,
                                       std::size_t nth = 0) {
    const auto end = std::chrono::steady_clock::now() + kReportTimeout;
    while (std::chrono::steady_clock::now() < end) {
        std::size_t seen = 0;
        for (const auto& r : server.requests())
            if (r.method == "POST" && r.target == "/report" && seen++ == nth) return r.body;
        if (!shell.running()) return std::nullopt;
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

// A private home and session bus, a test server serving "/manifest.json",
// and the shell's environment.
struct E2e : ::testing::Test {
    TempHome home;
    HttpServer server;
    E2e() { server.route("/manifest.json", {200, "application/json", "{}", {}}); }
    fs::path queue_dir() const { return home.data_home() / kIdentifier / "offline-queue"; }
    std::map<std::string, std::optional<std::string>> env(const std::string& url) const {
        return {{"TARVEX_URL", url}};
    }
    void dump(ShellProcess& shell) {
        std::cerr << "--- shell stdout:\n" << shell.out() << "--- shell stderr:\n" << shell.err();
    }
    // Serves `body` as the hosted app's page and runs the shell on it until the
    // page reports; the shell must still be running then. Its output is
    // dumped when no report came.
    std::optional<std::string> run_hosted(const std::string& body) {
        server.route("/app/", {200, "text/html; charset=utf-8", hosted_page(body), {}});
        ShellProcess shell(home.path(), env(server.url("/app/")));
        auto report = wait_report(server, shell);
        if (!report) dump(shell);
        EXPECT_TRUE(shell.running());
        shell.kill();
        return report;
    }
};

TEST_F(E2e, MainRoadCommandsAnswerThroughThePageBridge) {
    server.route("/app/", {200,
                           "text/html; charset=utf-8",
                           hosted_page(R"JS(
      await call('queue_put', { key: 'k1', kind: 'action', payload: [1, 2, 3] });
      await call('queue_list', {});
      await call('queue_get', { key: 'k1' });
      await call('queue_get', { key: 'missing' });
      await call('queue_stats');
      await call('queue_location');
      await call('native_capabilities');
      await call('app_lock_status');
      await call('server_url');
      await call('report_probe', { result: '{"__verdict":"VIABLE"}' });
      await call('queue_put', { key: 'k2', kind: 'photo', payload: [0, 255] });
      await call('queue_list', { kind: 'photo' });
      await call('queue_remove', { key: 'k1' });
      await call('queue_list');
      await call('queue_stats');
    )JS"),
                           {}});
    ShellProcess shell(home.path(), env(server.url("/app/")));
    auto report = wait_report(server, shell);
    ASSERT_TRUE(report) << (dump(shell), "no report");
    EXPECT_TRUE(shell.running()) << "report_probe from the hosted page must not end the shell";
    shell.kill();
    auto lines = split_lines(*report);
    ASSERT_EQ(lines.size(), 17u) << *report;
    EXPECT_EQ(lines[0], "queue_put ok null");
    EXPECT_EQ(lines[1], R"(queue_list ok [{"key":"k1","kind":"action","payload":[1,2,3]}])");
    EXPECT_EQ(lines[2], R"(queue_get ok {"key":"k1","kind":"action","payload":[1,2,3]})");
    EXPECT_EQ(lines[3], "queue_get ok null");
    EXPECT_TRUE(std::regex_match(
        lines[4], std::regex(R"(queue_stats ok \{"entries":1,"bytes_used":[1-9][0-9]*\})")))
        << lines[4];
    EXPECT_EQ(lines[5], "queue_location ok \"" + queue_dir().string() + "\"");
    // A private session bus runs, so the notification module starts; the
    // barcode scanner and biometric modules do not start on Linux.
    EXPECT_EQ(lines[6],
              R"(native_capabilities ok {"platform":"linux","durable_queue":true,"queue_get":true,)"
              R"("queue_stats":true,"file_picker":false,"notifications":true,"save_file":true,)"
              R"("barcode_scanner":false,"biometric":false,"app_lock":true})");
    EXPECT_TRUE(std::regex_match(
        lines[7],
        std::regex(
            R"(app_lock_status ok \{"available":(true|false),"method":"[^"]+","reason":(null|"[^"]*")\})")))
        << lines[7];
    EXPECT_TRUE(lines[8].starts_with("server_url err command server_url is not allowed here"))
        << lines[8];
    EXPECT_TRUE(lines[9].starts_with("report_probe err command report_probe is not allowed here"))
        << lines[9];
    EXPECT_EQ(lines[10], "queue_put ok null");
    EXPECT_EQ(lines[11], R"(queue_list ok [{"key":"k2","kind":"photo","payload":[0,255]}])");
    EXPECT_EQ(lines[12], "queue_remove ok null");
    EXPECT_EQ(lines[13], R"(queue_list ok [{"key":"k2","kind":"photo","payload":[0,255]}])");
    const auto size = fs::file_size(queue_dir() / "k2.entry");
    EXPECT_EQ(lines[14],
              R"(queue_stats ok {"entries":1,"bytes_used":)" + std::to_string(size) + "}");
    // The launcher replaced itself: the hosted page is the only history entry.
    EXPECT_EQ(lines[15], "history 1");
    EXPECT_EQ(lines[16], "href " + server.url("/app/"));
    // The launcher fetched the manifest at the root of the server's origin.
    bool manifest = false;
    for (const auto& r : server.requests()) manifest |= r.target == "/manifest.json";
    EXPECT_TRUE(manifest);
    EXPECT_EQ(log_entries(shell.err()),
              (std::vector<std::string>{
                  "TARVEX: the barcode-scanner plugin did not start and is turned off: the "
                  "module \"barcode-scanner\" did not start: scanning barcodes with the camera "
                  "is not available on the Linux desktop build",
                  "TARVEX: the biometric plugin did not start and is turned off: the module "
                  "\"biometric\" did not start: the Linux desktop build has no biometric prompt "
                  "(fingerprint or face) to show"}))
        << shell.err();
}

TEST_F(E2e, EntriesStoredBeforeARestartAreListedAfterIt) {
    server.route("/app/", {200,
                           "text/html; charset=utf-8",
                           hosted_page(R"JS(
      if (location.search === '?run=1') {
        await call('queue_put', { key: 'before-b', kind: 'action', payload: [9] });
        await call('queue_put', { key: 'before-a', kind: 'photo', payload: [1, 2] });
      }
      await call('queue_list');
    )JS"),
                           {}});
    {
        ShellProcess first(home.path(), env(server.url("/app/?run=1")));
        auto report = wait_report(server, first);
        ASSERT_TRUE(report) << (dump(first), "no report from the first run");
        EXPECT_EQ(split_lines(*report)[2],
                  R"(queue_list ok [{"key":"before-a","kind":"photo","payload":[1,2]},)"
                  R"({"key":"before-b","kind":"action","payload":[9]}])");
        first.kill();  // no orderly shutdown: what was answered is on disk
    }
    ShellProcess second(home.path(), env(server.url("/app/?run=2")));
    auto report = wait_report(server, second, 1);
    ASSERT_TRUE(report) << (dump(second), "no report from the second run");
    auto lines = split_lines(*report);
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0], R"(queue_list ok [{"key":"before-a","kind":"photo","payload":[1,2]},)"
                        R"({"key":"before-b","kind":"action","payload":[9]}])");
}

TEST_F(E2e, BadInputGetsItsErrorAndWritesNothing) {
    server.route("/app/", {200,
                           "text/html; charset=utf-8",
                           hosted_page(R"JS(
      await call('queue_put', { kind: 'action', payload: [1] });
      await call('queue_put', { key: 'a', payload: [1] });
      await call('queue_put', { key: 'a', kind: 'action' });
      await call('queue_put', { key: 'a', kind: 'action', payload: [256] });
      await call('queue_put', { key: 'a', kind: 'action', payload: [1.5] });
      await call('queue_put', { key: 'a', kind: 'action', payload: 'AQID' });
      await call('queue_put', { key: 7, kind: 'action', payload: [1] });
      await call('queue_put', { key: 'a', kind: null, payload: [1] });
      await call('queue_put', new Uint8Array([123, 125]));
      await call('queue_get', {});
      await call('queue_get', new Uint8Array([1, 2, 3]));
      await call('queue_remove', { key: null });
      await call('queue_list', { kind: 5 });
      await call('report_probe', { result: 42 });
      await call('app_lock_authenticate', {});
      await call('queue_put', { key: 'big', kind: 'action', payload: new Array(41943041).fill(0) });
      await call('queue_put', { key: 'k', kind: '', payload: [1] });
      await call('queue_put', { key: 'k', kind: 'x'.repeat(65), payload: [1] });
      await call('queue_put', { key: '', kind: 'action', payload: [1] });
      await call('queue_put', { key: 'x'.repeat(201), kind: 'action', payload: [1] });
      await call('queue_put', { key: '../escape', kind: 'action', payload: [1] });
      await call('queue_put', { key: 'a b', kind: 'action', payload: [1] });
      await call('queue_put', { key: '..x', kind: 'action', payload: [1] });
      await call('queue_put', { key: '..', kind: 'action', payload: [1] });
      await call('queue_get', { key: '../escape' });
      await call('queue_remove', { key: '.' });
      await call('queue_stats');
      await call('queue_list');
      await call('queue_put', { key: 'extra', kind: 'action', payload: [7], app: 1, window: 'w', more: true });
      await call('queue_list', { kind: null });
    )JS"),
                           {}});
    ShellProcess shell(home.path(), env(server.url("/app/")));
    auto report = wait_report(server, shell);
    ASSERT_TRUE(report) << (dump(shell), "no report");
    EXPECT_TRUE(shell.running());
    shell.kill();
    auto lines = split_lines(*report);
    const auto invalid = [](const char* key, const char* command, const char* reason) {
        return std::string("err invalid argument \"") + key + "\" of command \"" + command +
               "\": " + reason;
    };
    const std::vector<std::string> expected = {
        "queue_put " + invalid("key", "queue_put", "the key is missing"),
        "queue_put " + invalid("kind", "queue_put", "the key is missing"),
        "queue_put " + invalid("payload", "queue_put", "the key is missing"),
        "queue_put " +
            invalid("payload", "queue_put", "element 0 is 256, not an integer from 0 to 255"),
        "queue_put " +
            invalid("payload", "queue_put", "element 0 is 1.5, not an integer from 0 to 255"),
        "queue_put " + invalid("payload", "queue_put",
                               "expected an array of integers from 0 to 255, found a string"),
        "queue_put " + invalid("key", "queue_put", "expected a string, found a number"),
        "queue_put " + invalid("kind", "queue_put", "expected a string, found null"),
        "queue_put " +
            invalid("key", "queue_put", "the arguments are raw bytes, not a JSON object"),
        "queue_get " + invalid("key", "queue_get", "the key is missing"),
        "queue_get " +
            invalid("key", "queue_get", "the arguments are raw bytes, not a JSON object"),
        "queue_remove " + invalid("key", "queue_remove", "expected a string, found null"),
        "queue_list " + invalid("kind", "queue_list", "expected a string or null, found a number"),
        // The server's origin is not granted report_probe: refused before decoding.
        "report_probe err command report_probe is not allowed here; permissions that would "
        "allow it: allow-report-probe",
        "app_lock_authenticate " + invalid("reason", "app_lock_authenticate", "the key is missing"),
        "queue_put err a queue entry may hold at most 40 MB",
        "queue_put err a queue entry kind must be between 1 and 64 characters",
        "queue_put err a queue entry kind must be between 1 and 64 characters",
        "queue_put err a queue key must be between 1 and 200 characters",
        "queue_put err a queue key must be between 1 and 200 characters",
        "queue_put err a queue key may contain only letters, digits, dash, underscore and dot",
        "queue_put err a queue key may contain only letters, digits, dash, underscore and dot",
        "queue_put err a queue key may not be a relative path",
        "queue_put err a queue key may not be a relative path",
        "queue_get err a queue key may contain only letters, digits, dash, underscore and dot",
        "queue_remove err a queue key may not be a relative path",
        R"(queue_stats ok {"entries":0,"bytes_used":0})",
        "queue_list ok []",
        "queue_put ok null",
        R"(queue_list ok [{"key":"extra","kind":"action","payload":[7]}])",
        "history 1",
        "href " + server.url("/app/"),
    };
    EXPECT_EQ(lines, expected);
    // Only the one good entry was written.
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(queue_dir())) files.push_back(e.path().filename());
    EXPECT_EQ(files, std::vector<std::string>{"extra.entry"});
    EXPECT_FALSE(fs::exists(home.data_home() / kIdentifier / "escape.entry"));
}

// Without a session bus the notification module does not start either: the
// three failures are logged in start order, and the report shows them off.
TEST_F(E2e, ModuleStartFailuresAreLoggedInOrder) {
    server.route(
        "/app/",
        {200, "text/html; charset=utf-8", hosted_page("await call('native_capabilities');"), {}});
    auto vars = env(server.url("/app/"));
    vars["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (home.path() / "no-bus").string();
    ShellProcess shell(home.path(), vars);
    auto report = wait_report(server, shell);
    ASSERT_TRUE(report) << (dump(shell), "no report");
    shell.kill();
    EXPECT_EQ(split_lines(*report)[0],
              R"(native_capabilities ok {"platform":"linux","durable_queue":true,"queue_get":true,)"
              R"("queue_stats":true,"file_picker":false,"notifications":false,"save_file":true,)"
              R"("barcode_scanner":false,"biometric":false,"app_lock":true})");
    auto entries = log_entries(shell.err());
    ASSERT_EQ(entries.size(), 3u) << shell.err();
    EXPECT_TRUE(entries[0].starts_with(
        "TARVEX: the notification plugin did not start and is turned off: "));
    EXPECT_TRUE(entries[1].starts_with(
        "TARVEX: the barcode-scanner plugin did not start and is turned off: "));
    EXPECT_TRUE(
        entries[2].starts_with("TARVEX: the biometric plugin did not start and is turned off: "));
}

// A manifest answered with an error status still proves the server is there.
TEST_F(E2e, LauncherHandsOverOnAnyManifestStatus) {
    for (int status : {404, 500}) {
        SCOPED_TRACE(status);
        HttpServer site;
        site.route("/manifest.json", {status, "text/plain", "no", {}});
        site.route("/app/", {200, "text/html; charset=utf-8", hosted_page(""), {}});
        ShellProcess shell(home.path(), env(site.url("/app/")));
        auto report = wait_report(site, shell);
        ASSERT_TRUE(report) << (dump(shell), "no report");
        EXPECT_EQ(split_lines(*report),
                  (std::vector<std::string>{"history 1", "href " + site.url("/app/")}));
    }
}

// Links and scripted navigations away from the server's origin, and to the
// built-in probe page, are cancelled: the hosted page stays as it was.
TEST_F(E2e, NavigationsAwayFromTheServerAreCancelled) {
    HttpServer other;  // another port of the same host
    other.route("/", {200, "text/html", "<p>other</p>", {}});
    const std::string body = R"JS(
      window.__alive = 'same document';
      const targets = [
        ')JS" + other.url("/") +
                             R"JS(',
        'http://localhost:' + location.port + '/app/',
        'https://127.0.0.1:' + location.port + '/app/',
        'data:text/html,<p>data</p>',
        'file:///etc/hostname',
        'mailto:someone@example.org',
        'tel:+10000000000',
        'tarvex-custom://open/thing',
        'webshell://localhost/probe.html',
        'webshell://localhost/INDEX.HTML',
        // The asset host reaches this machine's services, not a built-in page.
        'http://webshell.localhost:)JS" +
                             std::to_string(other.port()) + R"JS(/',
      ];
      for (const target of targets) {
        const a = document.createElement('a');
        a.href = target;
        a.textContent = 'go';
        document.body.appendChild(a);
        a.click();
        await sleep(600);
        note('link ' + target + ' -> ' + location.href + ' ' + window.__alive);
        try { location.assign(target); } catch (e) { note('assign threw ' + e); }
        await sleep(600);
        note('assign ' + target + ' -> ' + location.href + ' ' + window.__alive);
      }
    )JS";
    auto report = run_hosted(body);
    ASSERT_TRUE(report) << "no report";
    for (const auto& line : split_lines(*report)) {
        if (line.starts_with("link ") || line.starts_with("assign ")) {
            EXPECT_TRUE(line.ends_with("-> " + server.url("/app/") + " same document")) << line;
        }
    }
    // The desktop engine names the frame of a navigation only once its
    // response is in, so `other` may have been asked for "/"; its page was
    // never shown (the lines above), and nothing else was asked of it.
    for (const auto& r : other.requests()) EXPECT_EQ(r.target, "/");
    for (const auto& r : server.requests()) EXPECT_NE(r.target, "/elsewhere");
    EXPECT_EQ(split_lines(*report).back(), "href " + server.url("/app/"));
}

// A navigation to another origin whose answer is slow is refused only once
// the answer is in; meanwhile the engine fails the page's requests. Calls in
// flight when it starts and calls made while it is pending all get their
// command's own answer, and a command runs once.
TEST_F(E2e, CallsAcrossARefusedNavigationGetTheirTrueAnswers) {
    HttpServer other;  // another port: another origin
    other.route("/slow", {200, "text/html", "<p>slow</p>", {}, 6s});
    const std::string body = R"JS(
      const t0 = performance.now();
      const at = () => Math.round(performance.now() - t0);
      const timed = (cmd, args) => {
        const start = at();
        return call(cmd, args).then((v) => note('time ' + cmd + ' ' + start + ' ' + (at() - start)));
      };
      const payload = new Uint8Array(20 * 1024 * 1024);
      for (let i = 0; i < payload.length; i += 4096) payload[i] = i & 255;
      const put = timed('queue_put', { key: 'big', kind: 'photo', payload });
      await sleep(30);
      location.assign(')JS" + other.url("/slow") +
                             R"JS(');
      const cheap = [];
      while (at() < 8000) {
        cheap.push(timed('native_capabilities'));
        await sleep(100);
      }
      await put;
      await Promise.all(cheap);
      note('cheap ' + cheap.length);
      await call('queue_stats');
    )JS";
    auto report = run_hosted(body);
    ASSERT_TRUE(report) << "no report";

    const std::string capabilities =
        R"(native_capabilities ok {"platform":"linux","durable_queue":true,"queue_get":true,)"
        R"("queue_stats":true,"file_picker":false,"notifications":true,"save_file":true,)"
        R"("barcode_scanner":false,"biometric":false,"app_lock":true})";
    std::size_t puts = 0, cheap = 0, announced = 0;
    long slowest_cheap = 0, put_ms = 0;
    std::string timeline;  // when each cheap call was made and how long it took, in ms
    std::string stats;
    for (const auto& line : split_lines(*report)) {
        if (line.starts_with("time ")) {
            std::istringstream in(line.substr(5));
            std::string cmd;
            long start = 0, took = 0;
            in >> cmd >> start >> took;
            if (cmd == "queue_put") {
                put_ms = took;
            } else {
                slowest_cheap = std::max(slowest_cheap, took);
                timeline += " " + std::to_string(start) + "+" + std::to_string(took);
            }
        } else if (line.starts_with("queue_put ")) {
            ++puts;
            EXPECT_EQ(line, "queue_put ok null");
        } else if (line.starts_with("native_capabilities ")) {
            ++cheap;
            EXPECT_EQ(line, capabilities);
        } else if (line.starts_with("cheap ")) {
            announced = std::stoul(line.substr(6));
        } else if (line.starts_with("queue_stats ")) {
            stats = line;
        } else if (!line.starts_with("history ") && !line.starts_with("href ")) {
            ADD_FAILURE() << line;
        }
    }
    EXPECT_EQ(puts, 1u);
    EXPECT_GE(announced, 1u);
    EXPECT_EQ(cheap, announced);
    // Stored once, whole.
    const auto size = fs::file_size(queue_dir() / "big.entry");
    EXPECT_EQ(stats, R"(queue_stats ok {"entries":1,"bytes_used":)" + std::to_string(size) + "}");
    EXPECT_EQ(split_lines(*report).back(), "href " + server.url("/app/"));
    // The refused address was asked for (the engine names the frame only
    // with the response) and never shown.
    for (const auto& r : other.requests()) EXPECT_EQ(r.target, "/slow");
    std::cerr << "queue_put answered after " << put_ms << " ms; " << cheap
              << " cheap calls, the slowest after " << slowest_cheap
              << " ms; made+took:" << timeline << "\n";
}

// Frames inside the hosted page load what they are pointed at (another
// origin, a srcdoc document), except the built-in launcher, which never runs
// inside a frame: it would learn the server address and load the server
// again inside itself.
TEST_F(E2e, FramesOfTheHostedPageLoadButNeverTheLauncher) {
    HttpServer other;
    other.route("/framed", {200,
                            "text/html",
                            "<p>other</p><script>parent.postMessage('loaded other', '*');"
                            "</script>",
                            {}});
    const std::string body = R"JS(
      const seen = [];
      addEventListener('message', (e) => seen.push(String(e.data)));
      function frame(set) {
        const f = document.createElement('iframe');
        set(f);
        document.body.appendChild(f);
        return f;
      }
      frame((f) => { f.src = 'webshell://localhost/index.html'; });
      frame((f) => { f.src = ')JS" +
                             other.url("/framed") +
                             R"JS('; });
      const inline = frame((f) => { f.srcdoc = '<p>inline</p>'; });
      for (let i = 0; i < 100 && !seen.includes('loaded other'); ++i) await sleep(100);
      await sleep(3000);
      note('messages ' + JSON.stringify(seen));
      note('srcdoc ' + (inline.contentDocument ? inline.contentDocument.body.innerText : ''));
    )JS";
    auto report = run_hosted(body);
    ASSERT_TRUE(report) << "no report";
    EXPECT_EQ(split_lines(*report),
              (std::vector<std::string>{"messages [\"loaded other\"]", "srcdoc inline", "history 1",
                                        "href " + server.url("/app/")}));
    // The launcher ran once, as the page: one manifest check, one load of
    // the hosted app.
    int manifests = 0, loads = 0;
    for (const auto& r : server.requests()) {
        manifests += r.target == "/manifest.json";
        loads += r.target == "/app/";
    }
    EXPECT_EQ(manifests, 1);
    EXPECT_EQ(loads, 1);
}

// Without a display the platform cannot build the application: the crash
// report names the failure, the guard line follows, and the process aborts.
TEST_F(E2e, ApplicationThatCannotRunAbortsAfterTheGuardLine) {
    auto vars = env(server.url("/app/"));
    vars["DISPLAY"] = std::nullopt;
    vars["WAYLAND_DISPLAY"] = std::nullopt;
    ShellProcess shell(home.path(), vars);
    auto status = shell.wait(60s);
    ASSERT_TRUE(status) << "the shell kept running without a display";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGABRT) << *status;
    const std::string guard =
        "a fatal error tried to unwind out of the TARVEX native library; aborting\n";
    std::string err;
    for (int i = 0; i < 100 && (err = shell.err()).find(guard) == std::string::npos; ++i)
        std::this_thread::sleep_for(50ms);
    const auto failed = err.find("failed to run the TARVEX shell: ");
    ASSERT_NE(failed, std::string::npos) << err;
    const auto guarded = err.find(guard);
    ASSERT_NE(guarded, std::string::npos) << err;
    EXPECT_LT(failed, guarded) << err;
    EXPECT_EQ(err.find(guard, guarded + 1), std::string::npos) << err;
    // Nothing reached the server: no window was ever opened.
    EXPECT_TRUE(server.requests().empty());
}

// The visible windows of process `pid` whose X11 class is the application
// id, as the window manager sees them.
int app_windows_of(pid_t pid) {
    return webshell::test::x11_visible_windows(pid, kIdentifier);
}

// Waits until `shell` shows exactly one window of the application's class.
bool wait_one_window(ShellProcess& shell) {
    const auto end = std::chrono::steady_clock::now() + kReportTimeout;
    while (std::chrono::steady_clock::now() < end && shell.running()) {
        if (app_windows_of(shell.pid()) == 1) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// A second start for the same home presents the running window and ends
// with status 0 and one log line, over the session bus and, without one,
// through the lock in the data directory; it opens no window of its own.
TEST_F(E2e, SecondStartForOneHomePresentsTheRunningWindowAndExits) {
    struct Case {
        const char* name;
        std::optional<std::string> bus;  // nullopt: the home's own session bus
    };
    const Case cases[] = {
        {"session-bus", std::nullopt},
        {"no-session-bus", "unix:path=" + (home.path() / "no-bus").string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto vars = env(server.url("/app/"));
        if (c.bus) vars["DBUS_SESSION_BUS_ADDRESS"] = *c.bus;
        fs::create_directories(home.path() / c.name / "first");
        fs::create_directories(home.path() / c.name / "second");
        ShellProcess first(home.path() / c.name / "first", vars);
        ASSERT_TRUE(wait_one_window(first)) << first.err();

        ShellProcess second(home.path() / c.name / "second", vars);
        auto status = second.wait(60s);
        ASSERT_TRUE(status) << "the second start kept running: " << second.err();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        EXPECT_EQ(log_entries(second.err()),
                  std::vector<std::string>{
                      "TARVEX: TARVEX is already running for this user; its window was brought "
                      "to the front"})
            << second.err();
        EXPECT_TRUE(first.running());
        EXPECT_EQ(app_windows_of(first.pid()), 1);
        EXPECT_FALSE(fs::exists(queue_dir()));
    }
}

// SIGTERM (a session's log-out) and SIGINT stop the shell as closing its
// window does: exit status 0, the instance socket removed, and the next
// start runs as the only instance.
TEST_F(E2e, StopBySignalIsACleanStop) {
    struct Case {
        const char* name;
        int signal;
    };
    const Case cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};
    const fs::path socket = home.data_home() / kIdentifier / "instance.socket";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = home.path() / c.name;
        fs::create_directories(dir / "first");
        fs::create_directories(dir / "again");
        {
            ShellProcess shell(dir / "first", env(server.url("/app/")));
            ASSERT_TRUE(wait_one_window(shell)) << shell.err();
            ASSERT_TRUE(fs::exists(socket));
            ASSERT_EQ(::kill(shell.pid(), c.signal), 0);
            auto status = shell.wait(kReportTimeout);
            ASSERT_TRUE(status) << "the shell kept running after " << c.name;
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << (dump(shell), *status);
            EXPECT_FALSE(fs::exists(socket));
        }
        ShellProcess again(dir / "again", env(server.url("/app/")));
        ASSERT_TRUE(wait_one_window(again)) << again.err();
        EXPECT_TRUE(fs::exists(socket));
    }
}

// Two homes are two users' data: each start runs with its own window.
TEST_F(E2e, StartsForTwoHomesRunSideBySide) {
    fs::create_directories(home.path() / "first");
    ShellProcess first(home.path() / "first", env(server.url("/app/")));
    ASSERT_TRUE(wait_one_window(first)) << first.err();
    TempHome other;
    ShellProcess second(other.path(), env(server.url("/app/")));
    ASSERT_TRUE(wait_one_window(second)) << second.err();
    EXPECT_TRUE(first.running());
    EXPECT_EQ(app_windows_of(first.pid()), 1);
}

// Another data directory on the same session bus is another instance: the
// bus name belongs to the first, and the second runs beside it with its own
// window and its own data.
TEST_F(E2e, StartsForTwoDataDirectoriesOnOneBusRunSideBySide) {
    fs::create_directories(home.path() / "first");
    fs::create_directories(home.path() / "second");
    ShellProcess first(home.path() / "first", env(server.url("/app/")));
    ASSERT_TRUE(wait_one_window(first)) << first.err();
    auto vars = env(server.url("/app/"));
    vars["XDG_DATA_HOME"] = (home.path() / "second-data").string();
    vars["XDG_CACHE_HOME"] = (home.path() / "second-cache").string();
    ShellProcess second(home.path() / "second", vars);
    ASSERT_TRUE(wait_one_window(second)) << second.err();
    EXPECT_TRUE(first.running());
    EXPECT_EQ(app_windows_of(first.pid()), 1);
    EXPECT_TRUE(fs::exists(home.path() / "second-data" / kIdentifier / "instance.lock"));
    EXPECT_EQ(log_entries(second.err()).size(), log_entries(first.err()).size()) << second.err();
}

// A second start for the running instance's data directory that names
// another server says in one line that its address is not used; the
// running instance keeps its own.
TEST_F(E2e, SecondStartSaysThatItsOtherServerIsIgnored) {
    fs::create_directories(home.path() / "first");
    fs::create_directories(home.path() / "second");
    ShellProcess first(home.path() / "first", env(server.url("/app/")));
    ASSERT_TRUE(wait_one_window(first)) << first.err();
    HttpServer other;
    const std::string other_url = other.url("/elsewhere/");
    ShellProcess second(home.path() / "second", env("  " + other_url + " "));
    auto status = second.wait(60s);
    ASSERT_TRUE(status) << "the second start kept running: " << second.err();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_EQ(log_entries(second.err()),
              (std::vector<std::string>{
                  "TARVEX: TARVEX is already running for this user; its window was brought to "
                  "the front",
                  "TARVEX: TARVEX_URL of this start (" + other_url +
                      ") is ignored, as the running instance keeps its server address: " +
                      server.url("/app/")}))
        << second.err();
    EXPECT_TRUE(first.running());
    EXPECT_TRUE(other.requests().empty());
}

// A second start where there is no display (over ssh, from a service) hands
// over to the running instance all the same and ends with status 0.
TEST_F(E2e, SecondStartWithoutADisplayHandsOverAndEndsWithZero) {
    fs::create_directories(home.path() / "first");
    fs::create_directories(home.path() / "second");
    ShellProcess first(home.path() / "first", env(server.url("/app/")));
    ASSERT_TRUE(wait_one_window(first)) << first.err();
    auto vars = env(server.url("/app/"));
    vars["DISPLAY"] = std::nullopt;
    vars["WAYLAND_DISPLAY"] = std::nullopt;
    ShellProcess second(home.path() / "second", vars);
    auto status = second.wait(60s);
    ASSERT_TRUE(status) << "the second start kept running: " << second.err();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << second.err();
    EXPECT_EQ(log_entries(second.err()),
              (std::vector<std::string>{
                  "TARVEX: TARVEX is already running for this user; its window was brought to "
                  "the front"}))
        << second.err();
    EXPECT_TRUE(first.running());
}

// The data and cache directories are private at every start: left open to
// everyone, they are made 0700; one that another user owns, or a symbolic
// link in its place, stops the start with a message naming it, before
// anything is opened or served.
TEST_F(E2e, DataDirectoriesArePrivateWhateverTheyWereBefore) {
    const fs::path data = home.data_home() / kIdentifier;
    const fs::path cache = home.cache_home() / kIdentifier;
    {
        fs::create_directories(data);
        fs::create_directories(cache / "website-data");
        for (const fs::path& dir : {data, cache, cache / "website-data"})
            fs::permissions(dir, fs::perms::all);
        ShellProcess shell(home.path(), env(server.url("/app/")));
        ASSERT_TRUE(wait_one_window(shell)) << shell.err();
        for (const fs::path& dir : {data, cache, cache / "website-data", data / "website-data"})
            EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all) << dir;
        shell.kill();
    }

    struct Case {
        const char* name;
        std::function<bool(const fs::path&)> make;  // false: the case cannot be made here
        fs::path dir;
        std::string reason;
    };
    const fs::path elsewhere = home.path() / "elsewhere";
    fs::create_directories(elsewhere);
    const Case cases[] = {
        {"data directory of another user",
         [](const fs::path& dir) {
             return ::geteuid() == 0 && ::chown(dir.c_str(), 65534, 65534) == 0;
         },
         data, "belongs to another user (uid 65534), not to this one (uid 0)"},
        {"cache directory of another user",
         [](const fs::path& dir) {
             return ::geteuid() == 0 && ::chown(dir.c_str(), 65534, 65534) == 0;
         },
         cache, "belongs to another user (uid 65534), not to this one (uid 0)"},
        {"data directory as a symbolic link",
         [&](const fs::path& dir) {
             fs::remove_all(dir);
             fs::create_directory_symlink(elsewhere, dir);
             return true;
         },
         data, "is a symbolic link, not a directory of its own"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.make(c.dir)) {
            std::cerr << "skipped (needs root to give a directory away): " << c.name << "\n";
            continue;
        }
        const std::size_t requests = server.requests().size();
        ShellProcess shell(home.path(), env(server.url("/app/")));
        auto status = shell.wait(60s);
        ASSERT_TRUE(status) << "the shell kept running: " << shell.err();
        EXPECT_FALSE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        const std::string what = c.dir == cache ? "cache" : "data";
        const std::string message =
            "failed to run the TARVEX shell: unable to build the "
            "application: the application " +
            what + " directory " + c.dir.string() + " " + c.reason;
        std::string err;
        for (int i = 0; i < 100 && (err = shell.err()).find(message) == std::string::npos; ++i)
            std::this_thread::sleep_for(50ms);
        EXPECT_NE(err.find(message), std::string::npos) << err;
        // Refused before the engine or the launcher ran.
        EXPECT_EQ(server.requests().size(), requests);
        // Put back for the next case.
        if (fs::is_symlink(c.dir)) {
            fs::remove(c.dir);
            fs::create_directory(c.dir);
        } else {
            ASSERT_EQ(::chown(c.dir.c_str(), 0, 0), 0);
        }
    }
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

// Another user's data directory that is private (0700), as an ordinary user
// meets it: the start names its owner, as for one it could read.
TEST_F(E2e, APrivateDataDirectoryOfAnotherUserIsNamedAsSuch) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the data directory to another user";
    }
    const std::string setpriv = "/usr/bin/setpriv";
    if (::access(setpriv.c_str(), X_OK) != 0) GTEST_SKIP() << "needs setpriv (util-linux)";
    const fs::path data = home.data_home() / kIdentifier;
    fs::create_directories(data);
    ::chmod(data.c_str(), 0700);  // root's, and closed to the ordinary user
    for (const fs::path& dir : {home.path(), home.data_home(), home.cache_home()})
        ::chmod(dir.c_str(), 0777);
    const fs::path out = home.path() / "out";
    fs::create_directories(out);
    ShellProcess shell(out, env(server.url("/app/")), setpriv,
                       {"--reuid=65534", "--regid=65534", "--clear-groups", TARVEX_DESKTOP_PATH});
    auto status = shell.wait(60s);
    ASSERT_TRUE(status) << "the shell kept running: " << shell.err();
    EXPECT_FALSE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    const std::string message =
        "failed to run the TARVEX shell: unable to build the application: the application "
        "data directory " +
        data.string() + " belongs to another user (uid 0), not to this one (uid 65534)";
    EXPECT_NE(shell.err().find(message), std::string::npos) << shell.err();
}

// An installed copy of the application's icon in the system's icon theme;
// empty when there is none.
fs::path installed_theme_icon() {
    const char* set = std::getenv("XDG_DATA_DIRS");
    std::istringstream dirs(set && *set ? set : "/usr/local/share:/usr/share");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        std::error_code ec;
        for (const auto& size : fs::directory_iterator(fs::path(dir) / "icons/hicolor", ec))
            for (const char* ext : {".png", ".svg"})
                if (auto icon = size.path() / "apps" / (std::string(kIdentifier) + ext);
                    fs::exists(icon))
                    return icon;
    }
    return {};
}

// On X11 the window carries the built-in icon's pixels, so a task bar
// without the installed icon still shows it.
TEST_F(E2e, WindowCarriesTheBuiltInIconPixels) {
    if (auto icon = installed_theme_icon(); !icon.empty())
        GTEST_SKIP() << "the icon is installed (" << icon.string()
                     << "): the theme's pictures are the window's";
    ShellProcess shell(home.path(), env(server.url("/app/")));
    ASSERT_TRUE(wait_one_window(shell)) << shell.err();
    const auto windows = webshell::test::x11_app_windows(shell.pid(), kIdentifier);
    ASSERT_EQ(windows.size(), 1u);
    const auto icons = webshell::test::x11_wait_window_icons(windows[0], 10s);
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_EQ(icons[0].width, 32u);
    EXPECT_EQ(icons[0].height, 32u);

    // Straight RGBA bytes to ARGB cardinals.
    const auto rgba = tarvex::shell::window_icon_pixels();
    std::vector<std::uint32_t> expected;
    for (std::size_t i = 0; i < rgba.size(); i += 4)
        expected.push_back(std::uint32_t{rgba[i + 3]} << 24 | std::uint32_t{rgba[i]} << 16 |
                           std::uint32_t{rgba[i + 1]} << 8 | rgba[i + 2]);
    EXPECT_EQ(icons[0].argb, expected);
}

// The command line is answered without a window: --help and --version end
// with status 0; an unknown option or an argument prints one line naming it
// and ends with status 2.
TEST_F(E2e, CommandLineIsAnsweredWithoutAWindow) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;       // standard output starts with this
        std::string err;       // the whole of standard error
        std::string end = {};  // and ends with this (the notes below the options)
    };
    const Case cases[] = {
        {{"--version"}, 0, "tarvex-native 0.1.0\n", ""},
        {{"--help"},
         0,
         "Usage:\n  tarvex-desktop [OPTION",
         "",
         std::string(tarvex::shell::kHelpNotes) + "\n"},
        {{"--bogus"}, 2, "", "tarvex-desktop: Unknown option --bogus (see --help)\n"},
        {{"stray"}, 2, "", "tarvex-desktop: unexpected argument stray (see --help)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        ShellProcess shell(home.path(), env(server.url("/app/")), TARVEX_DESKTOP_PATH, c.args);
        auto status = shell.wait(60s);
        ASSERT_TRUE(status) << "the shell kept running";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.status) << *status;
        // The log relay may still be copying the last bytes.
        std::string out, err;
        for (int i = 0; i < 100; ++i) {
            out = shell.out();
            err = shell.err();
            if (out.starts_with(c.out) && out.ends_with(c.end) && err == c.err) break;
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(out.starts_with(c.out)) << out;
        EXPECT_TRUE(out.ends_with(c.end)) << out;
        EXPECT_EQ(err, c.err);
        EXPECT_TRUE(server.requests().empty());
    }
    EXPECT_FALSE(fs::exists(home.data_home() / kIdentifier / "website-data"));
}

}  // namespace
