#include "platform/webview/ipc_transport.hpp"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <sched.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "platform/acl/authority.hpp"
#include "platform/app/asset_origin.hpp"
#include "platform/app/bridge_names.hpp"
#include "platform/app/invoke.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"
#include "platform/runtime/fatal.hpp"
#include "platform/url/url.hpp"
#include "platform/webview/body_join.hpp"
#include "platform/webview/call_ledger.hpp"
#include "platform/webview/callbacks.hpp"
#include "platform/webview/command_address.hpp"
#include "platform/webview/core.hpp"
#include "platform/webview/engine.hpp"
#include "platform/webview/ipc_pages.hpp"
#include "platform/webview/ipc_workers.hpp"

namespace webshell::webview {

namespace {

using namespace ipc;

// ---- Requests and responses -------------------------------------------------------

// One reference to a request, let go on the main thread whichever thread
// drops it (a request's last reference must not go on a worker).
class RequestRef {
  public:
    explicit RequestRef(WebKitURISchemeRequest* request) : request_(add_ref(request)) {}
    RequestRef(const RequestRef&) = delete;
    RequestRef& operator=(const RequestRef&) = delete;
    ~RequestRef() {
        if (!on_main_thread()) run_on_main([r = std::move(request_)]() mutable { r.reset(); });
    }
    WebKitURISchemeRequest* get() const { return request_.get(); }

