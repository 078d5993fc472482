// ipc_bench: the command bridge against the engine's raw transport, measured in
// the same run. One line per figure:
//   name: value (target ...; details) met|missed
// The exit status is 0 either way (1 only when the bench itself cannot run).
//
// The raw transport is a second custom scheme on the same engine, with the
// same options as the IPC scheme and a handler that reads the body, decodes
// nothing, checks nothing and answers at once on the main thread. The page
// sends both the same JSON text.
//
// Usage: xvfb-run -a ipc_bench   (needs a display)
#include <gio/gio.h>
#include <libsoup/soup.h>
#include <webkit/webkit.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/acl/authority.hpp"
#include "platform/app/app.hpp"
#include "platform/app/invoke.hpp"
#include "platform/app/window.hpp"
#include "platform/json/writer.hpp"
#include "platform/webview/engine.hpp"
#include "tests/harness/harness.hpp"

using namespace webshell;
using namespace webshell::test;

namespace {

constexpr const char* raw_scheme = "rawipc";

// ---- the application ----------------------------------------------------------------

bool handle(app::Invoke& call) {
    if (call.command() == "tiny") {
        call.resolve_json("null");
        return true;
    }
    if (call.command() == "bytes") {
        auto payload = call.arg_bytes("payload");
        if (!payload) {
            call.reject(payload.error());
            return true;
        }
        call.resolve_json(std::to_string(payload->size()));
        return true;
    }
    return false;
}

std::shared_ptr<acl::Authority> authority() {
    const std::vector<std::string_view> commands = {"tiny", "bytes"};
    acl::Manifests manifests;
    manifests.emplace(std::string(acl::kAppManifest), acl::rule_manifest(commands));
    acl::ResolvedGrants grants;
    grants.has_app_manifest = true;
    acl::CapabilityBuilder own("bench");
    own.window("main").permission("allow-tiny").permission("allow-bytes");
    if (auto r =
            acl::resolve_capability(grants, manifests, own.capability(), acl::build_platform());
        !r) {
        std::fprintf(stderr, "ipc_bench: %s\n", r.error().c_str());
    }
    return std::make_shared<acl::Authority>(std::move(manifests), std::move(grants));
}

// The raw transport: read the body, answer its length.
void raw_request(WebKitURISchemeRequest* request) {
    std::size_t size = 0;
    if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
        std::string text;
        std::vector<char> chunk(256 * 1024);
        for (;;) {
            const gssize n =
                g_input_stream_read(body, chunk.data(), chunk.size(), nullptr, nullptr);
            if (n <= 0) break;
            text.append(chunk.data(), static_cast<std::size_t>(n));
        }
        size = text.size();
        g_object_unref(body);
    }
    auto* answer = new std::string(std::to_string(size));
    GBytes* bytes = g_bytes_new_with_free_func(
        answer->data(), answer->size(),
        [](gpointer p) noexcept { delete static_cast<std::string*>(p); }, answer);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(response, "application/json");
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

// ---- page script ------------------------------------------------------------------

struct Settled {
    bool done = false;
    std::string result;
};

void on_settled(GObject* source, GAsyncResult* res, gpointer data) noexcept {
    auto* s = static_cast<Settled*>(data);
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
    if (!value) {
        s->result = std::string("error: ") + (error ? error->message : "?");
        if (error) g_error_free(error);
    } else {
        char* text = jsc_value_to_string(value);
        s->result = text ? text : "";
        g_free(text);
        g_object_unref(value);
    }
    s->done = true;
}

// Runs an async function body in the page and gives its result as text.
std::string run_js(WebKitWebView* view, const std::string& body) {
    Settled s;
    webkit_web_view_call_async_javascript_function(view, body.c_str(),
                                                   static_cast<gssize>(body.size()), nullptr,
                                                   nullptr, nullptr, nullptr, on_settled, &s);
    run_until([&] { return s.done; }, std::chrono::minutes(20));
    return s.result;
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

// The page's helpers: `bridge(cmd, args)` and `raw(cmd, args)` send the same
// JSON text, through the bridge or the raw scheme.
const std::string page_helpers = R"JS(
window.raw = (cmd, args) => fetch('rawipc://localhost/' + cmd, {
    method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify(args)
}).then(r => r.json());
window.bridge = (cmd, args) => __webshell__.invoke(cmd, args);
window.median = xs => xs.slice().sort((a, b) => a - b)[xs.length >> 1];
window.makeBytes = n => { const a = new Array(n); for (let i = 0; i < n; i++) a[i] = (i * 7 + (i >> 11)) & 255; return a; };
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

void run_bench(WebKitWebView* view) {
    if (run_js(view, page_helpers) != "ready") {
        std::fprintf(stderr, "ipc_bench: the page helpers did not load\n");
        return;
    }

    // 1. Latency of 1,000 sequential tiny calls, three rounds each, alternating.
    const std::string tiny = R"JS(
        const times = {bridge: [], raw: []};
        for (let w = 0; w < 100; w++) { await bridge('tiny', {i: w}); await raw('tiny', {i: w}); }
        for (let round = 0; round < 3; round++) {
            for (const via of ['raw', 'bridge']) {
                const f = window[via];
                const t0 = performance.now();
                for (let i = 0; i < 1000; i++) await f('tiny', {i});
                times[via].push(performance.now() - t0);
            }
        }
        return median(times.bridge) + ' ' + median(times.raw);
    )JS";
    const std::string t = run_js(view, tiny);
    const double bridge_ms = number(t.substr(0, t.find(' ')));
    const double raw_ms = number(t.substr(t.find(' ') + 1));
    const double latency = bridge_ms / raw_ms;
    report("tiny_call_latency", latency, latency <= 1.3, "at most 1.3x the raw round trip",
           fmt("bridge %.3f ms, raw %.3f ms per call", bridge_ms / 1000, raw_ms / 1000));

    // 2. Throughput of a call carrying a 10 MiB byte array.
    const std::string ten = R"JS(
        const payload = makeBytes(10 * 1024 * 1024);
        const times = {bridge: [], raw: []};
        for (let round = 0; round < 3; round++) {
            for (const via of ['raw', 'bridge']) {
                const t0 = performance.now();
                const n = await window[via]('bytes', {payload});
                times[via].push(performance.now() - t0);
                if (via === 'bridge' && n !== payload.length) throw 'wrong answer ' + n;
            }
        }
        return median(times.bridge) + ' ' + median(times.raw);
    )JS";
    const std::string b = run_js(view, ten);
    const double bridge_s = number(b.substr(0, b.find(' '))) / 1000;
    const double raw_s = number(b.substr(b.find(' ') + 1)) / 1000;
    const double mib = 10.0;
    const double throughput = raw_s / bridge_s;
    report("bytes_10mib_throughput", throughput, throughput >= 0.7,
           "at least 0.7x the raw transport's",
           fmt("bridge %.1f MiB/s, raw %.1f MiB/s of payload", mib / bridge_s, mib / raw_s));

