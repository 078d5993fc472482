// The workers of the command bridge: an admitted call is read and run on a
// worker thread, so a large payload or a slow command never holds up the
// window. Two lanes, shared by every application of the process: the bulk
// lane, and the quick lane that bulk calls never hold; a main-lane call with a
// small body runs on the main thread (`run_call` there).
//
// Thread safety: `start_on_worker` on the main thread; `run_call` on the
// thread that runs the call; the byte count on any thread.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/acl/authority.hpp"
#include "platform/app/invoke.hpp"
#include "platform/webview/body_join.hpp"
#include "platform/webview/core.hpp"
#include "platform/webview/gref.hpp"

namespace webshell::webview::ipc {

struct PageState;  // ipc_pages.hpp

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

// Runs an admitted call on this thread: reads its arguments and hands it to
// its command. A call of a page that has gone meanwhile is dropped.
void run_call(Admitted& work) noexcept;

// Reads the body into `work.head` while it stays within `max` bytes; true
// when it ended there (the stream is then let go).
[[nodiscard]] bool read_small_body(Admitted& work, std::size_t max);

// Hands `work` to a worker of `lane` (main thread); a call that cannot be
// handed over is rejected with the cause.
void start_on_worker(app::Lane lane, std::unique_ptr<Admitted> work);

// The most of a body a main-lane call reads on the main thread; a larger one
// goes on to the quick lane.
inline constexpr std::size_t kMainThreadBody = 64 * 1024;

// Bytes of request bodies read from the engine, by every application.
extern std::atomic<std::uint64_t> body_bytes_read;

// The rejection of a call whose page has gone.
std::string dropped(std::string_view key);

}  // namespace webshell::webview::ipc
