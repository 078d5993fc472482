#include "platform/webview/ipc_transport.hpp"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <webkit/webkit.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <thread>

#include "platform/acl/authority.hpp"
#include "platform/app/asset_origin.hpp"
#include "platform/app/bridge_names.hpp"
#include "platform/app/invoke.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"
#include "platform/runtime/fatal.hpp"
#include "platform/url/url.hpp"
#include "platform/webview/core.hpp"
#include "platform/webview/engine.hpp"

namespace webshell::webview {

namespace {

// ---- Requests and responses -------------------------------------------------------

// One reference to a request, let go on the main thread whichever thread
// drops it (a request's last reference must not go on a worker).
class RequestRef {
  public:
    explicit RequestRef(WebKitURISchemeRequest* request)
        : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
    RequestRef(const RequestRef&) = delete;
    RequestRef& operator=(const RequestRef&) = delete;
    ~RequestRef() {
        WebKitURISchemeRequest* r = request_;
        if (on_main_thread())
            g_object_unref(r);
        else
            run_on_main([r] { g_object_unref(r); });
    }
    WebKitURISchemeRequest* get() const { return request_; }

  private:
    WebKitURISchemeRequest* request_;
};

void free_string(gpointer data) noexcept {
    delete static_cast<std::string*>(data);
}

// Finishes a request with an answer (main thread).
void respond(WebKitURISchemeRequest* request, const std::optional<std::string>& origin,
             app::Answer answer) {
    auto* text = new std::string(std::move(answer.json));
    GBytes* bytes = g_bytes_new_with_free_func(text->data(), text->size(), free_string, text);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, answer.ok ? 200 : 400, nullptr);
    webkit_uri_scheme_response_set_content_type(response, "application/json");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The engine's own Origin, echoed, so that the calling frame may read the
    // answer; nothing is decided by it here.
    if (origin)
        soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin->c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

app::Answer error_answer(std::string_view message) {
    std::string json;
    json::escape_string(json, message);
    return app::Answer{false, std::move(json)};
}

// ---- The command's address --------------------------------------------------------

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The command name of "ipc://localhost/<percent-encoded name>".
std::expected<std::string, std::string> command_of(std::string_view uri) {
    auto bad = [&] {
        std::string m = "not a command address: ";
        m += uri.substr(0, 200);
        return std::unexpected(std::move(m));
    };
    if (!uri.starts_with(app::ipc_base)) return bad();
    std::string_view rest = uri.substr(app::ipc_base.size());
    if (rest.empty() || rest.find_first_of("?#/") != std::string_view::npos) return bad();
    std::string name;
    name.reserve(rest.size());
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            name.push_back(rest[i]);
            continue;
        }
        if (i + 2 >= rest.size()) return bad();
        const int hi = hex_value(rest[i + 1]), lo = hex_value(rest[i + 2]);
        if (hi < 0 || lo < 0) return bad();
        name.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    if (json::first_invalid_utf8(name))
        return std::unexpected("the command name is not valid UTF-8");
    return name;
}

// ---- The caller ---------------------------------------------------------------------

// Who called, from the engine's Origin header.
std::expected<acl::Caller, std::string> caller_of(std::string_view origin) {
    // The engine gives asset-scheme pages a scheme-and-host origin; the URL
    // Standard would call it opaque, so it is recognised by its exact text.
    if (origin == app::asset_origin) return acl::Caller::own_pages();
    if (origin == "null") return std::unexpected("calls from an opaque origin are refused");
    auto parsed = url::parse(origin);
    if (!parsed) return std::unexpected("the caller's origin is not a valid origin");
    url::Origin o = parsed->origin();
    if (o.is_opaque()) return std::unexpected("calls from an opaque origin are refused");
    // An Origin header is an origin's serialisation and nothing more.
    if (o.serialize() != origin)
        return std::unexpected("the caller's origin is not a valid origin");
    return acl::Caller::remote(std::move(o));
}

// ---- Workers ------------------------------------------------------------------------

// A call admitted on the main thread, on its way to a worker.
struct Admitted {
    std::shared_ptr<app::detail::AppCore> core;
    std::string key;
    bool raw = false;
    GInputStream* body = nullptr;  // owned; null for a request without a body
    app::CallSite site;
    std::vector<acl::ResolvedCommand> grant;
    app::Resolver resolver;

