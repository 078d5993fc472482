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
#include "platform/webview/main_timer.hpp"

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
constexpr int kSendAgainStatus = app::kSendAgainStatus;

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
    Attempt attempt(const std::shared_ptr<PendingRequest>& self, std::uint64_t number) {
        return Attempt{[self](const SharedAnswer& a) { self->answer(a); },
                       [self] { self->send_again(); }, number};
    }

  private:
    RequestRef ref_;
    std::optional<std::string> origin_;
    bool finished_ = false;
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

// ---- The calling page ---------------------------------------------------------------

struct PageState;

// A call admitted on the main thread, on its way to a worker.
struct Admitted {
    std::shared_ptr<app::detail::AppCore> core;
    std::string key;
    app::BodyFormat format = app::BodyFormat::Json;
    GRef<GInputStream> body;  // null for a request without a body
    std::string head;         // the body's first bytes, already read
    // A call sent in pieces reads its gathered body from here instead.
    std::optional<BodyChunks> joined;
    std::shared_ptr<PageState> page;
    std::uint64_t generation = 0;  // of the page that made the call
    app::CallSite site;
    std::vector<acl::ResolvedCommand> grant;
    app::Resolver resolver;
};

// A call sent in pieces, from its first piece until it is answered: its
// pieces are read on the main loop as they come, and the call waits here,
// holding no thread, until its body is whole (`work` then goes to a worker).
struct PieceCall {
    PieceCall(std::string command, std::size_t pieces)
        : command(std::move(command)), join(pieces) {}
    ~PieceCall() { stop(); }
    // No more reading or waiting for pieces.
    void stop() {
        if (cancel) g_cancellable_cancel(cancel.get());
        next_piece.cancel();
        reading.reset();
    }

    std::string command;
    BodyJoin join;
    std::unique_ptr<Admitted> work;  // null once the call has gone to its worker
    GRef<GInputStream> reading;      // the piece being read
    GRef<GCancellable> cancel;
    MainTimer next_piece;  // the wait for the next piece
};

// What the bridge knows of the page a web view shows: a call made by one
// page and not yet started when the view has gone on to another page (a
// reload, a navigation) or has been destroyed is dropped, not run.
//
// Thread safety: written on the main thread, read by workers; the ledger,
// the calls in pieces and the expiry timer are the main thread's alone.
struct PageState {
    std::atomic<std::uint64_t> generation{0};
    std::atomic<bool> gone{false};
    // The tagged calls of the page the view shows.
    CallLedger ledger;
    // Its calls sent in pieces, from the first piece until they are answered.
    std::map<CallKey, std::shared_ptr<PieceCall>> pieces;
    // Runs the ledger's expiry at its earliest deadline.
    MainTimer expiry;

    // The page has gone: its calls in pieces that have not started are
    // dropped, and the ledger forgets it.
    void forget();
};

std::string dropped(std::string_view key) {
    return app::about_command(key, " was dropped: the page that made the call has gone");
}

void PageState::forget() {
    ledger.clear();
    expiry.cancel();
    std::map<CallKey, std::shared_ptr<PieceCall>> open = std::move(pieces);
    pieces.clear();
    for (auto& [key, call] : open) {
        call->stop();
        if (!call->work) continue;  // running: its worker drops it
        app::Resolver resolver = std::move(call->work->resolver);
        call->work.reset();
        resolver.reject(dropped(call->command));
    }
}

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

