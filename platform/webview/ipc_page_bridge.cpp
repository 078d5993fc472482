// The page bridge: the script put into every frame at document start, from
// platform/webview/page_bridge.js with the protocol's constants put in.
//
// It takes what it needs from the page's built-ins before any page script
// runs, so a page that later replaces `fetch`, `JSON` or `Response` methods
// does not change what the bridge sends or reads. The global and its
// `invoke` can be neither replaced nor reconfigured. None of this is a
// security boundary (the native side trusts nothing the page sends); it keeps
// the bridge working for pages that patch their globals.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "platform/app/bridge_names.hpp"
#include "platform/app/invoke.hpp"
#include "platform/webview/call_ledger.hpp"
#include "platform/webview/ipc_transport.hpp"

namespace webshell::generated {
// platform/webview/page_bridge.js, built in by tools/pagegen.
extern const std::string_view kPageBridgeScript;
}  // namespace webshell::generated

namespace webshell::webview {

namespace {

// Puts the protocol's constants, as the native side defines them, in place
// of their "@NAME@" marks.
void put_constants(std::string& script) {
    const std::pair<std::string_view, std::string> constants[] = {
        {"@BRIDGE_GLOBAL@", std::string(app::kBridgeGlobal)},
        {"@BRIDGE_INVOKE@", std::string(app::kBridgeInvoke)},
        {"@IPC_BASE@", std::string(app::kIpcBase)},
        {"@PARTS_TYPE@", std::string(app::kPartsContentType)},
        {"@PIECE_BYTES@", std::to_string(app::kPieceBytes)},
        {"@OPEN_PIECE_CALLS@", std::to_string(app::kBridgeOpenPieceCalls)},
        {"@MAX_BODY@", std::to_string(app::kMaxArgumentBytes)},
        {"@SEND_AGAIN@", std::to_string(app::kSendAgainStatus)},
        {"@GONE@", std::to_string(app::kGoneStatus)},
        {"@ACKS_PER_REQUEST@", std::to_string(app::kAcksPerRequest)},
        {"@RESEND_FOR_MS@",
         std::to_string(
             std::chrono::duration_cast<std::chrono::milliseconds>(CallLedger::kKeep).count())},
    };
    for (const auto& [mark, value] : constants)
        for (std::size_t at = script.find(mark); at != std::string::npos; at = script.find(mark))
            script.replace(at, mark.size(), value);
}

}  // namespace

const std::string& page_bridge_script() {
    static const std::string script = [] {
        std::string s(generated::kPageBridgeScript);
        put_constants(s);
        return s;
    }();
    return script;
}

}  // namespace webshell::webview
