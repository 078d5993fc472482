// The basic URL parser: https://url.spec.whatwg.org/#concept-basic-url-parser
//
// NOTE: there is no state override; the parser is only ever run on whole input.
// NOTE: the input is UTF-8 and the parser walks it byte by byte. Every decision
// of the state machine is on ASCII code points, and every byte of a non-ASCII
// code point is in every percent-encode set, so encoding byte by byte gives the
// UTF-8 percent-encoding of each code point. Ill-formed input is first made
// well-formed by replacing each maximal ill-formed subsequence with U+FFFD.
//
// A path is kept serialised ("/seg/seg"), not as a list: removing the last
// segment cuts at the last "/", appending one adds "/" and the segment.
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/text/utf8.hpp"
#include "platform/url/host.hpp"
#include "platform/url/url.hpp"

namespace webshell::url {

namespace {

using detail::EncodeSet;
using Kind = ParseError::Kind;

enum class State : std::uint8_t {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

constexpr int kEof = -1;

constexpr bool is_ascii_alpha(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_ascii_digit(int c) {
    return c >= '0' && c <= '9';
}
constexpr bool is_ascii_alphanumeric(int c) {
    return is_ascii_alpha(c) || is_ascii_digit(c);
}
constexpr char ascii_lower(int c) {
    return static_cast<char>((c >= 'A' && c <= 'Z') ? (c | 0x20) : c);
}

// https://url.spec.whatwg.org/#windows-drive-letter
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) &&
           (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
    return is_windows_drive_letter(s) && s[1] == ':';
}
// https://url.spec.whatwg.org/#start-with-a-windows-drive-letter
bool starts_with_windows_drive_letter(std::string_view s) {
    return s.size() >= 2 && is_windows_drive_letter(s.substr(0, 2)) &&
           (s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#');
}

// https://url.spec.whatwg.org/#single-dot-path-segment
bool is_single_dot(std::string_view s) {
    return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] | 0x20) == 'e');
}
// https://url.spec.whatwg.org/#double-dot-path-segment
bool is_double_dot(std::string_view s) {
    if (s == "..") return true;
    auto dot_at = [&](std::size_t i) -> std::size_t {  // length of a "." or "%2e" at i, or 0
        if (i < s.size() && s[i] == '.') return 1;
        if (i + 2 < s.size() && s[i] == '%' && s[i + 1] == '2' && (s[i + 2] | 0x20) == 'e')
            return 3;
        return 0;
    };
    std::size_t first = dot_at(0);
    if (first == 0) return false;
    std::size_t second = dot_at(first);
    return second != 0 && first + second == s.size();
}

}  // namespace

class Parser {
  public:
    Parser(std::string_view input, const Url* base) : input_(input), base_(base) {}

    std::expected<Url, ParseError> run();

  private:
    int c() const { return at(pointer_); }
    int at(std::ptrdiff_t i) const {
        return (i >= 0 && static_cast<std::size_t>(i) < input_.size())
                   ? static_cast<unsigned char>(input_[static_cast<std::size_t>(i)])
                   : kEof;
    }
    // The input after c, as the standard's "remaining".
    std::string_view remaining() const {
        std::size_t from = static_cast<std::size_t>(pointer_ + 1);
        return from <= input_.size() ? input_.substr(from) : std::string_view{};
    }
    // The input from c on.
    std::string_view from_pointer() const {
        std::size_t from = static_cast<std::size_t>(pointer_);
        return from <= input_.size() ? input_.substr(from) : std::string_view{};
    }
    bool special() const { return special_; }
    // Every change of the scheme goes through here, so `special_` stays right.
    void set_scheme(std::string_view scheme) {
        url_.scheme_.assign(scheme);
        special_ = is_special_scheme(scheme);
    }

    // https://url.spec.whatwg.org/#shorten-a-urls-path
    void shorten_path() {
        std::string& path = url_.path_;
        // 2. A lone normalized Windows drive letter of a file URL stays.
        if (url_.scheme_ == "file" && path.size() == 3 && path[0] == '/' &&
            is_normalized_windows_drive_letter(std::string_view(path).substr(1))) {
            return;
        }
        // 3. Remove url's path's last item, if any.
        std::size_t slash = path.rfind('/');
        if (slash != std::string::npos) path.resize(slash);
    }
    void append_segment(std::string_view segment) {
        url_.path_.push_back('/');
        url_.path_.append(segment);
    }
    bool path_is_empty() const { return url_.path_.empty(); }
    // The first segment of a list path ("" when the list is empty).
    static std::string_view first_segment(std::string_view path) {
        if (path.empty()) return {};
        std::size_t end = path.find('/', 1);
        return path.substr(1, end == std::string_view::npos ? end : end - 1);
    }