    ~Admitted() {
        if (body) g_object_unref(body);
    }
};

// A failure of command code on a worker ends the application as one on the
// main thread would: its loop stops and `Builder::run` raises it again.
void fail_application(const std::shared_ptr<app::detail::AppCore>& core,
                      std::exception_ptr error) noexcept {
    try {
        std::weak_ptr<app::detail::AppCore> weak = core;
        run_on_main([weak, error] {
            if (auto c = weak.lock()) c->fail(error);
        });
    } catch (...) {
        // Out of memory while reporting: nothing better to do than go on.
    }
}

void run_call(Admitted& work) noexcept {
    rt::set_thread_name("ipc-worker");
    try {
        GInputStream* body = work.body;
        json::Source source = [body](char* buf,
                                     std::size_t n) -> std::expected<std::size_t, std::string> {
            if (!body) return std::size_t(0);
            GError* error = nullptr;
            const gssize got = g_input_stream_read(body, buf, n, nullptr, &error);
            if (got < 0) {
                std::string m = "the request body could not be read: ";
                m += error ? error->message : "unknown error";
                if (error) g_error_free(error);
                return std::unexpected(std::move(m));
            }
            return static_cast<std::size_t>(got);
        };
        auto arguments = app::read_arguments(work.key, work.raw, source);
        if (work.body) {
            g_object_unref(work.body);
            work.body = nullptr;
        }
        if (!arguments) {
            work.resolver.reject(arguments.error());
            return;
        }
        app::App application(work.core);
        app::Invoke call(work.key, std::move(*arguments), std::move(work.site),
                         std::move(work.grant), std::move(work.resolver));
        app::deliver(application, std::move(call));
    } catch (const rt::FatalError&) {
        // The fatal-error hook has reported it on this thread.
        fail_application(work.core, std::current_exception());
    } catch (const std::exception& e) {
        // Anything else that escapes command code is a fatal error too.
        try {
            rt::fatal(std::string("command ") + work.key + " failed: " + e.what());
        } catch (...) {
            fail_application(work.core, std::current_exception());
        }
    } catch (...) {
        try {
            rt::fatal(std::string("command ") + work.key + " failed");
        } catch (...) {
            fail_application(work.core, std::current_exception());
        }
    }
}

void pool_entry(gpointer data, gpointer) noexcept {
    std::unique_ptr<Admitted> work(static_cast<Admitted*>(data));
    run_call(*work);
    // The application's last reference must not go on a worker: its engine's
    // objects belong to the main thread.
    std::shared_ptr<app::detail::AppCore> core = std::move(work->core);
    work.reset();
    try {
        run_on_main([core = std::move(core)]() mutable { core.reset(); });
    } catch (...) {
        // Out of memory: the reference goes here after all.
    }
}

// The workers that read and run admitted calls, shared by every application of
// the process.
GThreadPool* workers() {
    static GThreadPool* pool = [] {
        const unsigned n = std::clamp(std::thread::hardware_concurrency(), 4u, 16u);
        return g_thread_pool_new(pool_entry, nullptr, static_cast<gint>(n), FALSE, nullptr);
    }();
    return pool;
}

// ---- The scheme handler ----------------------------------------------------------

void handle_request(Engine& engine, WebKitURISchemeRequest* request) {
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    std::optional<std::string> origin;
    if (headers) {
        if (const char* o = soup_message_headers_get_one(headers, "Origin")) origin = o;
    }
    auto refuse = [&](std::string_view message) {
        respond(request, origin, error_answer(message));
    };

    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    std::optional<ViewInfo> info = view ? engine.lookup(view) : std::nullopt;
    if (!info) return refuse("the call did not come from a web view of this application");

    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (!method || std::string_view(method) != "POST")
        return refuse("command calls are POST requests");

    auto key = command_of(webkit_uri_scheme_request_get_uri(request));
    if (!key) return refuse(key.error());

    if (!origin) return refuse("the call carries no origin");
    auto caller = caller_of(*origin);
    if (!caller) return refuse(caller.error());

    const app::Context& context = info->app.context();
    if (!context.acl) return refuse("the application has no access control");
    auto grant = context.acl->check(*key, info->window_label, info->webview_label, *caller);
    if (!grant) return refuse(grant.error());

    // Admitted: from here on the call is answered through its resolver.
    bool raw = false;
    if (headers) {
        const char* type = soup_message_headers_get_content_type(headers, nullptr);
        raw = type && std::string_view(type) == "application/octet-stream";
    }
    auto ref = std::make_shared<RequestRef>(request);
    app::AnswerSink sink = [ref, origin](app::Answer answer) {
        run_on_main([ref, origin, answer = std::move(answer)]() mutable {
            respond(ref->get(), origin, std::move(answer));
        });
    };

    auto work = std::make_unique<Admitted>();
    work->core = info->app.core().shared_from_this();
    work->key = *key;
    work->raw = raw;
    // A command that reads no arguments never has its body read.
    const bool app_command = !key->starts_with(acl::kCommandKeyPrefix);
    const app::CommandTraits traits =
        app_command ? info->app.command_handler().traits(*key) : app::CommandTraits{};
    if (!traits.ignores_arguments) work->body = webkit_uri_scheme_request_get_http_body(request);
    work->site.app = info->app;
    work->site.window = info->app.window(info->window_label);
    work->site.window_label = info->window_label;
    work->site.webview_label = info->webview_label;
    work->grant = std::move(*grant);
    work->resolver = app::Resolver(*key, std::move(sink));

    GError* error = nullptr;
    if (!g_thread_pool_push(workers(), work.get(), &error)) {
        // The resolver answers the call as the work goes.
        if (error) g_error_free(error);
        return;
    }
    work.release();  // the worker owns it now
}

}  // namespace

void install_ipc(Engine& engine) {
    Engine* e = &engine;
    engine.register_scheme(
        std::string(app::ipc_scheme),
        [e](WebKitURISchemeRequest* request) { handle_request(*e, request); },
        Engine::SchemeOptions{.secure = true, .cors_enabled = true});
    engine.add_user_script(page_bridge_script());
}

}  // namespace webshell::webview
