// ipc_bench: the command bridge, with the shell's own command table, against
// the engine's raw transport and its own storage, measured in one page and
// one run. One line per figure:
//   name: value (target ...; details) met|missed
// The exit status is 0 either way (1 only when the bench itself cannot run).
//
// The raw transport is a second custom scheme on the same engine, with the
// same options as the IPC scheme: "put" writes the body's bytes to a file,
// flushes it, renames it into place and flushes the directory; "get" answers
// that file's bytes; "tiny" answers at once; "discard" reads the body and
// keeps none of it (what the engine alone holds of a request); "faults" answers
// how many pages the bench's web processes have faulted in so far. The page
// sends it raw bytes.
//
// Usage: xvfb-run -a ipc_bench   (needs a display)
#include <fcntl.h>
#include <gio/gio.h>
#include <libsoup/soup.h>
#include <sys/mman.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/acl/authority.hpp"
#include "platform/app/app.hpp"
#include "platform/app/invoke.hpp"
#include "platform/app/window.hpp"
#include "platform/json/writer.hpp"
#include "platform/webview/engine.hpp"
#include "src/shell/dispatch.hpp"
#include "tests/harness/harness.hpp"

using namespace webshell;
using namespace webshell::test;

namespace {

constexpr const char* kRawScheme = "rawipc";

// ---- the application ----------------------------------------------------------------

// When the calls of the cheap-call figure ran natively, in nanoseconds of the
// steady clock: the round's mark (set by "bench_mark"), the end of the last
// queue_list, and the start and end of the last queue_stats.
struct RoundTimes {
    std::atomic<std::int64_t> mark{0}, lists_done{0}, stats_start{0}, stats_end{0};
};
RoundTimes round_times;

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The shell's command table; "tiny", which answers null on the main thread;
// "bench_mark", which starts a round of native times, and "bench_times",
// which answers them in milliseconds after the mark: [lists done, queue_stats
// started, queue_stats ended].
bool handle(app::Invoke& call) {
    if (call.command() == "tiny") {
        call.resolve_json("null");
        return true;
    }
    if (call.command() == "bench_mark") {
        round_times.lists_done = 0;
        round_times.stats_start = 0;
        round_times.stats_end = 0;
        round_times.mark = now_ns();
        call.resolve_json("null");
        return true;
    }
    if (call.command() == "bench_times") {
        const auto ms = [](const std::atomic<std::int64_t>& t) {
            return static_cast<double>(t.load() - round_times.mark.load()) / 1e6;
        };
        char out[128];
        std::snprintf(out, sizeof out, "[%.3f,%.3f,%.3f]", ms(round_times.lists_done),
                      ms(round_times.stats_start), ms(round_times.stats_end));
        call.resolve_json(out);
        return true;
    }
    const bool list = call.command() == "queue_list", stats = call.command() == "queue_stats";
    const std::int64_t start = now_ns();
    const bool handled = tarvex::shell::dispatch_command(call);
    const std::int64_t end = now_ns();
    if (list) {
        std::int64_t seen = round_times.lists_done;
        while (seen < end && !round_times.lists_done.compare_exchange_weak(seen, end)) {
        }
    }
    if (stats) {
        round_times.stats_start = start;
        round_times.stats_end = end;
    }
    return handled;
}

app::CommandTraits traits(std::string_view command) {
    if (command == "tiny" || command == "bench_mark" || command == "bench_times")
        return {.lane = app::Lane::Main};
    return tarvex::shell::command_traits(command);
}

std::shared_ptr<acl::Authority> authority() {
    std::vector<std::string_view> commands = {"tiny", "bench_mark", "bench_times"};
    for (const auto& row : tarvex::shell::command_table()) commands.push_back(row.name);
    acl::Manifests manifests;
    manifests.emplace(std::string(acl::kAppManifest), acl::rule_manifest(commands));
    acl::ResolvedGrants grants;
    grants.has_app_manifest = true;
    acl::CapabilityBuilder own("bench");
    own.window("main");
    for (std::string_view c : commands) own.permission("allow-" + acl::permission_stem(c));
    if (auto r =
            acl::resolve_capability(grants, manifests, own.capability(), acl::build_platform());
        !r) {
        std::fprintf(stderr, "ipc_bench: %s\n", r.error().c_str());
    }
    return std::make_shared<acl::Authority>(std::move(manifests), std::move(grants));
}

std::filesystem::path raw_dir;

// Writes `bytes` as the raw transport's file: write, flush, rename, flush the
// directory, as a durable store does.
bool store_raw(const std::string& bytes) {
    const auto part = raw_dir / "raw.partial";
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    const bool ok = done == bytes.size() && ::fdatasync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(part.c_str(), (raw_dir / "raw.bin").c_str()) != 0) return false;
    const int dir = ::open(raw_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    const bool synced = ::fsync(dir) == 0;
    ::close(dir);
    return synced;
}

void finish(WebKitURISchemeRequest* request, std::string* answer, const char* type) {
    GBytes* bytes = g_bytes_new_with_free_func(
        answer->data(), answer->size(),
        [](gpointer p) noexcept { delete static_cast<std::string*>(p); }, answer);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(response, type);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    SoupMessageHeaders* in = webkit_uri_scheme_request_get_http_headers(request);
    if (const char* origin = in ? soup_message_headers_get_one(in, "Origin") : nullptr)
        soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin);
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// The page faults (minor and major) of this process's web processes so far:
// the engine starts them through a sandbox, so they are found as descendants.
long long web_process_faults() {
    std::map<long, long> parent;
    std::map<long, long long> faults;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const long pid = std::atol(e.path().filename().c_str());
        if (pid <= 0) continue;
        std::ifstream in(e.path() / "stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        const std::size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream fields(line.substr(close + 2));
        // After the name: state ppid pgrp session tty tpgid flags minflt
        // cminflt majflt.
        std::string state;
        long ppid = 0, skip = 0;
        long long minflt = 0, cminflt = 0, majflt = 0;
        fields >> state >> ppid >> skip >> skip >> skip >> skip >> skip >> minflt >> cminflt >>
            majflt;
        parent[pid] = ppid;
        if (line.compare(open + 1, 15, "WebKitWebProces") == 0) faults[pid] = minflt + majflt;
    }
    const long self = ::getpid();
    long long total = 0;
    for (const auto& [pid, n] : faults) {
        long p = pid;
        while (p > 1 && p != self) p = parent.contains(p) ? parent[p] : 0;
        if (p == self) total += n;
    }
    return total;
}

// What touching a fresh page costs on this machine, in microseconds: the
// first touch of 64 MiB of new memory against touching it again. A plain
// Array of n numbers is 8n bytes of new memory, so where a fresh page is
// dear, that, not the loop that fills it, is what a large answer costs.
double fresh_page_us() {
    constexpr std::size_t kSize = 64u << 20, kPage = 4096;
    void* map = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return -1;
    auto* bytes = static_cast<volatile char*>(map);
    const auto pass = [&](char value) {
        const auto t0 = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < kSize; i += kPage) bytes[i] = value;
        return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
            .count();
    };
    const double first = pass(1), again = pass(2);
    ::munmap(map, kSize);
    return (first - again) / (kSize / kPage);
}

