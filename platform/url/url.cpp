// URL serialising and origins: https://url.spec.whatwg.org/#url-serializing,
// https://url.spec.whatwg.org/#concept-url-origin
#include "platform/url/url.hpp"

#include <atomic>

namespace webshell::url {

std::string_view ParseError::description() const {
    switch (kind) {
        case Kind::MissingSchemeNonRelativeUrl:
            return "relative URL without a base";
        case Kind::HostMissing:
            return "empty host";
        case Kind::PortOutOfRange:
        case Kind::PortInvalid:
            return "invalid port number";
        case Kind::Ipv4TooManyParts:
        case Kind::Ipv4NonNumericPart:
        case Kind::Ipv4OutOfRangePart:
            return "invalid IPv4 address";
        case Kind::Ipv6Unclosed:
        case Kind::Ipv6Invalid:
            return "invalid IPv6 address";
        case Kind::HostInvalidCodePoint:
        case Kind::DomainInvalidCodePoint:
            return "invalid domain character";
        case Kind::DomainToAscii:
            return "invalid international domain name";
    }
    return "invalid URL";
}

// https://url.spec.whatwg.org/#default-port
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// https://url.spec.whatwg.org/#special-scheme
bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "file" || scheme == "ws" ||
           scheme == "wss" || scheme == "ftp";
}

bool Url::is_special() const {
    return is_special_scheme(scheme_);
}

// https://url.spec.whatwg.org/#concept-url-serializer
// NOTE: the path is kept serialised ("/seg/seg"), so URL path serializing is appending it.
std::string Url::href(bool exclude_fragment) const {
    // OPTIMIZATION: the output is sized once for all its pieces.
    std::string out;
    out.reserve(scheme_.size() + username_.size() + password_.size() + host_.size() + path_.size() +
                query_.size() + fragment_.size() + 16);
    // 1. Let output be url's scheme and U+003A (:) concatenated.
    out.append(scheme_).push_back(':');
    // 2. If url's host is non-null:
    if (has_host_) {
        // 2.1. Append "//" to output.
        out.append("//");
        // 2.2. If url includes credentials, then:
        if (has_credentials()) {
            // 2.2.1. Append url's username to output.
            out.append(username_);
            // 2.2.2. If url's password is not the empty string, then append U+003A (:),
            // followed by url's password, to output.
            if (!password_.empty()) out.append(":").append(password_);
            // 2.2.3. Append U+0040 (@) to output.
            out.push_back('@');
        }
        // 2.3. Append url's host, serialized, to output.
        out.append(host_);
        // 2.4. If url's port is non-null, append U+003A (:) followed by url's port,
        // serialized, to output.
        if (port_) out.append(":").append(std::to_string(*port_));
    }
    // 3. If url's host is null, url does not have an opaque path, url's path's size is
    // greater than 1, and url's path[0] is the empty string, then append U+002F (/) followed
    // by U+002E (.) to output.
    if (!has_host_ && !opaque_path_ && path_.size() > 1 && path_[0] == '/' && path_[1] == '/') {
        out.append("/.");
    }
    // 4. Append the result of URL path serializing url to output.
    out.append(path_);
    // 5. If url's query is non-null, append U+003F (?), followed by url's query, to output.
    if (has_query_) out.append("?").append(query_);
    // 6. If exclude fragment is false and url's fragment is non-null, then append U+0023
    // (#), followed by url's fragment, to output.
    if (!exclude_fragment && has_fragment_) out.append("#").append(fragment_);
    // 7. Return output.
    return out;
}

// https://url.spec.whatwg.org/#concept-url-origin
Origin Url::origin() const {
    // "blob":
    if (scheme_ == "blob") {
        // 1. If url's blob URL entry is non-null, then return url's blob URL entry's
        // environment's origin.
        // NOTE: there is no blob URL store, so no URL has an entry.
        // 2. Let pathURL be the result of parsing the result of URL path serializing url.
        auto inner = parse(path_);
        // 3. If pathURL is failure, then return a new opaque origin.
        // 4. If pathURL's scheme is "http", "https", or "file", then return pathURL's origin.
        if (inner &&
            (inner->scheme_ == "http" || inner->scheme_ == "https" || inner->scheme_ == "file")) {
            return inner->origin();
        }
        // 5. Return a new opaque origin.
        return Origin::opaque();
    }
    // "ftp", "http", "https", "ws", "wss": Return the tuple origin (url's scheme, url's host,
    // url's port, null).
    if (scheme_ == "ftp" || scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" ||
        scheme_ == "wss") {
        return Origin::tuple(scheme_, host_, port_);
    }
    // "file": Unfortunate as it is, this is left as an exercise to the reader. When in
    // doubt, return a new opaque origin.
    // Otherwise: Return a new opaque origin.
    return Origin::opaque();
}

Origin Origin::opaque() {
    static std::atomic<std::uint64_t> next{1};
    Origin origin;
    origin.opaque_id_ = next.fetch_add(1, std::memory_order_relaxed);
    return origin;
}

// NOTE: a default port is dropped, as the URL parser drops it, so that a tuple made from
// parts compares equal to the origin of the parsed URL.
Origin Origin::tuple(std::string scheme, std::string host, std::optional<std::uint16_t> port) {
    Origin origin;
    if (port && default_port(scheme) == *port) port.reset();
    origin.scheme_ = std::move(scheme);
    origin.host_ = std::move(host);
    origin.port_ = port;
    return origin;
}

// https://html.spec.whatwg.org/multipage/browsers.html#ascii-serialisation-of-an-origin
std::string Origin::serialize() const {
    // 1. If origin is an opaque origin, then return "null".
    if (is_opaque()) return "null";
    // 2. Otherwise, let result be origin's scheme.
    std::string out = scheme_;
    // 3. Append "://" to result.
    // 4. Append origin's host, serialized, to result.
    out.append("://").append(host_);
    // 5. If origin's port is non-null, append a U+003A COLON character (:) and origin's
    // port, serialized, to result.
    if (port_) out.append(":").append(std::to_string(*port_));
    // 6. Return result.
    return out;
}

// https://html.spec.whatwg.org/multipage/browsers.html#same-origin
// 1. If A and B are the same opaque origin, then return true.
// 2. If A and B are both tuple origins and their schemes, hosts, and port are identical,
// then return true.
// 3. Return false.
bool Origin::operator==(const Origin& other) const {
    if (is_opaque() || other.is_opaque()) return opaque_id_ == other.opaque_id_;
    return scheme_ == other.scheme_ && host_ == other.host_ && port_ == other.port_;
}

}  // namespace webshell::url
