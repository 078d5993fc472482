// The transport of the command bridge: page calls arrive as POST requests to
// the IPC scheme (platform/app/bridge_names.hpp) and are answered in the
// request's response.
//
// What a request goes through, on the main thread, before any command code:
//   1. its web view must be one of this application's (the engine says which
//      window and webview label it has);
//   2. it must be a POST to "ipc://localhost/<command>", with nothing more
//      than the call identity in its query;
//   3. its `Origin` header, which the engine sets to the calling frame's own
//      origin and page script cannot change, names the caller: exactly the
//      asset origin for the application's own pages, otherwise a remote
//      origin, parsed and compared as an origin; no origin or an opaque one
//      is refused;
//   4. the access check, with the engine's origin and the platform's labels.
// A call that carries the page bridge's call identity in its query (see
// call_ledger.hpp) and that the view's page has sent before is then answered
// by its first run instead of running again.
// Nothing else the page sends (`Referer`, other headers, the bridge object)
// takes part in a decision. An admitted call is read and run on a worker
// thread, so a large payload or a slow command never holds up the window, and
// the request is finished on the main thread once the call is answered.
//
// Responses: status 200 with the success value as JSON, or 400 with the
// error value (a JSON string), with the `Access-Control-Allow-Origin` header
// the page needs to read them. The engine runs the scheme handler even when
// CORS would later hide the answer, so CORS protects nothing here: the checks
// above do.
//
// A refused call's body is never read: the engine holds it, and lets it go
// when the request is finished with the refusal. An admitted call's body is
// read on its worker up to one byte past the request-body limit.
//
// Thread safety: main thread, as the engine's facilities;
// `request_body_bytes_read` on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace webshell::webview {

class Engine;

// Registers the IPC scheme on the engine and adds the page bridge to every
// frame of every page, at document start.
void install_ipc(Engine& engine);

// The page bridge's script.
const std::string& page_bridge_script();

// How many bytes of request bodies the transport has read from the engine
// since the process started, for every application: what the shell itself
// has taken of the bodies it was sent.
std::uint64_t request_body_bytes_read();

}  // namespace webshell::webview
