/*
 * Parses an address of the page bridge into its command name and optional call tag. `command_of`
 * checks the base, splits off the query at the first '?', takes "page=new" as a request for an
 * identity and anything else through `call_tag`, then percent-decodes the name and requires valid
 * UTF-8. `call_tag` walks the '&'-separated items, accepting each known name at most once and
 * rejecting everything else.
 */
#include "platform/webview/command_address.hpp"

#include <algorithm>

#include "platform/text/utf8.hpp"
#include "platform/url/percent.hpp"

namespace webshell::webview {

namespace {

// A call number: decimal, from 1, without leading zeros.
std::optional<std::uint64_t> call_number(std::string_view text) {
    // Sixteen digits cannot overflow 64 bits, and `kMaxCallNumber` (2^53 - 1) has sixteen digits,
    // so longer text is refused before it is read.
    if (text.empty() || text.size() > 16 || text.front() == '0') return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (n > kMaxCallNumber) return std::nullopt;
    return n;
}

// A piece's index: decimal, from 0, without leading zeros.
std::optional<std::size_t> piece_index(std::string_view text) {
    // `call_number` rejects a leading zero, so "0" is taken here alone; "00" still fails.
    if (text == "0") return 0;
    auto n = call_number(text);
    if (!n || *n > kMaxPieces) return std::nullopt;
    return static_cast<std::size_t>(*n);
}

// "page=<32 lower-case hex digits>[&call=<number>[&try=<number>]
// [&piece=<index>&pieces=<count>]][&ack=<number>,...][&left=1]", with a call
// number, acknowledgements or the page's leaving; nothing else. A call sent in
// pieces names its piece, from 0, and their count, from 2.
std::optional<CallTag> call_tag(std::string_view query) {
    CallTag tag;
    bool page = false, acks = false;
    std::optional<std::size_t> piece, pieces;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // A trailing '&' leaves an empty query after it and is refused. An empty item in the
        // middle, as in "a=1&&b=2", fails the '=' check below.
        if (amp != std::string_view::npos && query.empty()) return std::nullopt;
        const std::size_t eq = item.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        const std::string_view name = item.substr(0, eq), value = item.substr(eq + 1);
        // A name seen a second time falls through to the final else and fails the whole tag.
        if (name == "page" && !page) {
            if (value.size() != kPageIdLength || !std::ranges::all_of(value, [](char c) {
                    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                }))
                return std::nullopt;
            tag.page = value;
            page = true;
        } else if (name == "call" && !tag.call) {
            tag.call = call_number(value);
            if (!tag.call) return std::nullopt;
        } else if (name == "try" && !tag.attempt) {
            tag.attempt = call_number(value);
            if (!tag.attempt) return std::nullopt;
        } else if (name == "left" && !tag.left) {
            if (value != "1") return std::nullopt;
            tag.left = true;
        } else if (name == "piece" && !piece) {
            piece = piece_index(value);
            if (!piece) return std::nullopt;
        } else if (name == "pieces" && !pieces) {
            pieces = piece_index(value);
            if (!pieces || *pieces < 2) return std::nullopt;
        } else if (name == "ack" && !acks) {
            acks = true;
            // Each comma-separated element must be a call number, so an empty value, "1,,2" or a
            // trailing comma fails. A list longer than `kMaxAcks` fails too.
            for (std::string_view rest = value;;) {
                const std::size_t comma = rest.find(',');
                auto n = call_number(rest.substr(0, comma));
                if (!n || tag.acks.size() == kMaxAcks) return std::nullopt;
                tag.acks.push_back(*n);
                if (comma == std::string_view::npos) break;
                rest = rest.substr(comma + 1);
            }
        } else {
            return std::nullopt;
        }
    }
    // A tag must name its page and carry at least one of a call, acknowledgements or the leaving
    // flag. A try number is only meaningful with a call.
    if (!page || (!tag.call && !acks && !tag.left)) return std::nullopt;
    if (tag.attempt && !tag.call) return std::nullopt;
    if (piece || pieces) {
        // Piece and count come together and only with a call, and the index lies below the count:
        // "piece=2&pieces=2" is refused.
        if (!piece || !pieces || !tag.call || *piece >= *pieces) return std::nullopt;
        tag.piece = PieceTag{*piece, *pieces};
    }
    return tag;
}

}  // namespace

std::expected<CommandAddress, std::string> command_of(std::string_view uri) {
    auto bad = [&] {
        std::string m = "not a command address: ";
        // The message quotes at most 200 characters of the address.
        m += uri.substr(0, 200);
        return std::unexpected(std::move(m));
    };
    if (!uri.starts_with(app::kIpcBase)) return bad();
    std::string_view rest = uri.substr(app::kIpcBase.size());
    CommandAddress address;
    if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
        const std::string_view query = rest.substr(q + 1);
        if (query == "page=new") {
            address.new_page = true;
        } else {
            address.tag = call_tag(query);
            if (!address.tag) return bad();
        }
        rest = rest.substr(0, q);
    }
    // Checked before decoding, so an encoded "%2F" becomes a '/' in the name and is kept.
    if (rest.empty() || rest.find_first_of("?#/") != std::string_view::npos) return bad();
    std::string& name = address.command;
    name.reserve(rest.size());
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            name.push_back(rest[i]);
            continue;
        }
        // An escape needs two characters after the '%': with "ab%4" (size 4), i = 2 gives i + 2 =
        // 4 and it is refused.
        if (i + 2 >= rest.size()) return bad();
        const int hi = url::hex_digit_value(rest[i + 1]), lo = url::hex_digit_value(rest[i + 2]);
        if (hi < 0 || lo < 0) return bad();
        // Escapes can produce any byte, so the name is checked as UTF-8 only after decoding.
        name.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    if (!text::is_valid(name)) return std::unexpected("the command name is not valid UTF-8");
    return address;
}

}  // namespace webshell::webview
