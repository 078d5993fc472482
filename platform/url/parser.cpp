// The basic URL parser: https://url.spec.whatwg.org/#concept-basic-url-parser
//
// NOTE: there is no state override; the parser is only ever run on whole input.
// NOTE: there is no encoding argument either: the output encoding is always UTF-8.
// NOTE: validation errors that do not return failure are not reported.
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

    [[nodiscard]] std::expected<Url, ParseError> run();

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
    // 1. Assert: url does not have an opaque path.
    void shorten_path() {
        // 2. Let path be url's path.
        std::string& path = url_.path_;
        // 3. If url's scheme is "file", path's size is 1, and path[0] is a normalized Windows
        // drive letter, then return.
        if (url_.scheme_ == "file" && path.size() == 3 && path[0] == '/' &&
            is_normalized_windows_drive_letter(std::string_view(path).substr(1))) {
            return;
        }
        // 4. Remove path's last item, if any.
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
    [[nodiscard]] std::expected<void, Kind> set_host(std::string_view text) {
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

    // 1. If url is not given: … 3. Remove any leading and trailing C0 control or space
    // from input.
    // 2. If input contains any ASCII tab or newline, invalid-URL-unit validation error.
    // 3. Remove all ASCII tab or newline from input.
    // OPTIMIZATION: the input is copied only when something inside it must go.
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

    // 4. Let state be state override if given, or scheme start state otherwise.
    // 5. Set encoding to the result of getting an output encoding from encoding.
    // 6. Let buffer be the empty string.
    // 7. Let atSignSeen, insideBrackets, and passwordTokenSeen be false.
    // 8. Let pointer be a pointer for input.
    // NOTE: state, buffer, the three flags and pointer are the parser's members.
    // 9. Keep running the following state machine by switching on state. If after a run
    // pointer points to the EOF code point, go to the next step. Otherwise, increase
    // pointer by 1 and continue with the state machine.
    // NOTE: c is one byte of the input (see above), kEof past its end.
    const auto eof = static_cast<std::ptrdiff_t>(input_.size());
    for (;; ++pointer_) {
        const int ch = c();
        switch (state_) {
            // https://url.spec.whatwg.org/#scheme-start-state
            case State::SchemeStart:
                // 1. If c is an ASCII alpha, append c, lowercased, to buffer, and set state to
                // scheme state.
                if (is_ascii_alpha(ch)) {
                    buffer_.push_back(ascii_lower(ch));
                    state_ = State::Scheme;
                } else {
                    // 2. Otherwise, if state override is not given, set state to no scheme
                    // state and decrease pointer by 1.
                    state_ = State::NoScheme;
                    --pointer_;
                }
                break;

            // https://url.spec.whatwg.org/#scheme-state
            case State::Scheme:
                // 1. If c is an ASCII alphanumeric, U+002B (+), U+002D (-), or U+002E (.),
                // append c, lowercased, to buffer.
                if (is_ascii_alphanumeric(ch) || ch == '+' || ch == '-' || ch == '.') {
                    buffer_.push_back(ascii_lower(ch));
                } else if (ch == ':') {
                    // 2. Otherwise, if c is U+003A (:), then:
                    // 2.2. Set url's scheme to buffer.
                    set_scheme(buffer_);
                    // 2.4. Set buffer to the empty string.
                    buffer_.clear();
                    if (url_.scheme_ == "file") {
                        // 2.5. If url's scheme is "file", then: … set state to file state.
                        state_ = State::File;
                    } else if (special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
                        // 2.6. Otherwise, if url is special, base is non-null, and base's scheme
                        // is url's scheme: … set state to special relative or authority state.
                        state_ = State::SpecialRelativeOrAuthority;
                    } else if (special()) {
                        // 2.7. Otherwise, if url is special, set state to special authority
                        // slashes state.
                        state_ = State::SpecialAuthoritySlashes;
                    } else if (remaining().starts_with('/')) {
                        // 2.8. Otherwise, if remaining starts with an U+002F (/), set state to
                        // path or authority state and increase pointer by 1.
                        state_ = State::PathOrAuthority;
                        ++pointer_;
                    } else {
                        // 2.9. Otherwise, set url's path to the empty string and set state to
                        // opaque path state.
                        url_.opaque_path_ = true;
                        state_ = State::OpaquePath;
                    }
                } else {
                    // 3. Otherwise, if state override is not given, set buffer to the empty
                    // string, state to no scheme state, and start over (from the first code
                    // point in input).
                    buffer_.clear();
                    state_ = State::NoScheme;
                    pointer_ = -1;
                }
                break;

            // https://url.spec.whatwg.org/#no-scheme-state
            case State::NoScheme:
                if (base_ == nullptr || (base_->opaque_path_ && ch != '#')) {
                    // 1. If base is null, or base has an opaque path and c is not U+0023 (#),
                    // missing-scheme-non-relative-URL validation error, return failure.
                    return failure(Kind::MissingSchemeNonRelativeUrl);
                } else if (base_->opaque_path_ && ch == '#') {
                    // 2. Otherwise, if base has an opaque path and c is U+0023 (#), set url's
                    // scheme to base's scheme, url's path to base's path, url's query to
                    // base's query, url's fragment to the empty string, and set state to
                    // fragment state.
                    set_scheme(base_->scheme_);
                    url_.path_ = base_->path_;
                    url_.opaque_path_ = true;
                    copy_query_from_base();
                    start_fragment();
                } else if (base_->scheme_ != "file") {
                    // 3. Otherwise, if base's scheme is not "file", set state to relative state
                    // and decrease pointer by 1.
                    state_ = State::Relative;
                    --pointer_;
                } else {
                    // 4. Otherwise, set state to file state and decrease pointer by 1.
                    state_ = State::File;
                    --pointer_;
                }
                break;

            // https://url.spec.whatwg.org/#special-relative-or-authority-state
            case State::SpecialRelativeOrAuthority:
                if (ch == '/' && remaining().starts_with('/')) {
                    // 1. If c is U+002F (/) and remaining starts with U+002F (/), then set
                    // state to special authority ignore slashes state and increase pointer
                    // by 1.
                    state_ = State::SpecialAuthorityIgnoreSlashes;
                    ++pointer_;
                } else {
                    // 2. Otherwise, special-scheme-missing-following-solidus validation
                    // error, set state to relative state and decrease pointer by 1.
                    state_ = State::Relative;
                    --pointer_;
                }
                break;

            // https://url.spec.whatwg.org/#path-or-authority-state
            case State::PathOrAuthority:
                if (ch == '/') {
                    // 1. If c is U+002F (/), then set state to authority state.
                    state_ = State::Authority;
                } else {
                    // 2. Otherwise, set state to path state, and decrease pointer by 1.
                    state_ = State::Path;
                    --pointer_;
                }
                break;

            // https://url.spec.whatwg.org/#relative-state
            case State::Relative:
                // 1. Assert: base's scheme is not "file".
                // 2. Set url's scheme to base's scheme.
                set_scheme(base_->scheme_);
                if (ch == '/') {
                    // 3. If c is U+002F (/), then set state to relative slash state.
                    state_ = State::RelativeSlash;
                } else if (special() && ch == '\\') {
                    // 4. Otherwise, if url is special and c is U+005C (\), invalid-reverse-solidus
                    // validation error, set state to relative slash state.
                    state_ = State::RelativeSlash;
                } else {
                    // 5. Otherwise:
                    // 5.1. Set url's username to base's username, url's password to base's
                    // password, url's host to base's host, url's port to base's port, url's path
                    // to a clone of base's path, and url's query to base's query.
                    copy_authority_from_base();
                    url_.path_ = base_->path_;
                    copy_query_from_base();
                    if (ch == '?') {
                        // 5.2. If c is U+003F (?), then set url's query to the empty string, and
                        // state to query state.
                        start_query();
                    } else if (ch == '#') {
                        // 5.3. Otherwise, if c is U+0023 (#), set url's fragment to the empty
                        // string and state to fragment state.
                        start_fragment();
                    } else if (ch != kEof) {
                        // 5.4. Otherwise, if c is not the EOF code point: set url's query to
                        // null, shorten url's path, set state to path state and decrease pointer
                        // by 1.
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
                    // 1. If url is special and c is U+002F (/) or U+005C (\), then: … set state
                    // to special authority ignore slashes state.
                    state_ = State::SpecialAuthorityIgnoreSlashes;
                } else if (ch == '/') {
                    // 2. Otherwise, if c is U+002F (/), then set state to authority state.
                    state_ = State::Authority;
                } else {
                    // 3. Otherwise, set url's username to base's username, url's password to
                    // base's password, url's host to base's host, url's port to base's port,
                    // state to path state, and then, decrease pointer by 1.
                    copy_authority_from_base();
                    state_ = State::Path;
                    --pointer_;
                }
                break;

            // https://url.spec.whatwg.org/#special-authority-slashes-state
            case State::SpecialAuthoritySlashes:
                if (ch == '/' && remaining().starts_with('/')) {
                    // 1. If c is U+002F (/) and remaining starts with U+002F (/), then set
                    // state to special authority ignore slashes state and increase pointer
                    // by 1.
                    state_ = State::SpecialAuthorityIgnoreSlashes;
                    ++pointer_;
                } else {
                    // 2. Otherwise, special-scheme-missing-following-solidus validation
                    // error, set state to special authority ignore slashes state and decrease
                    // pointer by 1.
                    state_ = State::SpecialAuthorityIgnoreSlashes;
                    --pointer_;
                }
                break;

            // https://url.spec.whatwg.org/#special-authority-ignore-slashes-state
            case State::SpecialAuthorityIgnoreSlashes:
                // 1. If c is neither U+002F (/) nor U+005C (\), then set state to authority
                // state and decrease pointer by 1.
                // 2. Otherwise, special-scheme-missing-following-solidus validation error.
                if (ch != '/' && ch != '\\') {
                    state_ = State::Authority;
                    --pointer_;
                }
                break;

            // https://url.spec.whatwg.org/#authority-state
            case State::Authority:
                if (ch == '@') {
                    // 1. If c is U+0040 (@), then:
                    // 1.1. Invalid-credentials validation error.
                    // 1.2. If atSignSeen is true, then prepend "%40" to buffer.
                    // NOTE: "%40" is in no percent-encode set, so it is appended straight to
                    // the username or password that buffer's first code point would go to.
                    if (at_sign_seen_) {
                        (password_token_seen_ ? url_.password_ : url_.username_).append("%40");
                    }
                    // 1.3. Set atSignSeen to true.
                    at_sign_seen_ = true;
                    // 1.4. For each codePoint in buffer:
                    for (char b : buffer_) {
                        // 1.4.1. If codePoint is U+003A (:) and passwordTokenSeen is false, then
                        // set passwordTokenSeen to true and continue.
                        if (b == ':' && !password_token_seen_) {
                            password_token_seen_ = true;
                            continue;
                        }
                        // 1.4.2. Let encodedCodePoints be the result of running UTF-8
                        // percent-encode codePoint using the userinfo percent-encode set.
                        // 1.4.3. If passwordTokenSeen is true, then append encodedCodePoints to
                        // url's password.
                        // 1.4.4. Otherwise, append encodedCodePoints to url's username.
                        detail::append_encoded(
                            password_token_seen_ ? url_.password_ : url_.username_,
                            static_cast<unsigned char>(b), EncodeSet::Userinfo);
                    }
                    // 1.5. Set buffer to the empty string.
                    buffer_.clear();
                } else if (ch == kEof || ch == '/' || ch == '?' || ch == '#' ||
                           (special() && ch == '\\')) {
                    // 2. Otherwise, if one of the following is true: c is the EOF code point,
                    // U+002F (/), U+003F (?), or U+0023 (#); url is special and c is U+005C (\)
                    // then:
                    // 2.1. If atSignSeen is true and buffer is the empty string, host-missing
                    // validation error, return failure.
                    if (at_sign_seen_ && buffer_.empty()) return failure(Kind::HostMissing);
                    // 2.2. Decrease pointer by buffer's code point length + 1, set buffer to the
                    // empty string, and set state to host state.
                    // NOTE: buffer's length in bytes, as the pointer moves over bytes.
                    pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
                    buffer_.clear();
                    state_ = State::Host;
                } else {
                    // 3. Otherwise, append c to buffer.
                    buffer_.push_back(static_cast<char>(ch));
                }
                break;

            // https://url.spec.whatwg.org/#host-state
            case State::Host:
                if (ch == ':' && !inside_brackets_) {
                    // 2. Otherwise, if c is U+003A (:) and insideBrackets is false, then:
                    // 2.1. If buffer is the empty string, host-missing validation error, return
                    // failure.
                    if (buffer_.empty()) return failure(Kind::HostMissing);
                    // 2.3. Let host be the result of host parsing buffer with url is not
                    // special.
                    // 2.4. If host is failure, then return failure.
                    if (auto r = set_host(buffer_); !r) return failure(r.error());
                    // 2.5. Set url's host to host, buffer to the empty string, and state to
                    // port state.
                    buffer_.clear();
                    state_ = State::Port;
                } else if (ch == kEof || ch == '/' || ch == '?' || ch == '#' ||
                           (special() && ch == '\\')) {
                    // 3. Otherwise, if one of the following is true: c is the EOF code point,
                    // U+002F (/), U+003F (?), or U+0023 (#); url is special and c is U+005C (\)
                    // then decrease pointer by 1, and then:
                    --pointer_;
                    // 3.1. If url is special and buffer is the empty string, host-missing
                    // validation error, return failure.
                    if (special() && buffer_.empty()) return failure(Kind::HostMissing);
                    // 3.3. Let host be the result of host parsing buffer with url is not
                    // special.
                    // 3.4. If host is failure, then return failure.
                    if (auto r = set_host(buffer_); !r) return failure(r.error());
                    // 3.5. Set url's host to host, buffer to the empty string, and state to path
                    // start state.
                    buffer_.clear();
                    state_ = State::PathStart;
                } else {
                    // 4. Otherwise:
                    // 4.1. If c is U+005B ([), then set insideBrackets to true.
                    if (ch == '[') inside_brackets_ = true;
                    // 4.2. If c is U+005D (]), then set insideBrackets to false.
                    if (ch == ']') inside_brackets_ = false;
                    // 4.3. Append c to buffer.
                    buffer_.push_back(static_cast<char>(ch));
                }
                break;

            // https://url.spec.whatwg.org/#port-state
            case State::Port:
                if (is_ascii_digit(ch)) {
                    // 1. If c is an ASCII digit, append c to buffer.
                    buffer_.push_back(static_cast<char>(ch));
                } else if (ch == kEof || ch == '/' || ch == '?' || ch == '#' ||
                           (special() && ch == '\\')) {
                    // 2. Otherwise, if one of the following is true: c is the EOF code point,
                    // U+002F (/), U+003F (?), or U+0023 (#); url is special and c is U+005C (\);
                    // or state override is given, then:
                    if (!buffer_.empty()) {
                        // 2.1. If buffer is not the empty string:
                        // 2.1.1. Let port be the mathematical integer value that is represented
                        // by buffer in radix-10 using ASCII digits for digits with values 0
                        // through 9.
                        // 2.1.2. If port is greater than 2^16 − 1, port-out-of-range validation
                        // error, return failure.
                        // OPTIMIZATION: the value is checked as it is read, so it cannot
                        // overflow however many digits there are.
                        std::uint32_t port = 0;
                        for (char d : buffer_) {
                            port = port * 10 + static_cast<std::uint32_t>(d - '0');
                            if (port > 65535) return failure(Kind::PortOutOfRange);
                        }
                        // 2.1.3. Set url's port to null, if port is url's scheme's default
                        // port; otherwise to port.
                        if (default_port(url_.scheme_) == port) {
                            url_.port_.reset();
                        } else {
                            url_.port_ = static_cast<std::uint16_t>(port);
                        }
                        // 2.1.4. Set buffer to the empty string.
                        buffer_.clear();
                    }
                    // 2.3. Set state to path start state and decrease pointer by 1.
                    state_ = State::PathStart;
                    --pointer_;
                } else {
                    // 3. Otherwise, port-invalid validation error, return failure.
                    return failure(Kind::PortInvalid);
                }
                break;

            // https://url.spec.whatwg.org/#file-state
            case State::File:
                // 1. Set url's scheme to "file".
                set_scheme("file");
                // 2. Set url's host to the empty string.
                url_.has_host_ = true;
                url_.host_kind_ = HostKind::Empty;
                url_.host_.clear();
                if (ch == '/' || ch == '\\') {
                    // 3. If c is U+002F (/) or U+005C (\), then: … set state to file slash
                    // state.
                    state_ = State::FileSlash;
                } else if (base_ != nullptr && base_->scheme_ == "file") {
                    // 4. Otherwise, if base is non-null and base's scheme is "file":
                    // 4.1. Set url's host to base's host, url's path to a clone of base's path,
                    // and url's query to base's query.
                    url_.has_host_ = base_->has_host_;
                    url_.host_ = base_->host_;
                    url_.host_kind_ = base_->host_kind_;
                    url_.path_ = base_->path_;
                    copy_query_from_base();
                    if (ch == '?') {
                        // 4.2. If c is U+003F (?), then set url's query to the empty string and
                        // state to query state.
                        start_query();
                    } else if (ch == '#') {
                        // 4.3. Otherwise, if c is U+0023 (#), set url's fragment to the empty
                        // string and state to fragment state.
                        start_fragment();
                    } else if (ch != kEof) {
                        // 4.4. Otherwise, if c is not the EOF code point:
                        // 4.4.1. Set url's query to null.
                        clear_query();
                        if (!starts_with_windows_drive_letter(from_pointer())) {
                            // 4.4.2. If the code point substring from pointer to the end of
                            // input does not start with a Windows drive letter, then shorten
                            // url's path.
                            shorten_path();
                        } else {
                            // 4.4.3. Otherwise: … Set url's path to « ».
                            url_.path_.clear();
                        }
                        // 4.4.4. Set state to path state and decrease pointer by 1.
                        state_ = State::Path;
                        --pointer_;
                    }
                } else {
                    // 5. Otherwise, set state to path state, and decrease pointer by 1.
                    state_ = State::Path;
                    --pointer_;
                }
                break;

            // https://url.spec.whatwg.org/#file-slash-state
            case State::FileSlash:
                if (ch == '/' || ch == '\\') {
                    // 1. If c is U+002F (/) or U+005C (\), then: … set state to file host
                    // state.
                    state_ = State::FileHost;
                } else {
                    // 2. Otherwise:
                    if (base_ != nullptr && base_->scheme_ == "file") {
                        // 2.1. If base is non-null and base's scheme is "file", then:
                        // 2.1.1. Set url's host to base's host.
                        url_.has_host_ = base_->has_host_;
                        url_.host_ = base_->host_;
                        url_.host_kind_ = base_->host_kind_;
                        // 2.1.2. If the code point substring from pointer to the end of input
                        // does not start with a Windows drive letter and base's path[0] is a
                        // normalized Windows drive letter, then append base's path[0] to url's
                        // path.
                        std::string_view base_first = first_segment(base_->path_);
                        if (!starts_with_windows_drive_letter(from_pointer()) &&
                            !base_->path_.empty() &&
                            is_normalized_windows_drive_letter(base_first)) {
                            append_segment(base_first);
                        }
                    }
                    // 2.2. Set state to path state, and decrease pointer by 1.
                    state_ = State::Path;
                    --pointer_;
                }
                break;

            // https://url.spec.whatwg.org/#file-host-state
            case State::FileHost:
                if (ch == kEof || ch == '/' || ch == '\\' || ch == '?' || ch == '#') {
                    // 1. If c is the EOF code point, U+002F (/), U+005C (\), U+003F (?), or
                    // U+0023 (#), then decrease pointer by 1 and then:
                    --pointer_;
                    if (is_windows_drive_letter(buffer_)) {
                        // 1.1. If state override is not given and buffer is a Windows drive
                        // letter, file-invalid-Windows-drive-letter-host validation error, set
                        // state to path state.
                        // NOTE: buffer is not reset; the path state takes it as the
                        // first segment (the Windows drive letter quirk).
                        state_ = State::Path;
                    } else if (buffer_.empty()) {
                        // 1.2. Otherwise, if buffer is the empty string, then: set url's host to
                        // the empty string, … set state to path start state.
                        url_.has_host_ = true;
                        url_.host_kind_ = HostKind::Empty;
                        url_.host_.clear();
                        state_ = State::PathStart;
                    } else {
                        // 1.3. Otherwise, run these steps:
                        // 1.3.1. Let host be the result of host parsing buffer with url is not
                        // special.
                        // 1.3.2. If host is failure, then return failure.
                        if (auto r = set_host(buffer_); !r) return failure(r.error());
                        // 1.3.3. If host is "localhost", then set host to the empty string.
                        // 1.3.4. Set url's host to host.
                        if (url_.host_ == "localhost") {
                            url_.host_kind_ = HostKind::Empty;
                            url_.host_.clear();
                        }
                        // 1.3.6. Set buffer to the empty string and state to path start state.
                        buffer_.clear();
                        state_ = State::PathStart;
                    }
                } else {
                    // 2. Otherwise, append c to buffer.
                    buffer_.push_back(static_cast<char>(ch));
                }
                break;

            // https://url.spec.whatwg.org/#path-start-state
            case State::PathStart:
                if (special()) {
                    // 1. If url is special, then: … set state to path state. If c is neither
                    // U+002F (/) nor U+005C (\), then decrease pointer by 1.
                    state_ = State::Path;
                    if (ch != '/' && ch != '\\') --pointer_;
                } else if (ch == '?') {
                    // 2. Otherwise, if state override is not given and c is U+003F (?), set
                    // url's query to the empty string and state to query state.
                    start_query();
                } else if (ch == '#') {
                    // 3. Otherwise, if state override is not given and c is U+0023 (#), set
                    // url's fragment to the empty string and state to fragment state.
                    start_fragment();
                } else if (ch != kEof) {
                    // 4. Otherwise, if c is not the EOF code point: set state to path state. If
                    // c is not U+002F (/), then decrease pointer by 1.
                    state_ = State::Path;
                    if (ch != '/') --pointer_;
                }
                break;

            // https://url.spec.whatwg.org/#path-state
            case State::Path:
                if (ch == kEof || ch == '/' || (special() && ch == '\\') || ch == '?' ||
                    ch == '#') {
                    // 1. If one of the following is true: c is the EOF code point or U+002F (/);
                    // url is special and c is U+005C (\); state override is not given and c is
                    // U+003F (?) or U+0023 (#), then:
                    const bool slash = ch == '/' || (special() && ch == '\\');
                    if (is_double_dot(buffer_)) {
                        // 1.2. If buffer is a double-dot URL path segment, then: shorten url's
                        // path. If neither c is U+002F (/), nor url is special and c is U+005C
                        // (\), append the empty string to url's path.
                        shorten_path();
                        if (!slash) append_segment("");
                    } else if (is_single_dot(buffer_) && !slash) {
                        // 1.3. Otherwise, if buffer is a single-dot URL path segment and if
                        // neither c is U+002F (/), nor url is special and c is U+005C (\),
                        // append the empty string to url's path.
                        append_segment("");
                    } else if (!is_single_dot(buffer_)) {
                        // 1.4. Otherwise, if buffer is not a single-dot URL path segment, then:
                        // 1.4.1. If url's scheme is "file", url's path is empty, and buffer is a
                        // Windows drive letter, then replace the second code point in buffer
                        // with U+003A (:).
                        if (url_.scheme_ == "file" && path_is_empty() &&
                            is_windows_drive_letter(buffer_)) {
                            buffer_[1] = ':';
                        }
                        // 1.4.2. Append buffer to url's path.
                        append_segment(buffer_);
                    }
                    // 1.5. Set buffer to the empty string.
                    buffer_.clear();
                    // 1.6. If c is U+003F (?), then set url's query to the empty string and
                    // state to query state.
                    if (ch == '?') start_query();
                    // 1.7. If c is U+0023 (#), then set url's fragment to the empty string and
                    // state to fragment state.
                    if (ch == '#') start_fragment();
                } else {
                    // 2. Otherwise, run these steps: … UTF-8 percent-encode c using the path
                    // percent-encode set and append the result to buffer.
                    detail::append_encoded(buffer_, static_cast<unsigned char>(ch),
                                           EncodeSet::Path);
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
                                           EncodeSet::C0Control);
                }
                break;

            // https://url.spec.whatwg.org/#query-state
            case State::Query:
                // 2. If one of the following is true: state override is not given and c is
                // U+0023 (#); c is the EOF code point, then: … percent-encode after encoding,
                // with encoding, buffer, and queryPercentEncodeSet, and append the result to
                // url's query. … If c is U+0023 (#), then set url's fragment to the empty
                // string and state to fragment state.
                // 3. Otherwise, if c is not the EOF code point: … append c to buffer.
                // NOTE: the encoding is always UTF-8, so the buffer is skipped and
                // each byte is encoded straight into the query.
                if (ch == '#') {
                    start_fragment();
                } else if (ch != kEof) {
                    detail::append_encoded(url_.query_, static_cast<unsigned char>(ch),
                                           special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
                }
                break;

            // https://url.spec.whatwg.org/#fragment-state
            case State::Fragment:
                // 1. If c is not the EOF code point, then: … UTF-8 percent-encode c using the
                // fragment percent-encode set and append the result to url's fragment.
                if (ch != kEof) {
                    detail::append_encoded(url_.fragment_, static_cast<unsigned char>(ch),
                                           EncodeSet::Fragment);
                }
                break;
        }
        // Stop once a run ends with the pointer on the EOF code point.
        if (pointer_ >= eof) break;
    }
    // 10. Return url.
    return std::move(url_);
}

std::expected<Url, ParseError> parse(std::string_view input, const Url* base) {
    return Parser(input, base).run();
}

}  // namespace webshell::url
