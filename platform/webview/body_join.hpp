// One call's body sent as several requests ("pieces"), read as one body.
//
// The page bridge sends a large byte body in pieces, one request after the
// other: the engine holds about twice a request's body for as long as the
// request lives, so pieces keep that to twice a piece instead of twice the
// call. The call runs on a worker from its first piece on and reads the
// pieces' bodies in order, as if they were one; the reader puts each byte
// straight into its place in the arguments, so the pieces are joined
// without a copy of their own.
//
// A piece's request is answered (`received`) once its body has been read
// whole, which tells the page to send the next; the last piece's request
// gets the call's answer. A piece sent again (the engine failed its request
// on the page's side) is not read twice: its request is answered like the
// first. A piece out of order, a piece that does not come within the wait,
// or the page going, fails the read, and with it the call: nothing runs.
//
// Thread safety: `offer` and `fail` on the main thread, `read` on the one
// worker that runs the call; `received` callbacks are run on the main thread.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "platform/runtime/mutex.hpp"
#include "platform/webview/gref.hpp"

namespace webshell::webview {

class BodyJoin {
  public:
    using Clock = std::chrono::steady_clock;
    // How long the reader waits for the next piece once it has read one: a
    // pending navigation holds a page's requests back for as long as it
    // lasts, so this is generous.
    static constexpr Clock::duration kWait = std::chrono::seconds(30);

    // Callbacks are run on the main thread through `post`.
    BodyJoin(std::size_t pieces, Clock::duration wait,
             std::function<void(std::function<void()>)> post);

    std::size_t pieces() const { return pieces_; }

    enum class Offer {
        Taken,       // read in its turn; `received` runs then (not for the last)
        Duplicate,   // sent again: `received` runs when the first copy is read
        OutOfOrder,  // a piece before it has not come: the call fails
    };
    // Piece `index` (below `pieces()`) with its request's body (null: empty).
    Offer offer(std::size_t index, GRef<GInputStream> body, std::function<void()> received);

    // The call failed or its page went: the read fails with `reason`.
    void fail(std::string reason);

    // Reads the joined body: at most `n` bytes, 0 at its end. Waits for a
    // piece that has not come yet.
    [[nodiscard]] std::expected<std::size_t, std::string> read(char* buf, std::size_t n);

  private:
    struct Slot {
        bool read = false;
        GRef<GInputStream> body;
        std::vector<std::function<void()>> received;
    };

    void post_received(std::vector<std::function<void()>> callbacks);

    const std::size_t pieces_;
    const Clock::duration wait_;
    const std::function<void(std::function<void()>)> post_;
    rt::Mutex mutex_;
    rt::CondVar arrived_;
    std::vector<Slot> slots_ GUARDED_BY(mutex_);
    std::size_t offered_ GUARDED_BY(mutex_) = 0;  // pieces 0 .. offered_-1 have come
    std::size_t reading_ GUARDED_BY(mutex_) = 0;  // the piece being read
    std::string failure_ GUARDED_BY(mutex_);
};

}  // namespace webshell::webview