// The machine's transparent huge page mode ("always", "madvise", "never"),
// or "unknown". Under "always" the engine's large buffers fault in 2 MiB at
// a time, and the 4 KiB fresh-page cost above stops mattering to the page.
std::string huge_page_mode() {
    std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string line;
    std::getline(in, line);
    const std::size_t open = line.find('['), close = line.find(']');
    if (open == std::string::npos || close == std::string::npos || close < open) return "unknown";
    return line.substr(open + 1, close - open - 1);
}

// The raw transport (main thread, as a bare handler would be).
void raw_request(WebKitURISchemeRequest* request) {
    const std::string path = webkit_uri_scheme_request_get_path(request);
    if (path == "/faults")
        return finish(request, new std::string(std::to_string(web_process_faults())),
                      "application/json");
    if (path == "/discard") {
        std::size_t total = 0;
        if (GInputStream* in = webkit_uri_scheme_request_get_http_body(request)) {
            std::vector<char> chunk(1 << 20);
            for (gssize n;
                 (n = g_input_stream_read(in, chunk.data(), chunk.size(), nullptr, nullptr)) > 0;)
                total += static_cast<std::size_t>(n);
            g_object_unref(in);
        }
        return finish(request, new std::string(std::to_string(total)), "application/json");
    }
    std::string body;
    if (GInputStream* in = webkit_uri_scheme_request_get_http_body(request)) {
        std::vector<char> chunk(1 << 20);
        for (;;) {
            const gssize n = g_input_stream_read(in, chunk.data(), chunk.size(), nullptr, nullptr);
            if (n <= 0) break;
            body.append(chunk.data(), static_cast<std::size_t>(n));
        }
        g_object_unref(in);
    }
    if (path == "/put") {
        const bool ok = store_raw(body);
        return finish(request, new std::string(ok ? std::to_string(body.size()) : "-1"),
                      "application/json");
    }
    if (path == "/get") {
        std::ifstream file(raw_dir / "raw.bin", std::ios::binary);
        auto* bytes = new std::string(std::istreambuf_iterator<char>(file), {});
        return finish(request, bytes, "application/octet-stream");
    }
    finish(request, new std::string("null"), "application/json");
}