// Sets the expiry timer to the ledger's earliest deadline, so an answer the
// page never acknowledged goes on time even when the page makes no more
// calls. Called after every change to the ledger.
void keep_expiring(const std::shared_ptr<PageState>& page) {
    const std::optional<CallLedger::Clock::time_point> next = page->ledger.next_expiry();
    if (!next) return page->expiry.cancel();
    page->expiry.arm(*next - CallLedger::Clock::now(), [weak = std::weak_ptr<PageState>(page)] {
        std::shared_ptr<PageState> p = weak.lock();
        if (!p) return;
        p->ledger.expire(CallLedger::Clock::now());
        keep_expiring(p);
    });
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

// ---- Workers ------------------------------------------------------------------------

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
            if (work.joined) return work.joined->read(buf, n);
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
        // The body stream is the engine's, like the request it came from: its
        // last reference goes on the main thread, as the request's does.
        if (work.body && !on_main_thread())
            run_on_main([b = std::move(work.body)]() mutable { b.reset(); });
        work.body.reset();
        work.joined.reset();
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

// Hands `work` to a worker of `lane` (main thread); a call that cannot be
// handed over is rejected with the cause.
void start_on_worker(app::Lane lane, std::unique_ptr<Admitted> work) {
    GUniquePtr<GError> error;
    if (g_thread_pool_push(workers(lane), work.get(), out(error))) {
        (void)work.release();  // the worker owns it now
        return;
    }
    std::string m = app::about_command(work->key, " could not be started: ");
    m += error ? error->message : "no worker thread";
    work->resolver.reject(m);
}

// The most of a body a main-lane call reads on the main thread; a larger one
// goes on to the quick lane.
constexpr std::size_t kMainThreadBody = 64 * 1024;

// ---- Calls in pieces ------------------------------------------------------------------

// How long a call in pieces waits for its next piece once it has read one: a
// pending navigation holds a page's requests back for as long as it lasts,
// so this is generous. Nothing but a timer waits.
constexpr std::chrono::seconds kPieceWait{30};

// How much of a piece's body is read at a time.
constexpr gsize kPieceRead = 256 * 1024;

// The call in pieces `key` fails with `reason` and runs nothing, unless it
// has gone to its worker (whose answer it then gets).
void fail_pieces(PageState& page, const CallKey& key, std::string_view reason) {
    auto it = page.pieces.find(key);
    if (it == page.pieces.end() || !it->second->work) return;
    std::shared_ptr<PieceCall> call = it->second;
    page.pieces.erase(it);
    call->stop();
    app::Resolver resolver = std::move(call->work->resolver);
    call->work.reset();
    std::string m = "invalid arguments of command ";
    json::escape_string(m, call->command);
    m += ": ";
    m += reason;
    resolver.reject(m);
}

void read_piece(const std::shared_ptr<PageState>& page, const CallKey& key,
                const std::shared_ptr<PieceCall>& call);

struct PieceRead {
    std::weak_ptr<PageState> page;
    CallKey key;
    std::shared_ptr<PieceCall> call;
};

// The piece being read is read whole: its request is answered, and the call
// goes to its worker once the body is whole, or waits for the next piece.
void piece_done(const std::shared_ptr<PageState>& page, const CallKey& key,
                const std::shared_ptr<PieceCall>& call) {
    call->reading.reset();
    for (const auto& received : call->join.piece_read())
        if (received) received();
    if (!call->work) return;
    if (!call->join.whole()) {
        const std::string reason = "piece " + std::to_string(call->join.taken()) + " of " +
                                   std::to_string(call->join.pieces()) + " did not come";
        call->next_piece.arm(kPieceWait, [weak = std::weak_ptr<PageState>(page), key, reason] {
            if (auto p = weak.lock()) fail_pieces(*p, key, reason);
        });
        return;
    }
    std::unique_ptr<Admitted> work = std::move(call->work);
    work->joined.emplace(std::move(call->join.body()));
    start_on_worker(app::Lane::Bulk, std::move(work));
}

void on_piece_bytes(GObject* source, GAsyncResult* result, gpointer data) noexcept {
    std::unique_ptr<PieceRead> read(static_cast<PieceRead*>(data));
    GUniquePtr<GError> error;
    GRef<GBytes> bytes =
        adopt_ref(g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, out(error)));
    if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
    std::shared_ptr<PageState> page = read->page.lock();
    PieceCall& call = *read->call;
    if (!page || !call.work) return;  // dropped or failed meanwhile
    if (!bytes) {
        std::string m = "the request body could not be read: ";
        m += error ? error->message : "unknown error";
        return fail_pieces(*page, read->key, m);
    }
    const gsize n = g_bytes_get_size(bytes.get());
    if (n == 0) return piece_done(page, read->key, read->call);
    body_bytes_read += n;
    call.join.body().add(std::move(bytes));
    if (call.join.body().size() > app::kMaxArgumentBytes) {
        // Past the limit: the worker refuses it with the limit's own message,
        // and nothing more of it is read.
        call.stop();
        std::unique_ptr<Admitted> work = std::move(call.work);
        work->joined.emplace(std::move(call.join.body()));
        return start_on_worker(app::Lane::Bulk, std::move(work));
    }
    read_piece(page, read->key, read->call);
}

// Reads on from the piece's body, on the main loop, as its bytes come.
void read_piece(const std::shared_ptr<PageState>& page, const CallKey& key,
                const std::shared_ptr<PieceCall>& call) {
    if (!call->reading) return piece_done(page, key, call);
    auto* read = new PieceRead{page, key, call};
    g_input_stream_read_bytes_async(call->reading.get(), kPieceRead, G_PRIORITY_DEFAULT,
                                    call->cancel.get(), on_piece_bytes, read);
}

// Hands a piece to its call (main thread). Its request is answered once the
// piece is read; the last piece's, and that of a piece the call cannot take,
// waits in the ledger for the call's answer.
void offer_piece(const std::shared_ptr<PageState>& page, const CallKey& key,
                 const std::string& command, const PieceTag& piece, WebKitURISchemeRequest* request,
                 const std::shared_ptr<PendingRequest>& pending) {
    auto it = page->pieces.find(key);
    if (it == page->pieces.end()) return;  // answered already, or not sent in pieces
    std::shared_ptr<PieceCall> call = it->second;
    if (call->command != command || call->join.pieces() != piece.count)
        return fail_pieces(*page, key,
                           "the pieces of the call disagree on its command or their count");
    auto received = [pending] {
        pending->answer(std::make_shared<const app::Answer>(app::Answer{true, "null", {}, false}));
    };
    switch (call->join.offer(piece.index, std::move(received))) {
        case BodyJoin::Offer::Duplicate:
            return;
        case BodyJoin::Offer::OutOfOrder:
            return fail_pieces(
                *page, key,
                "piece " + std::to_string(piece.index) + " came before the pieces ahead of it");
        case BodyJoin::Offer::Take:
            break;
    }
    call->next_piece.cancel();
    call->reading = adopt_ref(webkit_uri_scheme_request_get_http_body(request));
    if (!call->cancel) call->cancel = adopt_ref(g_cancellable_new());
    read_piece(page, key, call);
}

// ---- The scheme handler ----------------------------------------------------------

void handle_request(Engine& engine, WebKitURISchemeRequest* request) {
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
                if (piece) offer_piece(page, *call_key, *key, *piece, request, pending);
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
        return offer_piece(page, *call_key, *key, *piece, request, pending);
    }
    // A command that reads no arguments never has its body read.
    const bool app_command = !key->starts_with(acl::kCommandKeyPrefix);
    const app::CommandTraits traits =
        app_command ? info->app.command_handler().traits(*key) : app::CommandTraits{};
    if (!traits.ignores_arguments)
        work->body = adopt_ref(webkit_uri_scheme_request_get_http_body(request));

    app::Lane lane = traits.lane;
    if (lane == app::Lane::Main) {
        if (read_small_body(*work, kMainThreadBody)) return run_call(*work);
        lane = app::Lane::Quick;
    }
    start_on_worker(lane, std::move(work));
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
