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
#include "platform/runtime/fatal.hpp"
#include "platform/text/utf8.hpp"
#include "platform/url/url.hpp"
#include "platform/webview/body_join.hpp"
#include "platform/webview/call_ledger.hpp"
#include "platform/webview/callbacks.hpp"
#include "platform/webview/core.hpp"
#include "platform/webview/engine.hpp"

namespace webshell::webview {

namespace {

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
constexpr int kSendAgainStatus = 503;

// A request waiting for its answer, finished once whichever path gets there
// first (main thread).
class PendingRequest {
  public:
    PendingRequest(WebKitURISchemeRequest* request, std::optional<std::string> origin)
        : ref_(request), origin_(std::move(origin)) {}
    void answer(const SharedAnswer& answer) {
        if (std::exchange(finished_, true)) return;
        respond(ref_.get(), origin_, answer);
    }
    void send_again() {
        if (std::exchange(finished_, true)) return;
        respond(ref_.get(), origin_,
                std::make_shared<const app::Answer>(app::error_answer("send the call again")),
                kSendAgainStatus);
    }
    Attempt attempt(const std::shared_ptr<PendingRequest>& self) {
        return Attempt{[self](const SharedAnswer& a) { self->answer(a); },
                       [self] { self->send_again(); }};
    }

  private:
    RequestRef ref_;
    std::optional<std::string> origin_;
    bool finished_ = false;
};

// ---- The command's address --------------------------------------------------------

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One request of a call sent in pieces: which piece, of how many.
struct PieceTag {
    std::size_t index = 0;
    std::size_t count = 0;
};

// The call identity a request may carry in its query: the page bridge's
// identity, the call's number, the piece of the call the request carries
// and the numbers of answers the page has read.
struct CallTag {
    std::string page;
    std::optional<std::uint64_t> call;  // absent: only acknowledgements
    std::optional<PieceTag> piece;      // absent: the whole call
    std::vector<std::uint64_t> acks;
};

struct CommandAddress {
    std::string command;
    std::optional<CallTag> tag;  // absent: an untagged call, run every time
};

constexpr std::size_t kPageIdLength = 32;
constexpr std::size_t kMaxAcks = 256;
// The largest call number: what a page script counts exactly.
constexpr std::uint64_t kMaxCallNumber = (std::uint64_t(1) << 53) - 1;

// A call number: decimal, from 1, without leading zeros.
std::optional<std::uint64_t> call_number(std::string_view text) {
    if (text.empty() || text.size() > 16 || text.front() == '0') return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (n > kMaxCallNumber) return std::nullopt;
    return n;
}

// The most pieces a call is sent in.
constexpr std::size_t kMaxPieces = 1 << 16;

// A piece's index: decimal, from 0, without leading zeros.
std::optional<std::size_t> piece_index(std::string_view text) {
    if (text == "0") return 0;
    auto n = call_number(text);
    if (!n || *n >= kMaxPieces) return std::nullopt;
    return static_cast<std::size_t>(*n);
}

// "page=<32 lower-case hex digits>[&call=<number>[&piece=<index>&pieces=<count>]]
// [&ack=<number>,...]", with a call number, acknowledgements or both; nothing
// else. A call sent in pieces names its piece, from 0, and their count, from 2.
std::optional<CallTag> call_tag(std::string_view query) {
    CallTag tag;
    bool page = false, acks = false;
    std::optional<std::size_t> piece, pieces;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (amp != std::string_view::npos && query.empty()) return std::nullopt;
        const std::size_t eq = item.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        const std::string_view name = item.substr(0, eq), value = item.substr(eq + 1);
        if (name == "page" && !page) {
            if (value.size() != kPageIdLength || !std::ranges::all_of(value, [](char c) {
                    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                }))
                return std::nullopt;
            tag.page = value;
            page = true;
        } else if (name == "call" && !tag.call) {
            tag.call = call_number(value);
            if (!tag.call) return std::nullopt;
        } else if (name == "piece" && !piece) {
            piece = piece_index(value);
            if (!piece) return std::nullopt;
        } else if (name == "pieces" && !pieces) {
            pieces = piece_index(value);
            if (!pieces || *pieces < 2) return std::nullopt;
        } else if (name == "ack" && !acks) {
            acks = true;
            for (std::string_view rest = value;;) {
                const std::size_t comma = rest.find(',');
                auto n = call_number(rest.substr(0, comma));
                if (!n || tag.acks.size() == kMaxAcks) return std::nullopt;
                tag.acks.push_back(*n);
                if (comma == std::string_view::npos) break;
                rest = rest.substr(comma + 1);
            }
        } else {
            return std::nullopt;
        }
    }
    if (!page || (!tag.call && !acks)) return std::nullopt;
    if (piece || pieces) {
        if (!piece || !pieces || !tag.call || *piece >= *pieces) return std::nullopt;
        tag.piece = PieceTag{*piece, *pieces};
    }
    return tag;
}

// The command name of "ipc://localhost/<percent-encoded name>[?<call tag>]".
[[nodiscard]] std::expected<CommandAddress, std::string> command_of(std::string_view uri) {
    auto bad = [&] {
        std::string m = "not a command address: ";
        m += uri.substr(0, 200);
        return std::unexpected(std::move(m));
    };
    if (!uri.starts_with(app::kIpcBase)) return bad();
    std::string_view rest = uri.substr(app::kIpcBase.size());
    CommandAddress address;
    if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
        address.tag = call_tag(rest.substr(q + 1));
        if (!address.tag) return bad();
        rest = rest.substr(0, q);
    }
    if (rest.empty() || rest.find_first_of("?#/") != std::string_view::npos) return bad();
    std::string& name = address.command;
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
    if (!text::is_valid(name)) return std::unexpected("the command name is not valid UTF-8");
    return address;
}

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