// ---- page script ------------------------------------------------------------------

// Runs an async function body in the page and gives its result as text (empty
// when the page gives none within 20 minutes: a loaded machine can take that
// long).
std::string run_js(WebKitWebView* view, const std::string& body) {
    auto result = eval_async_js(view, body, std::chrono::minutes(20));
    if (!result) {
        std::fprintf(stderr, "ipc_bench: the page gave no answer: %s\n", result.error().c_str());
        return {};
    }
    return std::move(*result);
}

double number(const std::string& text) {
    try {
        return std::stod(text);
    } catch (...) {
        std::fprintf(stderr, "ipc_bench: unexpected result from the page: %s\n",
                     text.substr(0, 300).c_str());
        return -1;
    }
}

// The page's helpers.
const std::string kPageHelpers = R"JS(
window.bridge = (cmd, args) => __webshell__.invoke(cmd, args);
window.rawPut = bytes => fetch('rawipc://localhost/put', {method: 'POST',
    headers: {'Content-Type': 'application/octet-stream'}, body: bytes}).then(r => r.json());
window.rawGet = () => fetch('rawipc://localhost/get', {method: 'POST'}).then(r => r.arrayBuffer());
window.rawTiny = () => fetch('rawipc://localhost/tiny', {method: 'POST', body: '{}'}).then(r => r.json());
window.pageFaults = () => fetch('rawipc://localhost/faults', {method: 'POST'}).then(r => r.json());
window.median = xs => xs.slice().sort((a, b) => a - b)[xs.length >> 1];
window.makeBytes = n => { const a = new Uint8Array(n); for (let i = 0; i < n; i++) a[i] = (i * 7 + (i >> 11)) & 255; return a; };
window.timed = async f => { const t0 = performance.now(); await f(); return performance.now() - t0; };
// The time of f and the MiB of pages the page's process faulted in meanwhile.
window.timedFaults = async f => {
    const before = await pageFaults();
    const t = await timed(f);
    return [t, (await pageFaults() - before) * 4096 / 1048576];
};
window.idb = await new Promise((resolve, reject) => {
    const open = indexedDB.open('bench', 1);
    open.onupgradeneeded = () => open.result.createObjectStore('entries');
    open.onsuccess = () => resolve(open.result);
    open.onerror = () => reject(open.error);
});
window.idbPut = (key, value) => new Promise((resolve, reject) => {
    const tx = idb.transaction('entries', 'readwrite', {durability: 'strict'});
    tx.objectStore('entries').put(value, key);
    tx.oncomplete = resolve;
    tx.onerror = () => reject(tx.error);
});
window.idbGet = key => new Promise((resolve, reject) => {
    const r = idb.transaction('entries').objectStore('entries').get(key);
    r.onsuccess = () => resolve(r.result);
    r.onerror = () => reject(r.error);
});
return 'ready';
)JS";

// ---- figures ----------------------------------------------------------------------

void report(const char* name, double ratio, bool met, const std::string& target,
            const std::string& detail) {
    std::printf("%s: %.2fx (target %s; %s) %s\n", name, ratio, target.c_str(), detail.c_str(),
                met ? "met" : "missed");
    std::fflush(stdout);
}

std::string fmt(const char* f, double a, double b = 0, double c = 0) {
    char buf[256];
    std::snprintf(buf, sizeof buf, f, a, b, c);
    return buf;
}