    // 3. Peak resident memory of this (the UI) process for a 40 MiB call.
    const std::string body_size = run_js(view, R"JS(
        window.big = makeBytes(40 * 1024 * 1024);
        return String(JSON.stringify({payload: big}).length);
    )JS");
    const double body = number(body_size);
    run_for(std::chrono::seconds(1));
    const bool reset = reset_peak_rss();
    const long before = status_kib("VmRSS");
    const std::string n = run_js(view, "return String(await bridge('bytes', {payload: big}));");
    const long peak = status_kib("VmHWM");
    run_js(view, "window.big = null; return '';");
    if (!reset || before < 0 || peak < 0 || number(n) != 40.0 * 1024 * 1024) {
        std::fprintf(stderr, "ipc_bench: the peak memory could not be measured (%s)\n",
                     n.substr(0, 200).c_str());
        return;
    }
    const double added = static_cast<double>(peak - before) * 1024.0;
    const double ratio = added / body;
    report("bytes_40mib_peak_rss", ratio, ratio <= 2.5, "at most 2.5x the request body",
           fmt("peak %.0f MB, %.0f MB above the %.0f MB before the call",
               static_cast<double>(peak) * 1024 / 1e6, added / 1e6,
               static_cast<double>(before) * 1024 / 1e6) +
               fmt("; request body %.0f MB", body / 1e6));
}

}  // namespace

int main() {
    TempHome home;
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
    builder.invoke_handler(handle);
    builder.setup([&](app::App& a) -> std::expected<void, std::string> {
        webview::Engine::of(a).register_scheme(raw_scheme, raw_request,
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