// ---- The calling page ---------------------------------------------------------------

// What the bridge knows of the page a web view shows: a call made by one
// page and not yet started when the view has gone on to another page (a
// reload, a navigation) or has been destroyed is dropped, not run.
//
// Thread safety: written on the main thread, read by workers; the ledger and
// the sweep flag are the main thread's alone.
struct PageState {
    std::atomic<std::uint64_t> generation{0};
    std::atomic<bool> gone{false};
    // The tagged calls of the page the view shows.
    CallLedger ledger;
    // Its calls sent in pieces that are still being read, by call.
    struct Joining {
        std::string command;
        std::shared_ptr<BodyJoin> join;
    };
    std::map<CallKey, Joining> joins;
    bool sweeping = false;

    // The page has gone: its calls stop waiting for their pieces.
    void forget() {
        ledger.clear();
        for (auto& [key, joining] : joins)
            joining.join->fail("the page that made the call has gone");
        joins.clear();
    }
};

constexpr const char* kPageStateKey = "webshell-ipc-page";

using PageBox = GBox<std::shared_ptr<PageState>>;

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) noexcept {
    if (event == WEBKIT_LOAD_COMMITTED) {
        PageBox::of(data)->generation++;
        PageBox::of(data)->forget();
    }
}

void on_view_destroyed(GtkWidget*, gpointer data) noexcept {
    PageBox::of(data)->gone = true;
    PageBox::of(data)->forget();
}

// While a page's ledger keeps answers, it is swept now and then, so an answer
// the page never acknowledged goes even when the page makes no more calls.
gboolean sweep(gpointer data) noexcept {
    std::shared_ptr<PageState> page = GBox<std::weak_ptr<PageState>>::of(data).lock();
    if (!page) return G_SOURCE_REMOVE;
    page->ledger.expire(CallLedger::Clock::now());
    if (page->ledger.kept() > 0) return G_SOURCE_CONTINUE;
    page->sweeping = false;
    return G_SOURCE_REMOVE;
}

void keep_sweeping(const std::shared_ptr<PageState>& page) {
    if (page->sweeping || page->ledger.kept() == 0) return;
    page->sweeping = true;
    constexpr auto kEvery = std::chrono::duration_cast<std::chrono::seconds>(CallLedger::kKeep);
    g_timeout_add_seconds_full(G_PRIORITY_LOW, static_cast<guint>(kEvery.count()), sweep,
                               GBox<std::weak_ptr<PageState>>::make(page),
                               GBox<std::weak_ptr<PageState>>::destroy);
}

// The page state of a web view, made when it first calls (main thread).
std::shared_ptr<PageState> page_state(WebKitWebView* view) {
    if (gpointer known = g_object_get_data(G_OBJECT(view), kPageStateKey))
        return PageBox::of(known);
    gpointer state = PageBox::make(std::make_shared<PageState>());
    g_object_set_data_full(G_OBJECT(view), kPageStateKey, state, PageBox::destroy);
    // The data lives as long as the view, so the handlers' pointer does too.
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), state);
    g_signal_connect(view, "destroy", G_CALLBACK(on_view_destroyed), state);
    return PageBox::of(state);
}

std::string dropped(std::string_view key) {
    return app::about_command(key, " was dropped: the page that made the call has gone");
}

// ---- Workers ------------------------------------------------------------------------