long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.starts_with(key)) return std::stol(line.substr(key.size()));
    return -1;
}

bool reset_peak_rss() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

// Two numbers from the page, "a b ...".
std::vector<double> numbers(const std::string& text) {
    std::vector<double> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find(' ', at), text.size());
        out.push_back(number(text.substr(at, end - at)));
        at = end + 1;
    }
    return out;
}

void bench_put_peak(WebKitWebView* view) {
    // Peak resident memory of this (the UI) process for a 40 MiB put, and,
    //    for comparison, for the same bytes sent to a bare handler that keeps
    //    none of them: what the engine itself holds of the request.
    run_js(view, "window.big = makeBytes(40 * 1024 * 1024); return '';");
    long before = -1;  // resident memory before the last call measured
    const auto peak_above = [&](const char* js, std::string& answer) -> double {
        run_for(std::chrono::seconds(1));
        const bool reset = reset_peak_rss();
        before = status_kib("VmRSS");
        answer = run_js(view, js);
        const long peak = status_kib("VmHWM");
        if (!reset || before < 0 || peak < 0) return -1;
        return static_cast<double>(peak - before) * 1024.0;
    };
    std::string discarded, put;
    const double engine = peak_above(
        "const r = await fetch('rawipc://localhost/discard', {method: 'POST', body: big});"
        "return await r.text();",
        discarded);
    const double added = peak_above(
        "await bridge('queue_put', {key: 'big', kind: 'bench', payload: big}); return 'ok';", put);
    run_js(view, "window.big = null; await bridge('queue_remove', {key: 'big'}); return '';");
    const double payload = 40.0 * 1024 * 1024;
    if (added < 0 || put != "ok") {
        std::fprintf(stderr, "ipc_bench: the peak memory could not be measured (%s)\n",
                     put.substr(0, 200).c_str());
        return;
    }
    const std::string floor =
        engine >= 0 && discarded == std::to_string(static_cast<long>(payload))
            ? fmt("; the engine alone %.0f MB (%.2fx) for the same bytes to a bare handler",
                  engine / 1e6, engine / payload)
            : std::string("; the engine's own share could not be measured");
    report("put_40mib_peak_rss", added / payload, added / payload <= 1.5,
           "at most 1.5x the payload",
           fmt("peak %.0f MB above the %.0f MB before the call", added / 1e6,
               static_cast<double>(before) * 1024 / 1e6) +
               floor);
}

