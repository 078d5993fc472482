// Names of the page bridge and of the IPC endpoint behind it.
//
// Every page the web view loads (built-in or remote, every frame) finds one
// global object named `kBridgeGlobal`, whose `invoke(cmd, args)` returns a
// promise. The calls travel as POST requests to the IPC scheme:
//
//     ipc://localhost/<command name, percent-encoded>?page=<id>&call=<n>
//
// The query names the call (the bridge's page identity and the call's
// number), so a call the engine failed can be sent again and still run once.
//
// A built-in page's policy admits them with the "ipc:" source of connect-src;
// the endpoint's plain-http origin is kept next to it in the policy record,
// although this platform never serves anything there.
#pragma once

#include <cstddef>
#include <string_view>

namespace webshell::app {

// The page bridge's global object, e.g. `window.__webshell__.invoke(...)`.
inline constexpr std::string_view kBridgeGlobal = "__webshell__";
// The bridge's call function.
inline constexpr std::string_view kBridgeInvoke = "invoke";

// The custom URL scheme page calls are sent to (a CSP source "ipc:").
inline constexpr std::string_view kIpcScheme = "ipc";
// The host of every IPC address.
inline constexpr std::string_view kIpcHost = "localhost";
// The address a command's name is appended to (percent-encoded).
inline constexpr std::string_view kIpcBase = "ipc://localhost/";
// The IPC endpoint's plain-http origin, for the pages' connect-src.
inline constexpr std::string_view kIpcHttpOrigin = "http://ipc.localhost";

// The content type of a call whose arguments hold byte arrays sent as bytes
// (docs/page-bridge.md): a header line with the length of a JSON header,
// the header, then the parts.
inline constexpr std::string_view kPartsContentType = "application/vnd.webshell.parts";

// ---- The protocol's constants, shared with the page bridge's script --------

// A byte body larger than this is sent in pieces of this size.
inline constexpr std::size_t kPieceBytes = std::size_t(2) << 20;
// The most calls in pieces a page (with its frames) has open at once; the
// page bridge itself opens at most `kBridgeOpenPieceCalls` and queues the rest.
inline constexpr std::size_t kOpenPieceCalls = 4;
inline constexpr std::size_t kBridgeOpenPieceCalls = 2;
// The most acknowledgements one request carries.
inline constexpr std::size_t kAcksPerRequest = 256;
// The status of a request let go unanswered: the page sends the call again.
inline constexpr int kSendAgainStatus = 503;
// The status of a request under a page identity that is not live (never
// issued, let go, or of a page that went): nothing ran.
inline constexpr int kGoneStatus = 410;

}  // namespace webshell::app