// A call admitted on the main thread, on its way to a worker.
struct Admitted {
    std::shared_ptr<app::detail::AppCore> core;
    std::string key;
    app::BodyFormat format = app::BodyFormat::Json;
    GRef<GInputStream> body;  // null for a request without a body
    std::string head;         // the body's first bytes, already read
    // A call sent in pieces reads its body from here instead.
    std::shared_ptr<BodyJoin> join;
    std::shared_ptr<PageState> page;
    std::uint64_t generation = 0;  // of the page that made the call
    app::CallSite site;
    std::vector<acl::ResolvedCommand> grant;
    app::Resolver resolver;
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

// Bytes of request bodies read from the engine, by every application.
std::atomic<std::uint64_t> body_bytes_read{0};

// Reads the body into `work.head` while it stays within `max` bytes; true
// when it ended there (the stream is then let go).
bool read_small_body(Admitted& work, std::size_t max) {
    if (!work.body) return true;
    for (;;) {
        const std::size_t at = work.head.size();
        if (at > max) return false;
        gssize got = 0;
        work.head.resize_and_overwrite(at + 16 * 1024, [&](char* p, std::size_t) {
            got = g_input_stream_read(work.body.get(), p + at, 16 * 1024, nullptr, nullptr);
            return at + static_cast<std::size_t>(std::max<gssize>(got, 0));
        });
        if (got < 0) return false;  // the worker reports the error
        body_bytes_read += static_cast<std::uint64_t>(got);
        if (got == 0) break;
    }
    work.body.reset();
    return true;
}

void run_call(Admitted& work) noexcept {
    try {
        if (work.page && (work.page->gone || work.page->generation != work.generation)) {
            work.resolver.reject(dropped(work.key));
            return;
        }
        GInputStream* body = work.body.get();
        std::size_t head_pos = 0;
        json::Source source = [body, &work, &head_pos](
                                  char* buf,
                                  std::size_t n) -> std::expected<std::size_t, std::string> {
            if (work.join) {
                auto got = work.join->read(buf, n);
                if (got) body_bytes_read += *got;
                return got;
            }
            if (head_pos < work.head.size()) {
                const std::size_t k = std::min(n, work.head.size() - head_pos);
                std::copy_n(work.head.data() + head_pos, k, buf);
                head_pos += k;
                return k;
            }
            if (!body) return std::size_t(0);
            GUniquePtr<GError> error;
            const gssize got = g_input_stream_read(body, buf, n, nullptr, out(error));
            if (got < 0) {
                std::string m = "the request body could not be read: ";
                m += error ? error->message : "unknown error";
                return std::unexpected(std::move(m));
            }
            body_bytes_read += static_cast<std::uint64_t>(got);
            return static_cast<std::size_t>(got);
        };
        auto arguments = app::read_arguments(work.key, work.format, source);
        work.body.reset();
        work.join.reset();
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
    rt::set_thread_name("ipc-worker");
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

// A bulk worker yields to the rest of the process without running slower: it
// is scheduled as batch work, which never preempts a running thread when it
// wakes and which the scheduler mildly disfavours, so the main thread, the
// quick lane and the engine's processes are not held up behind slow calls
// (those also have only half the cores). Its share of a busy core is not
// lowered: at nice 10 a large get, which the page waits on, had a tenth of
// the share of any other busy thread on its core, the engine's own included.
void bulk_entry(gpointer data, gpointer user) noexcept {
    thread_local bool batch = false;
    if (!batch) {
        // A failure leaves the worker scheduled as usual; nothing else changes.
        const sched_param normal{};
        (void)::sched_setscheduler(0, SCHED_BATCH, &normal);
        batch = true;
    }
    pool_entry(data, user);
}

// The workers that read and run admitted calls, shared by every application of
// the process: the bulk lane, and the quick lane that bulk calls never hold.
// The bulk lane's threads are its own (an exclusive pool), so their batch
// scheduling never passes to another pool's work. They are half the cores: with
// slow calls on every core, the engine's own processes, which hand the calls
// over and carry the answers, fell behind and cheap calls waited for them.
GThreadPool* workers(app::Lane lane) {
    static GThreadPool* bulk = [] {
        const unsigned n = std::clamp(std::thread::hardware_concurrency() / 2, 2u, 8u);
        return g_thread_pool_new(bulk_entry, nullptr, static_cast<gint>(n), TRUE, nullptr);
    }();
    static GThreadPool* quick = g_thread_pool_new(pool_entry, nullptr, 2, FALSE, nullptr);
    return lane == app::Lane::Bulk ? bulk : quick;
}

// The most of a body a main-lane call reads on the main thread; a larger one
// goes on to the quick lane.
constexpr std::size_t kMainThreadBody = 64 * 1024;

// ---- The scheme handler ----------------------------------------------------------

// Hands a piece's body to its call (main thread). Its request is answered
// once the piece is read; the last piece's, and that of a piece the call
// cannot take, waits in the ledger for the call's answer.
void offer_piece(PageState& page, const CallKey& call_key, const std::string& command,
                 const PieceTag& piece, WebKitURISchemeRequest* request,
                 const std::shared_ptr<PendingRequest>& pending) {
    auto it = page.joins.find(call_key);
    if (it == page.joins.end()) return;  // answered already, or not sent in pieces
    BodyJoin& join = *it->second.join;
    if (it->second.command != command || join.pieces() != piece.count)
        return join.fail("the pieces of the call disagree on its command or their count");
    auto received = [pending] {
        pending->answer(std::make_shared<const app::Answer>(app::Answer{true, "null", {}, false}));
    };
    GRef<GInputStream> body = adopt_ref(webkit_uri_scheme_request_get_http_body(request));
    if (join.offer(piece.index, std::move(body), std::move(received)) ==
        BodyJoin::Offer::OutOfOrder)
        join.fail("piece " + std::to_string(piece.index) + " came before the pieces ahead of it");
}

void handle_request(Engine& engine, WebKitURISchemeRequest* request) {
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    std::optional<std::string> origin;
    if (headers) {
        if (const char* o = soup_message_headers_get_one(headers, "Origin")) origin = o;
    }
    auto refuse = [&](std::string_view message) {
        respond(request, origin, app::error_answer(message));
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

    // Admitted. A tagged request first hands over the page's acknowledgements;
    // one that carries nothing else is answered here.
    std::shared_ptr<PageState> page = page_state(view);
    const CallTag* tag = address->tag ? &*address->tag : nullptr;
    // A request of a page that has gone, held back by the engine until after
    // it went: the page that follows did not make it.
    if (tag && page->ledger.went(*origin, tag->page)) return refuse(dropped(*key));
    if (tag) page->ledger.acknowledge(*origin, tag->page, tag->acks);
    if (tag && !tag->call) return respond(request, origin, app::Answer{true, "null", {}, false});
    auto pending = std::make_shared<PendingRequest>(request, origin);
    std::optional<CallKey> call_key;
    const PieceTag* piece = tag && tag->piece ? &*tag->piece : nullptr;
    if (tag) {
        call_key = CallKey{*origin, tag->page, *tag->call};
        // A call begins with its first piece.
        if (piece && piece->index > 0 && !page->ledger.knows(*call_key))
            return refuse("piece " + std::to_string(piece->index) +
                          " of a call whose first piece never came");
        // A call sent again is answered by its first run, never run twice;
        // each further piece becomes the request that waits for the answer.
        if (page->ledger.admit(*call_key, *key, pending->attempt(pending),
                               CallLedger::Clock::now()) == CallLedger::Admission::Repeat) {
            if (piece) offer_piece(*page, *call_key, *key, *piece, request, pending);
            return;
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
        if (call_key) {
            std::shared_ptr<PageState> p = weak.lock();
            if (p) {
                // Pieces still to come are answered from the ledger.
                if (auto it = p->joins.find(*call_key); it != p->joins.end()) {
                    it->second.join->fail("the call was answered before all its pieces came");
                    p->joins.erase(it);
                }
                if (p->ledger.finish(*call_key, answer, CallLedger::Clock::now()))
                    return keep_sweeping(p);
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
    // A command that reads no arguments never has its body read.
    const bool app_command = !key->starts_with(acl::kCommandKeyPrefix);
    const app::CommandTraits traits =
        app_command ? info->app.command_handler().traits(*key) : app::CommandTraits{};
    if (piece) {
        // Read from its first piece on, on a worker that waits for the rest.
        work->join = std::make_shared<BodyJoin>(piece->count, BodyJoin::kWait, run_on_main);
        page->joins[*call_key] = PageState::Joining{*key, work->join};
        offer_piece(*page, *call_key, *key, *piece, request, pending);
    } else if (!traits.ignores_arguments) {
        work->body = adopt_ref(webkit_uri_scheme_request_get_http_body(request));
    }
    work->site.app = info->app;
    work->site.window = info->app.window(info->window_label);
    work->site.window_label = info->window_label;
    work->site.webview_label = info->webview_label;
    work->grant = std::move(*grant);
    work->resolver = app::Resolver(*key, std::move(sink));
    work->page = page;
    work->generation = work->page->generation;

    app::Lane lane = piece ? app::Lane::Bulk : traits.lane;
    if (lane == app::Lane::Main) {
        if (read_small_body(*work, kMainThreadBody)) return run_call(*work);
        lane = app::Lane::Quick;
    }
    GUniquePtr<GError> error;
    if (!g_thread_pool_push(workers(lane), work.get(), out(error))) {
        // The resolver answers the call as the work goes.
        return;
    }
    work.release();  // the worker owns it now
}

}  // namespace

std::uint64_t request_body_bytes_read() {
    return body_bytes_read.load();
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