void run_bench(WebKitWebView* view) {
    if (run_js(view, kPageHelpers) != "ready") {
        std::fprintf(stderr, "ipc_bench: the page helpers did not load\n");
        return;
    }

    // 1. Latency of 1,000 sequential tiny calls, three rounds each, alternating.
    const auto tiny = numbers(run_js(view, R"JS(
        const times = {bridge: [], raw: []};
        for (let w = 0; w < 100; w++) { await bridge('tiny', {i: w}); await rawTiny(); }
        for (let round = 0; round < 3; round++) {
            times.raw.push(await timed(async () => { for (let i = 0; i < 1000; i++) await rawTiny(); }));
            times.bridge.push(await timed(async () => { for (let i = 0; i < 1000; i++) await bridge('tiny', {i}); }));
        }
        return median(times.bridge) + ' ' + median(times.raw);
    )JS"));
    if (tiny.size() == 2) {
        const double latency = tiny[0] / tiny[1];
        report("tiny_call_latency", latency, latency <= 1.15, "at most 1.15x the bare scheme",
               fmt("bridge %.3f ms, bare %.3f ms per call", tiny[0] / 1000, tiny[1] / 1000));
    }

    // 2. Storing 10 and 40 MiB: raw bytes, IndexedDB "strict", queue_put with a
    //    Uint8Array and with a plain Array; medians of three.
    for (const int mib : {10, 40}) {
        const auto t = numbers(run_js(view, R"JS(
            const n = )JS" + std::to_string(mib) +
                                                R"JS( * 1024 * 1024;
            const u8 = makeBytes(n);
            const plain = Array.from(u8);
            const t = {raw: [], idb: [], u8: [], plain: []};
            for (let round = 0; round < 3; round++) {
                t.raw.push(await timed(async () => { if (await rawPut(u8) !== n) throw 'raw put'; }));
                t.idb.push(await timed(() => idbPut('e', u8)));
                t.u8.push(await timed(() => bridge('queue_put', {key: 'e', kind: 'bench', payload: u8})));
                t.plain.push(await timed(() => bridge('queue_put', {key: 'e', kind: 'bench', payload: plain})));
            }
            return [median(t.raw), median(t.idb), median(t.u8), median(t.plain)].join(' ');
        )JS"));
        if (t.size() != 4) continue;
        const std::string m = std::to_string(mib);
        const std::string detail =
            fmt("queue_put %.0f ms, raw bytes %.0f ms, IndexedDB %.0f ms", t[2], t[0], t[1]) +
            "; transparent huge pages: " + huge_page_mode();
        report(("queue_put_u8_" + m + "mib_vs_raw").c_str(), t[2] / t[0], t[2] / t[0] <= 1.5,
               "at most 1.5x the raw bytes", detail);
        report(("queue_put_u8_" + m + "mib_vs_indexeddb").c_str(), t[2] / t[1], t[2] / t[1] <= 1.0,
               "at most 1.0x IndexedDB strict put", detail);
        report(("queue_put_array_" + m + "mib_vs_raw").c_str(), t[3] / t[0], t[3] / t[0] <= 3.0,
               "at most 3x the raw bytes", fmt("queue_put %.0f ms, raw bytes %.0f ms", t[3], t[0]));
    }

    // 3. Reading a 10 MiB entry back: queue_get against what the page must
    //    do at least, the raw bytes from the bare scheme made into a plain
    //    Array of numbers the way the bridge does (an answer's payload is
    //    such an Array), timed as one; against the raw bytes alone and
    //    IndexedDB get, reported. Both sides of the judged ratio must find
    //    the page's memory alike: an Array of 10 Mi numbers is 80 MiB, which
    //    the engine reuses when it was freed just before and gives back to
    //    the system a while after, so an Array timed right after a get finds
    //    the get's freed memory and one timed after other rounds finds none.
    //    So the get and the baseline alternate which goes first, each round
    //    after the raw and IndexedDB gets; the memory the page's process
    //    faulted in for each is given.
    const double page_us = fresh_page_us();
    const auto g = numbers(run_js(view, R"JS(
        const n = 10 * 1024 * 1024;
        const u8 = makeBytes(n);
        await rawPut(u8);
        await idbPut('g', u8);
        await bridge('queue_put', {key: 'g', kind: 'bench', payload: u8});
        const get = async () => { if ((await bridge('queue_get', {key: 'g'})).payload.length !== n) throw 'get'; };
        const rawArray = async () => {
            const bytes = new Uint8Array(await rawGet());
            const out = new Array(bytes.length);
            for (let b = 0; b < bytes.length; b++) out[b] = bytes[b];
            if (out.length !== n) throw 'raw get';
        };
        const t = {get: [], raw: [], idb: [], rawArray: []};
        for (let round = 0; round < 7; round++) {
            t.raw.push(await timedFaults(async () => { if ((await rawGet()).byteLength !== n) throw 'raw get'; }));
            t.idb.push(await timedFaults(async () => { if ((await idbGet('g')).length !== n) throw 'idb get'; }));
            if (round % 2 == 0) {
                t.get.push(await timedFaults(get));
                t.rawArray.push(await timedFaults(rawArray));
            } else {
                t.rawArray.push(await timedFaults(rawArray));
                t.get.push(await timedFaults(get));
            }
        }
        await bridge('queue_remove', {key: 'g'});
        const m = (xs, i) => median(xs.map(x => x[i]));
        return [m(t.get, 0), m(t.rawArray, 0), m(t.raw, 0), m(t.idb, 0),
                m(t.get, 1), m(t.rawArray, 1), m(t.raw, 1)].join(' ');
    )JS"));
    if (g.size() == 7) {
        const std::string memory =
            fmt("; the page's process faulted in %.0f MiB per queue_get, %.0f MiB per raw get "
                "and Array, %.0f MiB per raw get alone",
                g[4], g[5], g[6]) +
            fmt(", a fresh 4 KiB page costing %.1f us here", page_us) +
            "; transparent huge pages: " + huge_page_mode();
        report("queue_get_10mib_vs_raw", g[0] / g[1], g[0] / g[1] <= 1.3,
               "at most 1.3x the raw bytes and the page's Array of them",
               fmt("queue_get %.0f ms, the raw bytes made into an Array %.0f ms", g[0], g[1]) +
                   fmt(", the raw bytes alone %.0f ms", g[2]) + memory);
        report("queue_get_10mib_vs_raw_bytes", g[0] / g[2], true, "reported only",
               fmt("queue_get %.0f ms, the raw bytes alone %.0f ms", g[0], g[2]));
        report("queue_get_10mib_vs_indexeddb", g[0] / g[3], true, "reported only",
               fmt("queue_get %.0f ms, IndexedDB get %.0f ms", g[0], g[3]));
    }

    // 4. The peak memory of a large put, before the cheap-call rounds, whose
    //    answers would leave the heap grown.
    bench_put_peak(view);

    // 5. A cheap call (queue_stats) sent behind 40 slow ones (queue_list of
    //    20 entries of 256 KiB each) against its idle latency, in 21 rounds:
    //    one round is one sample on the page's coarse clock, and a loaded
    //    machine moves it a lot. Each round also gives where the time went:
    //    when the lists were done natively and queue_stats ran natively (the
    //    mark is set on the main thread just before the calls are sent), and
    //    when their answers reached the page.
    const auto c = numbers(run_js(view, R"JS(
        const chunk = makeBytes(256 * 1024);
        for (let i = 0; i < 20; i++) await bridge('queue_put', {key: 'slow' + i, kind: 'slow', payload: chunk});
        // The idle latency as the mean of 50 calls in a row: the page's clock
        // may count in whole milliseconds, too coarse for one call.
        const idle = [];
        for (let i = 0; i < 3; i++)
            idle.push(await timed(async () => { for (let k = 0; k < 50; k++) await bridge('queue_stats'); }) / 50);
        const one = await timed(() => bridge('queue_list', {kind: 'slow'}));
        const rounds = [];
        for (let round = 0; round < 21; round++) {
            await bridge('bench_mark');
            const t0 = performance.now();
            let first = Infinity, last = 0, before = 0, statsDone = false;
            // The answers are let go as they come, so that the page's memory
            // stays that of a page that shows them.
            const lists = [];
            for (let i = 0; i < 40; i++) {
                lists.push(bridge('queue_list', {kind: 'slow'}).then(() => {
                    const t = performance.now() - t0;
                    first = Math.min(first, t);
                    last = Math.max(last, t);
                    if (!statsDone) before++;
                    return null;
                }));
            }
            const behind = await timed(() => bridge('queue_stats'));
            statsDone = true;
            const stats = performance.now() - t0;
            await Promise.all(lists);
            const native = await bridge('bench_times');
            rounds.push([behind, stats, first, last, before, ...native]);
        }
        for (let i = 0; i < 20; i++) await bridge('queue_remove', {key: 'slow' + i});
        // The engine's own share: a bare call sent behind 40 bare calls in
        // flight waits for the engine to hand those over first; behind 40
        // bare answers of 5 MiB it also waits for their bytes to be carried.
        const bare = [], bareBig = [];
        for (let round = 0; round < 5; round++) {
            const ahead = [];
            for (let i = 0; i < 40; i++) ahead.push(rawTiny());
            bare.push(await timed(() => rawTiny()));
            await Promise.all(ahead);
        }
        await rawPut(makeBytes(20 * 256 * 1024));
        for (let round = 0; round < 3; round++) {
            const ahead = [];
            for (let i = 0; i < 40; i++) ahead.push(rawGet().then(() => null));
            bareBig.push(await timed(() => rawTiny()));
            await Promise.all(ahead);
        }
        // What the page does on top for the 40 answers: make the plain Arrays
        // of their bytes (the bridge's loop); one answer's worth, 20 entries
        // of 256 KiB, timed three times, makes forty.
        const convertOne = [];
        for (let round = 0; round < 3; round++) {
            convertOne.push(await timed(async () => {
                for (let e = 0; e < 20; e++) {
                    const out = new Array(chunk.length);
                    for (let b = 0; b < chunk.length; b++) out[b] = chunk[b];
                    if (out.length !== chunk.length) throw 'copy';
                }
            }));
        }
        const convert = 40 * median(convertOne);
        return [median(idle), one, median(bare), median(bareBig), convert, ...rounds.flat()].join(' ');
    )JS"));
    constexpr std::size_t kHead = 5, kPerRound = 8;
    if (c.size() > kHead && (c.size() - kHead) % kPerRound == 0) {
        const std::size_t n = (c.size() - kHead) / kPerRound;
        // The median and quartiles of field `f` over the rounds (nearest rank).
        const auto spread = [&](std::size_t f, double scale) {
            std::vector<double> v;
            for (std::size_t r = 0; r < n; ++r) v.push_back(c[kHead + r * kPerRound + f] * scale);
            std::sort(v.begin(), v.end());
            return std::vector<double>{v.front(), v[n / 4], v[n / 2], v[(3 * n) / 4], v.back()};
        };
        const double idle = c[0];
        const auto ratio = spread(0, 1 / idle);
        const auto behind = spread(0, 1);
        report("cheap_call_behind_40_slow", ratio[2], ratio[2] <= 10,
               "median at most 10x its idle latency",
               fmt("median of %.0f rounds; spread min %.1fx, quartiles %.1fx",
                   static_cast<double>(n), ratio[0], ratio[1]) +
                   fmt("-%.1fx, max %.1fx; ", ratio[3], ratio[4]) +
                   fmt("queue_stats %.1f ms behind (median), %.2f ms idle; ", behind[2], idle) +
                   fmt("one 5 MiB queue_list %.0f ms; a bare call behind 40 bare calls %.1f ms",
                       c[1], c[2]));
        // Where the time went, medians over the rounds, in ms after the calls
        // were sent.
        const auto stats_page = spread(1, 1), first = spread(2, 1), last = spread(3, 1),
                   before = spread(4, 1), lists_native = spread(5, 1), stats_start = spread(6, 1),
                   stats_end = spread(7, 1);
        std::printf(
            "cheap_call_timeline: %.2fx (reported only; the page received the 40 lists %.1fx later "
            "than they were done natively; medians over %zu rounds, ms after the calls were sent: "
            "the lists done natively by %.0f, answered to the page from %.0f to %.0f; queue_stats "
            "run natively from %.1f to %.1f, reached the page at %.0f after %.0f of the lists; "
            "a bare call behind 40 bare answers of 5 MiB %.0f ms; the page's Arrays of the 40 "
            "answers' bytes alone %.0f ms) met\n",
            last[2] / lists_native[2], last[2] / lists_native[2], n, lists_native[2], first[2],
            last[2], stats_start[2], stats_end[2], stats_page[2], before[2], c[3], c[4]);
        std::fflush(stdout);
    } else {
        std::fprintf(stderr, "ipc_bench: the cheap-call rounds gave no figures\n");
    }
}

}  // namespace

int main() {
    TempHome home;
    raw_dir = home.path() / "raw";
    std::filesystem::create_directories(raw_dir);
    MapAssets pages;
    pages.page("/index.html", "<!doctype html><meta charset=utf-8><body>ipc bench</body>");
    app::Context ctx;
    ctx.config.product_name = "ipc bench";
    ctx.config.version = "1.0.0";
    ctx.config.identifier = "org.example.ipcbench";
    ctx.assets = std::make_unique<MapAssets>(std::move(pages));
    ctx.package_info.name = "ipc bench";
    ctx.acl = authority();

    bool ran_bench = false;
    app::Builder builder;
    builder.invoke_handler({handle, traits});
    builder.setup([&](app::App& a) -> std::expected<void, std::string> {
        webview::Engine::of(a).register_scheme(kRawScheme, raw_request,
                                               {.secure = true, .cors_enabled = true});
        auto window = app::WindowBuilder(a, "main", app::WebviewUrl::app("index.html")).build();
        if (!window) return std::unexpected(window.error());
        WebKitWebView* view = webview::Engine::web_view(*window);
        if (wait_page(view, "webshell://localhost/index.html", std::chrono::minutes(2))) {
            run_bench(view);
            ran_bench = true;
        }
        window->close();
        return {};
    });
    auto ran = std::move(builder).run(std::move(ctx));
    if (!ran) std::fprintf(stderr, "ipc_bench: %s\n", ran.error().c_str());
    return ran && ran_bench ? 0 : 1;
}
