// What the command bridge keeps of the page a web view shows: its ledger of
// tagged calls (call_ledger.hpp), the timer that expires the ledger's kept
// answers at their deadline, and its calls in pieces, whose pieces are read on
// the main loop as they come, holding no thread, until the body is whole and
// the call goes to a worker (ipc_workers.hpp).
//
// Thread safety: main thread, but for `PageState::generation` and `gone`,
// which workers read.
#pragma once

#include <gio/gio.h>
#include <webkit/webkit.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/webview/body_join.hpp"
#include "platform/webview/call_ledger.hpp"
#include "platform/webview/command_address.hpp"
#include "platform/webview/gref.hpp"
#include "platform/webview/ipc_workers.hpp"
#include "platform/webview/main_thread.hpp"
#include "platform/webview/main_timer.hpp"

namespace webshell::webview::ipc {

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
    CallLedger ledger GUARDED_BY(main_thread);
    // Its calls sent in pieces, from the first piece until they are answered.
    std::map<CallKey, std::shared_ptr<PieceCall>> pieces GUARDED_BY(main_thread);
    // Runs the ledger's expiry at its earliest deadline.
    MainTimer expiry GUARDED_BY(main_thread);

    // The page has gone: its calls in pieces that have not started are
    // dropped, and the ledger forgets it.
    void forget() REQUIRES(main_thread);
};

// The page state of a web view, made when it first calls (main thread).
std::shared_ptr<PageState> page_state(WebKitWebView* view) REQUIRES(main_thread);

// Sets the expiry timer to the ledger's earliest deadline, so an answer the
// page never acknowledged goes on time even when the page makes no more
// calls. Called after every change to the ledger.
void keep_expiring(const std::shared_ptr<PageState>& page) REQUIRES(main_thread);

// Hands a piece to its call (main thread), with its request's body; its
// request is answered (`received`) once the piece is read. The last piece's
// request, and that of a piece the call cannot take, waits in the ledger for
// the call's answer.
void offer_piece(const std::shared_ptr<PageState>& page, const CallKey& key,
                 const std::string& command, const PieceTag& piece, GRef<GInputStream> body,
                 std::function<void()> received) REQUIRES(main_thread);

}  // namespace webshell::webview::ipc