    void copy_authority_from_base() {
        url_.username_ = base_->username_;
        url_.password_ = base_->password_;
        url_.host_ = base_->host_;
        url_.host_kind_ = base_->host_kind_;
        url_.has_host_ = base_->has_host_;
        url_.port_ = base_->port_;
    }
    void copy_query_from_base() {
        url_.has_query_ = base_->has_query_;
        url_.query_ = base_->query_;
    }
    void clear_query() {
        url_.has_query_ = false;
        url_.query_.clear();
    }
    void start_query() {
        url_.has_query_ = true;
        url_.query_.clear();
        state_ = State::Query;
    }
    void start_fragment() {
        url_.has_fragment_ = true;
        url_.fragment_.clear();
        state_ = State::Fragment;
    }
    std::expected<void, Kind> set_host(std::string_view text) {
        auto host = detail::parse_host(text, !special());
        if (!host) return std::unexpected(host.error());
        url_.has_host_ = true;
        url_.host_kind_ = host->kind;
        url_.host_ = std::move(host->text);
        return {};
    }

    std::string_view input_;
    const Url* base_;
    Url url_;
    State state_ = State::SchemeStart;
    std::string buffer_;
    std::ptrdiff_t pointer_ = 0;
    bool special_ = false;
    bool at_sign_seen_ = false;
    bool inside_brackets_ = false;
    bool password_token_seen_ = false;
};

