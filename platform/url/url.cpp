// URL serialising and origins: https://url.spec.whatwg.org/#url-serializing,
// https://url.spec.whatwg.org/#concept-url-origin
#include "platform/url/url.hpp"

#include <atomic>

namespace webshell::url {

std::string_view ParseError::description() const {
    switch (kind) {
        case Kind::missing_scheme_non_relative_url:
            return "relative URL without a base";
        case Kind::host_missing:
            return "empty host";
        case Kind::port_out_of_range:
        case Kind::port_invalid:
            return "invalid port number";
        case Kind::ipv4_too_many_parts:
        case Kind::ipv4_non_numeric_part:
        case Kind::ipv4_out_of_range_part:
            return "invalid IPv4 address";
        case Kind::ipv6_unclosed:
        case Kind::ipv6_invalid:
            return "invalid IPv6 address";
        case Kind::host_invalid_code_point:
        case Kind::domain_invalid_code_point:
            return "invalid domain character";
        case Kind::domain_to_ascii:
            return "invalid international domain name";
    }
    return "invalid URL";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "file" || scheme == "ws" ||
           scheme == "wss" || scheme == "ftp";
}

bool Url::is_special() const {
    return is_special_scheme(scheme_);
}

std::string Url::href(bool exclude_fragment) const {
    std::string out;
    out.reserve(scheme_.size() + username_.size() + password_.size() + host_.size() + path_.size() +
                query_.size() + fragment_.size() + 16);
    // 1. scheme ":"
    out.append(scheme_).push_back(':');
    // 2. "//", credentials, host and port.
    if (has_host_) {
        out.append("//");
        if (has_credentials()) {
            out.append(username_);
            if (!password_.empty()) out.append(":").append(password_);
            out.push_back('@');
        }
        out.append(host_);
        if (port_) out.append(":").append(std::to_string(*port_));
    }
    // 3. Without a host, a path starting with an empty segment would read as an
    // authority: "/." keeps it a path.
    if (!has_host_ && !opaque_path_ && path_.size() > 1 && path_[0] == '/' && path_[1] == '/') {
        out.append("/.");
    }
    // 4.-6.
    out.append(path_);
    if (has_query_) out.append("?").append(query_);
    if (!exclude_fragment && has_fragment_) out.append("#").append(fragment_);
    return out;
}

Origin Url::origin() const {
    // blob: the origin of the URL in the path, when that is http(s) or file.
    if (scheme_ == "blob") {
        auto inner = parse(path_);
        if (inner &&
            (inner->scheme_ == "http" || inner->scheme_ == "https" || inner->scheme_ == "file")) {
            return inner->origin();
        }
        return Origin::opaque();
    }
    if (scheme_ == "ftp" || scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" ||
        scheme_ == "wss") {
        return Origin::tuple(scheme_, host_, port_);
    }
    // file URLs and every other scheme: a new opaque origin.
    return Origin::opaque();
}

Origin Origin::opaque() {
    static std::atomic<std::uint64_t> next{1};
    Origin origin;
    origin.opaque_id_ = next.fetch_add(1, std::memory_order_relaxed);
    return origin;
}

Origin Origin::tuple(std::string scheme, std::string host, std::optional<std::uint16_t> port) {
    Origin origin;
    if (port && default_port(scheme) == *port) port.reset();
    origin.scheme_ = std::move(scheme);
    origin.host_ = std::move(host);
    origin.port_ = port;
    return origin;
}

std::string Origin::serialize() const {
    if (is_opaque()) return "null";
    std::string out = scheme_;
    out.append("://").append(host_);
    if (port_) out.append(":").append(std::to_string(*port_));
    return out;
}

bool Origin::operator==(const Origin& other) const {
    if (is_opaque() || other.is_opaque()) return opaque_id_ == other.opaque_id_;
    return scheme_ == other.scheme_ && host_ == other.host_ && port_ == other.port_;
}

}  // namespace webshell::url
