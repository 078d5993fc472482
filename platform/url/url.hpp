// URLs and origins as the WHATWG URL Standard defines them.
// https://url.spec.whatwg.org/
//
// `parse` is the standard's basic URL parser (no state override) over UTF-8
// input, with an optional base. Ill-formed UTF-8 in the input reads as U+FFFD.
// An all-ASCII domain is kept as it is, lowercased; any other domain goes
// through UTS #46 ToASCII (ICU). IPv4 and IPv6 hosts
// are parsed and written in their canonical forms, and a parsed `Url` holds
// every component in its serialised (percent-encoded) form, so `href()` only
// concatenates.
//
// Thread safety: `parse` may be called from any thread at the same time. `Url`
// and `Origin` are plain values; a const object may be shared between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace webshell::url {

// Why a URL did not parse. `kind` is the standard's name of the validation
// error that made the parser return failure; `description()` is the text shown
// to people, one of a small fixed set (several kinds share one text).
struct ParseError {
    enum class Kind : std::uint8_t {
        MissingSchemeNonRelativeUrl,  // no scheme and no usable base
        HostMissing,                  // a special URL, or credentials, with an empty host
        PortOutOfRange,               // port above 65535
        PortInvalid,                  // a port that is not all digits
        Ipv4TooManyParts,
        Ipv4NonNumericPart,
        Ipv4OutOfRangePart,
        Ipv6Unclosed,            // "[" without the closing "]"
        Ipv6Invalid,             // any malformed bracketed address
        HostInvalidCodePoint,    // forbidden host code point in an opaque host
        DomainInvalidCodePoint,  // forbidden domain code point after ToASCII
        DomainToAscii,           // UTS #46 ToASCII failed or gave the empty string
    };
    Kind kind;

    // "relative URL without a base", "empty host", "invalid port number",
    // "invalid IPv4 address", "invalid IPv6 address", "invalid domain character"
    // or "invalid international domain name".
    std::string_view description() const;
    std::string text() const { return std::string(description()); }
    bool operator==(const ParseError&) const = default;
};

enum class HostKind : std::uint8_t {
    Domain,  // ASCII, lower case, the output of ToASCII
    Ipv4,    // written in dotted decimal
    Ipv6,    // written compressed, in brackets
    Opaque,  // host of a non-special URL, percent-encoded
    Empty,   // the empty host ("file:///x", "sc://")
};

// An origin: opaque, or the tuple (scheme, host, port).
//
// Two tuple origins are equal when scheme, host and port are; the port is
// absent when it is the scheme's default, so an explicit default port compares
// equal to none. An opaque origin equals only itself and its copies: every call
// that makes a new opaque origin (`Origin::opaque()`, `Url::origin()` of a data
// URL, ...) gives one that equals no other.
class Origin {
  public:
    // A new opaque origin, distinct from every other.
    static Origin opaque();
    // A tuple origin; `host` is a serialised host, `port` absent for the
    // scheme's default.
    static Origin tuple(std::string scheme, std::string host, std::optional<std::uint16_t> port);

    bool is_opaque() const { return opaque_id_ != 0; }
    // Empty for an opaque origin.
    std::string_view scheme() const { return scheme_; }
    std::string_view host() const { return host_; }
    std::optional<std::uint16_t> port() const { return port_; }

    // ASCII serialisation: "null" for an opaque origin, else scheme "://" host
    // and ":" port when there is a port.
    std::string serialize() const;

    bool operator==(const Origin& other) const;

  private:
    Origin() = default;
    std::uint64_t opaque_id_ = 0;  // 0 for a tuple origin
    std::string scheme_;
    std::string host_;
    std::optional<std::uint16_t> port_;
};

class Url;

// Parses `input` (UTF-8) against `base`, which must be a parsed URL or null.
[[nodiscard]] std::expected<Url, ParseError> parse(std::string_view input,
                                                   const Url* base = nullptr);

// A parsed URL. Every text accessor returns the component as the serialiser
// writes it (percent-encoded where the standard encodes).
class Url {
  public:
    // Lower case, without the ":".
    std::string_view scheme() const { return scheme_; }
    std::string_view username() const { return username_; }
    std::string_view password() const { return password_; }
    // The serialised host ("example.com", "127.0.0.1", "[::1]", "" for the empty
    // host), or nullopt when the URL has none ("mailto:x", "sc:/p").
    std::optional<std::string_view> host() const {
        if (!has_host_) return std::nullopt;
        return std::string_view(host_);
    }
    // Meaningful only when `host()` has a value.
    HostKind host_kind() const { return host_kind_; }
    // Absent when the URL gives none or gives the scheme's default.
    std::optional<std::uint16_t> port() const { return port_; }
    // The serialised path: "/a/b" for a list of segments, "" for an empty list,
    // or the opaque path itself ("mailto:x" has the path "x").
    std::string_view path() const { return path_; }
    bool has_opaque_path() const { return opaque_path_; }
    // Without the leading "?" / "#"; nullopt when absent (an empty query is "").
    std::optional<std::string_view> query() const {
        if (!has_query_) return std::nullopt;
        return std::string_view(query_);
    }
    std::optional<std::string_view> fragment() const {
        if (!has_fragment_) return std::nullopt;
        return std::string_view(fragment_);
    }

    // ftp, file, http, https, ws, wss.
    bool is_special() const;
    bool has_credentials() const { return !username_.empty() || !password_.empty(); }

    // The URL serialiser.
    std::string href(bool exclude_fragment = false) const;
    // The URL's origin; blob URLs take the origin of the URL they wrap when
    // that is http, https or file.
    Origin origin() const;

    bool operator==(const Url& other) const { return href() == other.href(); }

  private:
    Url() = default;
    friend class Parser;
    friend std::expected<Url, ParseError> parse(std::string_view, const Url*);

    std::string scheme_;
    std::string username_;
    std::string password_;
    std::string host_;
    std::string path_;
    std::string query_;
    std::string fragment_;
    std::optional<std::uint16_t> port_;
    HostKind host_kind_ = HostKind::Empty;
    bool has_host_ = false;
    bool opaque_path_ = false;
    bool has_query_ = false;
    bool has_fragment_ = false;
};

// The scheme's default port (ftp 21, http/ws 80, https/wss 443), if it has one.
std::optional<std::uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

}  // namespace webshell::url
