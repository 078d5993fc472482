// The page bridge's script, as built in: every constant of the protocol put
// in from the native side's definition, no mark left.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "platform/app/bridge_names.hpp"
#include "platform/webview/ipc_transport.hpp"

using namespace webshell;

// The script is read once and checked three ways: no substitution mark is left, it does not open
// with a line comment, and every protocol line it must contain is found.
TEST(PageBridgeScript, CarriesTheNativeSidesConstantsAndNoMarks) {
    const std::string& script = webview::page_bridge_script();
    // Any run of capitals and underscores between two @ signs counts as a mark that was never
    // filled in.
    EXPECT_FALSE(std::regex_search(script, std::regex("@[A-Z_]+@")));
    EXPECT_FALSE(script.starts_with("//")) << "the source's own comment is left out";
    // Each expected line is built from the same app constant the native side uses, so changing a
    // constant changes what the script must contain; RESEND_FOR_MS alone is checked against a
    // fixed literal, and a failure prints the missing line.
    for (const std::string& line :
         {"var NAME = \"" + std::string(app::kBridgeGlobal) + "\";",
          "var BASE = \"" + std::string(app::kIpcBase) + "\";",
          "var PIECE_BYTES = " + std::to_string(app::kPieceBytes) + ";",
          "var SEND_AGAIN = " + std::to_string(app::kSendAgainStatus) + ";",
          "var GONE = " + std::to_string(app::kGoneStatus) + ";",
          "var ACKS_PER_REQUEST = " + std::to_string(app::kAcksPerRequest) + ";",
          "var OPEN_PIECE_CALLS = " + std::to_string(app::kBridgeOpenPieceCalls) + ";",
          std::string("var RESEND_FOR_MS = 120000;")})
        EXPECT_NE(script.find(line), std::string::npos) << line;
}
