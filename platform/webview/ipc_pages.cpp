#include "platform/webview/ipc_pages.hpp"

#include <gtk/gtk.h>

#include <utility>

#include "platform/json/writer.hpp"
#include "platform/webview/callbacks.hpp"

namespace webshell::webview::ipc {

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

namespace {

constexpr const char* kPageStateKey = "webshell-ipc-page";

using PageBox = GBox<std::shared_ptr<PageState>>;

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) noexcept {
    require_main_thread("the bridge's page state");
    if (event == WEBKIT_LOAD_COMMITTED) {
        PageBox::of(data)->generation++;
        PageBox::of(data)->forget();
    }
}

void on_view_destroyed(GtkWidget*, gpointer data) noexcept {
    require_main_thread("the bridge's page state");
    PageBox::of(data)->gone = true;
    PageBox::of(data)->forget();
}

}  // namespace

void keep_expiring(const std::shared_ptr<PageState>& page) {
    const std::optional<CallLedger::Clock::time_point> next = page->ledger.next_expiry();
    if (!next) return page->expiry.cancel();
    page->expiry.arm(*next - CallLedger::Clock::now(), [weak = std::weak_ptr<PageState>(page)] {
        require_main_thread("the bridge's ledger");
        std::shared_ptr<PageState> p = weak.lock();
        if (!p) return;
        p->ledger.expire(CallLedger::Clock::now());
        keep_expiring(p);
    });
}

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

namespace {

// How long a call in pieces waits for its next piece once it has read one: a
// pending navigation holds a page's requests back for as long as it lasts,
// so this is generous. Nothing but a timer waits.
constexpr std::chrono::seconds kPieceWait{30};

// How much of a piece's body is read at a time.
constexpr gsize kPieceRead = 256 * 1024;

// The call in pieces `key` fails with `reason` and runs nothing, unless it
// has gone to its worker (whose answer it then gets).
void fail_pieces(PageState& page, const CallKey& key, std::string_view reason)
    REQUIRES(main_thread) {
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
                const std::shared_ptr<PieceCall>& call) REQUIRES(main_thread);

struct PieceRead {
    std::weak_ptr<PageState> page;
    CallKey key;
    std::shared_ptr<PieceCall> call;
};

// The piece being read is read whole: its request is answered, and the call
// goes to its worker once the body is whole, or waits for the next piece.
void piece_done(const std::shared_ptr<PageState>& page, const CallKey& key,
                const std::shared_ptr<PieceCall>& call) REQUIRES(main_thread) {
    call->reading.reset();
    for (const auto& received : call->join.piece_read())
        if (received) received();
    if (!call->work) return;
    if (!call->join.whole()) {
        const std::string reason = "piece " + std::to_string(call->join.taken()) + " of " +
                                   std::to_string(call->join.pieces()) + " did not come";
        call->next_piece.arm(kPieceWait, [weak = std::weak_ptr<PageState>(page), key, reason] {
            require_main_thread("a piece's wait");
            if (auto p = weak.lock()) fail_pieces(*p, key, reason);
        });
        return;
    }
    std::unique_ptr<Admitted> work = std::move(call->work);
    work->joined.emplace(std::move(call->join.body()));
    start_on_worker(app::Lane::Bulk, std::move(work));
}

void on_piece_bytes(GObject* source, GAsyncResult* result, gpointer data) noexcept {
    require_main_thread("a piece's read");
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
                const std::shared_ptr<PieceCall>& call) REQUIRES(main_thread) {
    if (!call->reading) return piece_done(page, key, call);
    auto* read = new PieceRead{page, key, call};
    g_input_stream_read_bytes_async(call->reading.get(), kPieceRead, G_PRIORITY_DEFAULT,
                                    call->cancel.get(), on_piece_bytes, read);
}

}  // namespace

void offer_piece(const std::shared_ptr<PageState>& page, const CallKey& key,
                 const std::string& command, const PieceTag& piece, GRef<GInputStream> body,
                 std::function<void()> received) {
    auto it = page->pieces.find(key);
    if (it == page->pieces.end()) return;  // answered already, or not sent in pieces
    std::shared_ptr<PieceCall> call = it->second;
    if (call->command != command || call->join.pieces() != piece.count)
        return fail_pieces(*page, key,
                           "the pieces of the call disagree on its command or their count");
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
    call->reading = std::move(body);
    if (!call->cancel) call->cancel = adopt_ref(g_cancellable_new());
    read_piece(page, key, call);
}

}  // namespace webshell::webview::ipc