  private:
    GRef<WebKitURISchemeRequest> request_;
};

// Bytes of `answer` that keep it alive; nothing is copied.
GRef<GBytes> bytes_of(const SharedAnswer& answer, const void* data, std::size_t size) {
    gpointer keep = GBox<SharedAnswer>::make(answer);
    return adopt_ref(g_bytes_new_with_free_func(data, size, GBox<SharedAnswer>::destroy, keep));
}

// Finishes a request with an answer (main thread), with `status` or, without
// one, 200 or 400 as the answer says. An answer with parts is sent as the
// header line, the header and the parts, none of them copied: the answer is
// let go when the engine has read them.
void respond(WebKitURISchemeRequest* request, const std::optional<std::string>& origin,
             const SharedAnswer& answer, std::optional<int> status = std::nullopt) {
    GRef<GInputStream> stream = adopt_ref(g_memory_input_stream_new());
    auto* memory = G_MEMORY_INPUT_STREAM(stream.get());
    std::size_t size = 0;
    auto add = [&](const void* data, std::size_t n) {
        g_memory_input_stream_add_bytes(memory, bytes_of(answer, data, n).get());
        size += n;
    };
    if (answer->has_parts) {
        std::string line = std::to_string(answer->json.size()) + "\n";
        size += line.size();
        g_memory_input_stream_add_bytes(memory, bytes_taking(std::move(line)).get());
    }
    add(answer->json.data(), answer->json.size());
    for (const std::vector<std::uint8_t>& part : answer->parts) add(part.data(), part.size());
    GRef<WebKitURISchemeResponse> response =
        adopt_ref(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
    webkit_uri_scheme_response_set_status(response.get(), status.value_or(answer->ok ? 200 : 400),
                                          nullptr);
    const std::string type(answer->has_parts ? app::kPartsContentType : "application/json");
    webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The engine's own Origin, echoed, so that the calling frame may read the
    // answer; nothing is decided by it here.
    if (origin)
        soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin->c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    // The page bridge tells the two answer forms apart by it.
    soup_message_headers_replace(headers, "Content-Type", type.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void respond(WebKitURISchemeRequest* request, const std::optional<std::string>& origin,
             app::Answer answer) {
    respond(request, origin, std::make_shared<const app::Answer>(std::move(answer)));
}

// The status that tells the page bridge to send a call again: the request
// was let go unanswered, and the call runs or has run all the same.
constexpr int kSendAgainStatus = app::kSendAgainStatus;

// A request waiting for its answer, finished once whichever path gets there
// first (main thread).
class PendingRequest {
  public:
    PendingRequest(WebKitURISchemeRequest* request, std::optional<std::string> origin)
        : ref_(request), origin_(std::move(origin)) {}
    void answer(const SharedAnswer& answer) {
        require_main_thread("a request's answer");
        if (std::exchange(finished_, true)) return;
        respond(ref_.get(), origin_, answer);
    }
    void send_again() {
        require_main_thread("a request's answer");
        if (std::exchange(finished_, true)) return;
        respond(ref_.get(), origin_,
                std::make_shared<const app::Answer>(app::error_answer("send the call again")),
                kSendAgainStatus);
    }
    Attempt attempt(const std::shared_ptr<PendingRequest>& self, std::uint64_t number) {
        return Attempt{[self](const SharedAnswer& a) { self->answer(a); },
                       [self] { self->send_again(); }, number};
    }

  private:
    RequestRef ref_;
    std::optional<std::string> origin_;
    bool finished_ GUARDED_BY(main_thread) = false;
};

// ---- The caller ---------------------------------------------------------------------

// Who called, from the engine's Origin header.
[[nodiscard]] std::expected<acl::Caller, std::string> caller_of(std::string_view origin) {
    // The engine gives asset-scheme pages a scheme-and-host origin; the URL
    // Standard would call it opaque, so it is recognised by its exact text.
    if (origin == app::kAssetOrigin) return acl::Caller::own_pages();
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

// ---- The scheme handler ----------------------------------------------------------

GRef<GInputStream> body_of(WebKitURISchemeRequest* request) {
    return adopt_ref(webkit_uri_scheme_request_get_http_body(request));
}

// Answers a piece's request once its bytes are read.
std::function<void()> received(const std::shared_ptr<PendingRequest>& pending) {
    return [pending] {
        pending->answer(std::make_shared<const app::Answer>(app::Answer{true, "null", {}, false}));
    };
}

void handle_request(Engine& engine, WebKitURISchemeRequest* request) {
    require_main_thread("the bridge's handler");
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    std::optional<std::string> origin;
    if (headers) {
        if (const char* o = soup_message_headers_get_one(headers, "Origin")) origin = o;
    }
    auto refuse = [&](std::string_view message) {
        respond(request, origin, app::error_answer(message));
    };
    // A request under an identity that is not live: the page bridge knows by
    // the status that nothing ran, and may take a new identity.
    auto refuse_gone = [&](std::string_view command) {
        respond(request, origin,
                std::make_shared<const app::Answer>(app::error_answer(dropped(command))),
                app::kGoneStatus);
    };

    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    std::optional<ViewInfo> info = view ? engine.lookup(view) : std::nullopt;
    if (!info) return refuse("the call did not come from a web view of this application");

    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (!method || std::string_view(method) != "POST")
        return refuse("command calls are POST requests");

    auto address = command_of(webkit_uri_scheme_request_get_uri(request));
    if (!address) return refuse(address.error());
    const std::string* key = &address->command;

    if (!origin) return refuse("the call carries no origin");
    auto caller = caller_of(*origin);
    if (!caller) return refuse(caller.error());

    const app::Context& context = info->app.context();
    if (!context.acl) return refuse("the application has no access control");
    auto grant = context.acl->check(*key, info->window_label, info->webview_label, *caller);
    if (!grant) return refuse(grant.error());

    // Admitted. A bridge asking for its page identity gets one.
    std::shared_ptr<PageState> page = page_state(view);
    if (address->new_page) {
        std::string id = "\"" + page->ledger.issue(*origin) + "\"";
        return respond(request, origin, app::Answer{true, std::move(id), {}, false});
    }
    // A tagged request first hands over the page's acknowledgements; one that
    // carries nothing else is answered here.
    const CallTag* tag = address->tag ? &*address->tag : nullptr;
    // An identity that is not live: a request of a page that has gone, held
    // back by the engine until after it went (the page that follows did not
    // make it), or one the shell never issued or has let go.
    if (tag && !page->ledger.live(*origin, tag->page)) return refuse_gone(*key);
    if (tag) {
        page->ledger.acknowledge(*origin, tag->page, tag->acks);
        if (tag->left) page->ledger.leave(*origin, tag->page);
        keep_expiring(page);
    }
    if (tag && (!tag->call || tag->left))
        return respond(request, origin, app::Answer{true, "null", {}, false});
    auto pending = std::make_shared<PendingRequest>(request, origin);
    std::optional<CallKey> call_key;
    const PieceTag* piece = tag && tag->piece ? &*tag->piece : nullptr;
    if (tag) {
        call_key = CallKey{*origin, tag->page, *tag->call};
        const bool known = page->ledger.knows(*call_key);
        // A call begins with its first piece, and a page has only so many
        // calls in pieces open.
        if (piece && piece->index > 0 && !known)
            return refuse("piece " + std::to_string(piece->index) +
                          " of a call whose first piece never came");
        if (piece && !known && page->pieces.size() >= app::kOpenPieceCalls)
            return refuse(app::about_command(*key, " was refused: its page has " +
                                                       std::to_string(app::kOpenPieceCalls) +
                                                       " calls in pieces open already"));
        // A call sent again is answered by its first run, never run twice;
        // each further piece becomes the request that waits for the answer.
        switch (page->ledger.admit(*call_key, *key,
                                   pending->attempt(pending, tag->attempt.value_or(0)),
                                   CallLedger::Clock::now())) {
            case CallLedger::Admission::Run:
                break;
            case CallLedger::Admission::Repeat:
                if (piece)
                    offer_piece(page, *call_key, *key, *piece, body_of(request), received(pending));
                return;
            case CallLedger::Admission::Gone:
                return refuse_gone(*key);
            case CallLedger::Admission::TooFar:
                return refuse(app::about_command(*key, " was refused: its page has " +
                                                           std::to_string(CallLedger::kCallWindow) +
                                                           " calls on their way already"));
        }
    }

    // From here on the call is answered through its resolver.
    app::BodyFormat format = app::BodyFormat::Json;
    if (headers) {
        const char* type = soup_message_headers_get_content_type(headers, nullptr);
        const std::string_view t = type ? type : "";
        if (t == "application/octet-stream") format = app::BodyFormat::Raw;
        if (t == app::kPartsContentType) format = app::BodyFormat::Parts;
    }
    // A tagged call's answer goes through the ledger, which keeps it for a
    // repeat and hands it to the call's latest request.
    auto deliver = [pending, weak = std::weak_ptr<PageState>(page), call_key](SharedAnswer answer) {
        require_main_thread("a call's answer");
        if (call_key) {
            std::shared_ptr<PageState> p = weak.lock();
            if (p) {
                p->pieces.erase(*call_key);
                if (p->ledger.finish(*call_key, answer, CallLedger::Clock::now()))
                    return keep_expiring(p);
            }
        }
        pending->answer(answer);
    };
    app::AnswerSink sink = [deliver](app::Answer answer) {
        auto shared = std::make_shared<const app::Answer>(std::move(answer));
        if (on_main_thread()) return deliver(std::move(shared));
        run_on_main(
            [deliver, shared = std::move(shared)]() mutable { deliver(std::move(shared)); });
    };

    auto work = std::make_unique<Admitted>();
    work->core = app::detail::engine_core(info->app).shared_from_this();
    work->key = *key;
    work->format = format;
    work->site.app = info->app;
    work->site.window = info->app.window(info->window_label);
    work->site.window_label = info->window_label;
    work->site.webview_label = info->webview_label;
    work->grant = std::move(*grant);
    work->resolver = app::Resolver(*key, std::move(sink));
    work->page = page;
    work->generation = work->page->generation;

    if (piece) {
        // Its pieces are read as they come; it goes to a worker once whole.
        auto call = std::make_shared<PieceCall>(*key, piece->count);
        call->work = std::move(work);
        page->pieces[*call_key] = call;
        return offer_piece(page, *call_key, *key, *piece, body_of(request), received(pending));
    }
    // A command that reads no arguments never has its body read.
    const bool app_command = !key->starts_with(acl::kCommandKeyPrefix);
    const app::CommandTraits traits =
        app_command ? info->app.command_handler().traits(*key) : app::CommandTraits{};
    if (!traits.ignores_arguments) work->body = body_of(request);

    app::Lane lane = traits.lane;
    if (lane == app::Lane::Main) {
        if (read_small_body(*work, kMainThreadBody)) return run_call(*work);
        lane = app::Lane::Quick;
    }
    start_on_worker(lane, std::move(work));
}

}  // namespace

std::uint64_t request_body_bytes_read() {
    return ipc::body_bytes_read.load();
}

void install_ipc(Engine& engine) {
    Engine* e = &engine;
    engine.register_scheme(
        std::string(app::kIpcScheme),
        [e](WebKitURISchemeRequest* request) { handle_request(*e, request); },
        Engine::SchemeOptions{.secure = true, .cors_enabled = true});
    engine.add_user_script(page_bridge_script());
}

}  // namespace webshell::webview
