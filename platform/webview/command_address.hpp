// The address of a page call, as the page bridge writes it:
//
//     ipc://localhost/<command, percent-encoded>[?<call tag>]
//     call tag: page=<32 lower-case hex>[&call=<n>[&try=<n>][&piece=<i>&pieces=<count>]]
//               [&ack=<n>,...][&left=1]
//     or:       page=new
//
// with a call number, acknowledgements or the page's leaving, and nothing
// else; "page=new" asks for a page identity. Numbers are
// decimal without leading zeros: call numbers from 1 up to what a page script
// counts exactly, a piece's index from 0, their count from 2 up to what the
// request-body limit allows (`kMaxPieces`). See docs/page-bridge.md.
//
// Pure functions of the text; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app/bridge_names.hpp"
#include "platform/app/invoke.hpp"

namespace webshell::webview {

// One request of a call sent in pieces: which piece, of how many.
struct PieceTag {
    std::size_t index = 0;
    std::size_t count = 0;
    bool operator==(const PieceTag&) const = default;
};

// The call identity a request may carry in its query: the page bridge's
// identity, the call's number, the piece of the call the request carries
// and the numbers of answers the page has read.
struct CallTag {
    std::string page;
    std::optional<std::uint64_t> call;     // absent: only acknowledgements
    std::optional<std::uint64_t> attempt;  // the page's count of the call's attempts
    std::optional<PieceTag> piece;         // absent: the whole call
    std::vector<std::uint64_t> acks;
    bool left = false;  // the page's document is going
    bool operator==(const CallTag&) const = default;
};

struct CommandAddress {
    std::string command;
    std::optional<CallTag> tag;  // absent: an untagged call, run every time
    bool new_page = false;       // "page=new": a request for a page identity
    bool operator==(const CommandAddress&) const = default;
};

inline constexpr std::size_t kPageIdLength = 32;
// The most acknowledgements one request carries.
inline constexpr std::size_t kMaxAcks = app::kAcksPerRequest;
// The largest call number: what a page script counts exactly.
inline constexpr std::uint64_t kMaxCallNumber = (std::uint64_t(1) << 53) - 1;
// The most pieces a call is sent in: a larger body passes the limit.
inline constexpr std::size_t kMaxPieces =
    (app::kMaxArgumentBytes + app::kPieceBytes - 1) / app::kPieceBytes;

// The command and call tag of `uri`; errors read "not a command address: ..."
// or say the name is not valid UTF-8.
[[nodiscard]] std::expected<CommandAddress, std::string> command_of(std::string_view uri);

}  // namespace webshell::webview