std::expected<Url, ParseError> Parser::run() {
    const auto failure = [](Kind kind) { return std::unexpected(ParseError{kind}); };

    // 1.-3. Remove leading and trailing C0 control or space, then every ASCII tab
    // or newline. OPTIMIZATION: copy only when something inside must go.
    while (!input_.empty() && static_cast<unsigned char>(input_.front()) <= 0x20) {
        input_.remove_prefix(1);
    }
    while (!input_.empty() && static_cast<unsigned char>(input_.back()) <= 0x20) {
        input_.remove_suffix(1);
    }
    std::string cleaned;
    if (input_.find_first_of("\t\n\r") != std::string_view::npos) {
        cleaned.reserve(input_.size());
        for (char ch : input_) {
            if (ch != '\t' && ch != '\n' && ch != '\r') cleaned.push_back(ch);
        }
    }
    std::string well_formed;
    const std::string_view to_check = cleaned.empty() ? input_ : std::string_view(cleaned);
    if (!text::is_valid(to_check)) {
        well_formed = text::replace_invalid(to_check);
        input_ = well_formed;
    } else if (!cleaned.empty()) {
        input_ = cleaned;
    }
    buffer_.reserve(input_.size());

    // 4.-11. The state machine, one code point (here: byte) at a time.
    const auto eof = static_cast<std::ptrdiff_t>(input_.size());
    for (;; ++pointer_) {
        const int ch = c();
        switch (state_) {
            // https://url.spec.whatwg.org/#scheme-start-state
            case State::SchemeStart:
                if (is_ascii_alpha(ch)) {
                    buffer_.push_back(ascii_lower(ch));
                    state_ = State::Scheme;
                } else {
                    state_ = State::NoScheme;
                    --pointer_;
                }
                break;

            // https://url.spec.whatwg.org/#scheme-state
            case State::Scheme:
                if (is_ascii_alphanumeric(ch) || ch == '+' || ch == '-' || ch == '.') {
                    buffer_.push_back(ascii_lower(ch));
                } else if (ch == ':') {
                    set_scheme(buffer_);
                    buffer_.clear();
                    if (url_.scheme_ == "file") {
                        state_ = State::File;
                    } else if (special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
                        state_ = State::SpecialRelativeOrAuthority;
                    } else if (special()) {
                        state_ = State::SpecialAuthoritySlashes;
                    } else if (remaining().starts_with('/')) {
                        state_ = State::PathOrAuthority;
                        ++pointer_;
                    } else {
                        url_.opaque_path_ = true;
                        state_ = State::OpaquePath;
                    }
                } else {
                    // No scheme after all: start over from the first code point.
                    buffer_.clear();
                    state_ = State::NoScheme;
                    pointer_ = -1;
                }
                break;

            // https://url.spec.whatwg.org/#no-scheme-state
            case State::NoScheme:
                if (base_ == nullptr || (base_->opaque_path_ && ch != '#')) {
                    return failure(Kind::missing_scheme_non_relative_url);
                } else if (base_->opaque_path_ && ch == '#') {
                    set_scheme(base_->scheme_);
                    url_.path_ = base_->path_;
                    url_.opaque_path_ = true;
                    copy_query_from_base();
                    start_fragment();
                } else if (base_->scheme_ != "file") {
                    state_ = State::Relative;
                    --pointer_;
                } else {
                    state_ = State::File;
                    --pointer_;
                }
                break;

            // https://url.spec.whatwg.org/#special-relative-or-authority-state
            case State::SpecialRelativeOrAuthority:
                if (ch == '/' && remaining().starts_with('/')) {
                    state_ = State::SpecialAuthorityIgnoreSlashes;
                    ++pointer_;
                } else {
                    state_ = State::Relative;
                    --pointer_;
                }
                break;

            // https://url.spec.whatwg.org/#path-or-authority-state
            case State::PathOrAuthority:
                if (ch == '/') {
                    state_ = State::Authority;
                } else {
                    state_ = State::Path;
                    --pointer_;
                }
                break;

            // https://url.spec.whatwg.org/#relative-state
            case State::Relative:
                // 1.-2. (base's scheme is not "file")
                set_scheme(base_->scheme_);
                if (ch == '/') {
                    state_ = State::RelativeSlash;
                } else if (special() && ch == '\\') {
                    state_ = State::RelativeSlash;
                } else {
                    // 4.1. Everything but the fragment comes from base.
                    copy_authority_from_base();
                    url_.path_ = base_->path_;
                    copy_query_from_base();
                    if (ch == '?') {
                        start_query();
                    } else if (ch == '#') {
                        start_fragment();
                    } else if (ch != kEof) {
                        clear_query();
                        shorten_path();
                        state_ = State::Path;
                        --pointer_;
                    }
                }
                break;

            // https://url.spec.whatwg.org/#relative-slash-state
            case State::RelativeSlash:
                if (special() && (ch == '/' || ch == '\\')) {
                    state_ = State::SpecialAuthorityIgnoreSlashes;
                } else if (ch == '/') {
                    state_ = State::Authority;
                } else {
                    copy_authority_from_base();
                    state_ = State::Path;
                    --pointer_;
                }
                break;

            // https://url.spec.whatwg.org/#special-authority-slashes-state
            case State::SpecialAuthoritySlashes:
                if (ch == '/' && remaining().starts_with('/')) {
                    state_ = State::SpecialAuthorityIgnoreSlashes;
                    ++pointer_;
                } else {
                    state_ = State::SpecialAuthorityIgnoreSlashes;
                    --pointer_;
                }
                break;

            // https://url.spec.whatwg.org/#special-authority-ignore-slashes-state
            case State::SpecialAuthorityIgnoreSlashes:
                if (ch != '/' && ch != '\\') {
                    state_ = State::Authority;
                    --pointer_;
                }
                break;

            // https://url.spec.whatwg.org/#authority-state
            case State::Authority:
                if (ch == '@') {
                    // 1.2. A second "@" belongs to the credentials: prepend "%40".
                    if (at_sign_seen_) {
                        (password_token_seen_ ? url_.password_ : url_.username_).append("%40");
                    }
                    at_sign_seen_ = true;
                    // 1.4. The first ":" splits username from password.
                    for (char b : buffer_) {
                        if (b == ':' && !password_token_seen_) {
                            password_token_seen_ = true;
                            continue;
                        }
                        detail::append_encoded(
                            password_token_seen_ ? url_.password_ : url_.username_,
                            static_cast<unsigned char>(b), EncodeSet::userinfo);
                    }
                    buffer_.clear();
                } else if (ch == kEof || ch == '/' || ch == '?' || ch == '#' ||
                           (special() && ch == '\\')) {
                    // 2.1. Credentials without a host.
                    if (at_sign_seen_ && buffer_.empty()) return failure(Kind::host_missing);
                    // 2.2. Go back to the start of the host.
                    pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
                    buffer_.clear();
                    state_ = State::Host;
                } else {
                    buffer_.push_back(static_cast<char>(ch));
                }
                break;

            // https://url.spec.whatwg.org/#host-state
            case State::Host:
                if (ch == ':' && !inside_brackets_) {
                    if (buffer_.empty()) return failure(Kind::host_missing);
                    if (auto r = set_host(buffer_); !r) return failure(r.error());
                    buffer_.clear();
                    state_ = State::Port;
                } else if (ch == kEof || ch == '/' || ch == '?' || ch == '#' ||
                           (special() && ch == '\\')) {
                    --pointer_;
                    if (special() && buffer_.empty()) return failure(Kind::host_missing);
                    if (auto r = set_host(buffer_); !r) return failure(r.error());
                    buffer_.clear();
                    state_ = State::PathStart;
                } else {
                    if (ch == '[') inside_brackets_ = true;
                    if (ch == ']') inside_brackets_ = false;
                    buffer_.push_back(static_cast<char>(ch));
                }
                break;

            // https://url.spec.whatwg.org/#port-state
            case State::Port:
                if (is_ascii_digit(ch)) {
                    buffer_.push_back(static_cast<char>(ch));
                } else if (ch == kEof || ch == '/' || ch == '?' || ch == '#' ||
                           (special() && ch == '\\')) {
                    if (!buffer_.empty()) {
                        // 2.1.1.-2.1.2. Read the digits, failing above 2^16 - 1.
                        std::uint32_t port = 0;
                        for (char d : buffer_) {
                            port = port * 10 + static_cast<std::uint32_t>(d - '0');
                            if (port > 65535) return failure(Kind::port_out_of_range);
                        }
                        // 2.1.3. The scheme's default port is not kept.
                        if (default_port(url_.scheme_) == port) {
                            url_.port_.reset();
                        } else {
                            url_.port_ = static_cast<std::uint16_t>(port);
                        }
                        buffer_.clear();
                    }
                    state_ = State::PathStart;
                    --pointer_;
                } else {
                    return failure(Kind::port_invalid);
                }
                break;

            // https://url.spec.whatwg.org/#file-state
            case State::File:
                set_scheme("file");
                url_.has_host_ = true;
                url_.host_kind_ = HostKind::empty;
                url_.host_.clear();
                if (ch == '/' || ch == '\\') {
                    state_ = State::FileSlash;
                } else if (base_ != nullptr && base_->scheme_ == "file") {
                    url_.has_host_ = base_->has_host_;
                    url_.host_ = base_->host_;
                    url_.host_kind_ = base_->host_kind_;
                    url_.path_ = base_->path_;
                    copy_query_from_base();
                    if (ch == '?') {
                        start_query();
                    } else if (ch == '#') {
                        start_fragment();
                    } else if (ch != kEof) {
                        clear_query();
                        // 4.4.2.-4.4.3. A drive letter starts a new path.
                        if (!starts_with_windows_drive_letter(from_pointer())) {
                            shorten_path();
                        } else {
                            url_.path_.clear();
                        }
                        state_ = State::Path;
                        --pointer_;
                    }
                } else {
                    state_ = State::Path;
                    --pointer_;
                }
                break;

            // https://url.spec.whatwg.org/#file-slash-state
            case State::FileSlash:
                if (ch == '/' || ch == '\\') {
                    state_ = State::FileHost;
                } else {
                    if (base_ != nullptr && base_->scheme_ == "file") {
                        url_.has_host_ = base_->has_host_;
                        url_.host_ = base_->host_;
                        url_.host_kind_ = base_->host_kind_;
                        // 2.1.2. Keep base's drive letter unless the input gives one.
                        std::string_view base_first = first_segment(base_->path_);
                        if (!starts_with_windows_drive_letter(from_pointer()) &&
                            !base_->path_.empty() &&
                            is_normalized_windows_drive_letter(base_first)) {
                            append_segment(base_first);
                        }
                    }
                    state_ = State::Path;
                    --pointer_;
                }
                break;

            // https://url.spec.whatwg.org/#file-host-state
            case State::FileHost:
                if (ch == kEof || ch == '/' || ch == '\\' || ch == '?' || ch == '#') {
                    --pointer_;
                    if (is_windows_drive_letter(buffer_)) {
                        // NOTE: buffer is not reset; the path state takes it as the
                        // first segment (the Windows drive letter quirk).
                        state_ = State::Path;
                    } else if (buffer_.empty()) {
                        url_.has_host_ = true;
                        url_.host_kind_ = HostKind::empty;
                        url_.host_.clear();
                        state_ = State::PathStart;
                    } else {
                        if (auto r = set_host(buffer_); !r) return failure(r.error());
                        if (url_.host_ == "localhost") {
                            url_.host_kind_ = HostKind::empty;
                            url_.host_.clear();
                        }
                        buffer_.clear();
                        state_ = State::PathStart;
                    }
                } else {
                    buffer_.push_back(static_cast<char>(ch));
                }
                break;

            // https://url.spec.whatwg.org/#path-start-state
            case State::PathStart:
                if (special()) {
                    state_ = State::Path;
                    if (ch != '/' && ch != '\\') --pointer_;
                } else if (ch == '?') {
                    start_query();
                } else if (ch == '#') {
                    start_fragment();
                } else if (ch != kEof) {
                    state_ = State::Path;
                    if (ch != '/') --pointer_;
                }
                break;

            // https://url.spec.whatwg.org/#path-state
            case State::Path:
                if (ch == kEof || ch == '/' || (special() && ch == '\\') || ch == '?' ||
                    ch == '#') {
                    const bool slash = ch == '/' || (special() && ch == '\\');
                    if (is_double_dot(buffer_)) {
                        // 1.2. ".." removes the last segment; at the end it leaves an empty one.
                        shorten_path();
                        if (!slash) append_segment("");
                    } else if (is_single_dot(buffer_) && !slash) {
                        // 1.3.
                        append_segment("");
                    } else if (!is_single_dot(buffer_)) {
                        // 1.4.1. A file URL's leading drive letter is normalised to "X:".
                        if (url_.scheme_ == "file" && path_is_empty() &&
                            is_windows_drive_letter(buffer_)) {
                            buffer_[1] = ':';
                        }
                        append_segment(buffer_);
                    }
                    buffer_.clear();
                    if (ch == '?') start_query();
                    if (ch == '#') start_fragment();
                } else {
                    detail::append_encoded(buffer_, static_cast<unsigned char>(ch),
                                           EncodeSet::path);
                }
                break;

            // https://url.spec.whatwg.org/#cannot-be-a-base-url-path-state
            case State::OpaquePath:
                if (ch == '?') {
                    // 1. If c is U+003F (?), then set url's query to the empty string
                    // and state to query state.
                    start_query();
                } else if (ch == '#') {
                    // 2. Otherwise, if c is U+0023 (#), then set url's fragment to the
                    // empty string and state to fragment state.
                    start_fragment();
                } else if (ch == ' ') {
                    // 3. Otherwise, if c is U+0020 SPACE: if remaining starts with
                    // U+003F (?) or U+0023 (#), then append "%20" to url's path;
                    // otherwise, append U+0020 SPACE to url's path.
                    const std::string_view rest = remaining();
                    url_.path_.append(rest.starts_with('?') || rest.starts_with('#') ? "%20" : " ");
                } else if (ch != kEof) {
                    // 4. Otherwise, if c is not the EOF code point: UTF-8 percent-encode
                    // c using the C0 control percent-encode set and append the result to
                    // url's path.
                    detail::append_encoded(url_.path_, static_cast<unsigned char>(ch),
                                           EncodeSet::c0_control);
                }
                break;

            // https://url.spec.whatwg.org/#query-state
            case State::Query:
                // NOTE: the encoding is always UTF-8, so the buffer is skipped and
                // each byte is encoded straight into the query.
                if (ch == '#') {
                    start_fragment();
                } else if (ch != kEof) {
                    detail::append_encoded(url_.query_, static_cast<unsigned char>(ch),
                                           special() ? EncodeSet::special_query : EncodeSet::query);
                }
                break;

            // https://url.spec.whatwg.org/#fragment-state
            case State::Fragment:
                if (ch != kEof) {
                    detail::append_encoded(url_.fragment_, static_cast<unsigned char>(ch),
                                           EncodeSet::fragment);
                }
                break;
        }
        // Stop once a run ends with the pointer on the EOF code point.
        if (pointer_ >= eof) break;
    }
    return std::move(url_);
}

std::expected<Url, ParseError> parse(std::string_view input, const Url* base) {
    return Parser(input, base).run();
}

}  // namespace webshell::url
