// One call's body sent as several requests ("pieces"), gathered as one body.
//
// The page bridge sends a large byte body in pieces, one request after the
// other: the engine holds about twice a request's body for as long as the
// request lives, so pieces keep that to twice a piece instead of twice the
// call. No thread waits for a piece: the transport reads each piece's bytes
// on the main loop as they come and hands them here; once the last piece is
// read the body is whole, and only then does the call go to a worker, which
// reads the chunks in order, each let go as soon as it is read.
//
// A piece's request is answered (`received`) once its bytes have been read,
// which tells the page to send the next; the last piece's request gets the
// call's answer. A piece sent again (the engine failed its request on the
// page's side) is not read twice: its request is answered like the first. A
// piece out of order, or one that comes while the piece before it is still
// being read, fails the call: nothing runs.
//
// Thread safety: none; the transport uses it on the main thread only, and
// hands the gathered chunks to the worker once, whole.
#pragma once

#include <glib.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <vector>

#include "platform/webview/gref.hpp"

namespace webshell::webview {

// The gathered bytes of a body, in order; a reader takes them from the front.
class BodyChunks {
  public:
    void add(GRef<GBytes> bytes);
    std::size_t size() const { return size_; }
    // Copies up to `n` bytes out, letting go of each chunk once it is read;
    // 0 at the end.
    std::size_t read(char* buf, std::size_t n);

  private:
    std::deque<GRef<GBytes>> chunks_;
    std::size_t at_ = 0;  // into the front chunk
    std::size_t size_ = 0;
};

class BodyJoin {
  public:
    explicit BodyJoin(std::size_t pieces) : pieces_(pieces) {}

    std::size_t pieces() const { return pieces_; }
    // Pieces taken so far (read, or being read).
    std::size_t taken() const { return taken_; }
    // True once every piece has been read: the body is whole.
    bool whole() const { return read_ == pieces_; }

    enum class Offer {
        Take,        // the next piece: read its bytes, then call `piece_read`
        Duplicate,   // sent again: `received` runs when the first copy is read
        OutOfOrder,  // a piece before it has not come or is still being read
    };
    // Piece `index` (below `pieces()`) arrived; `received` answers its request.
    [[nodiscard]] Offer offer(std::size_t index, std::function<void()> received);

    // The piece being read has been read whole; gives the callbacks to run
    // (none for the last piece, whose request waits for the call's answer).
    [[nodiscard]] std::vector<std::function<void()>> piece_read();

    BodyChunks& body() { return body_; }

  private:
    const std::size_t pieces_;
    std::size_t taken_ = 0;                        // pieces 0 .. taken_-1 have come
    std::size_t read_ = 0;                         // pieces 0 .. read_-1 are read
    std::vector<std::function<void()>> received_;  // of the piece being read
    BodyChunks body_;
};

}  // namespace webshell::webview
