// Patterns for window and web-view labels.
//
// Syntax:
//   *   any run of characters, also none
//   ?   exactly one character (one UTF-8 sequence)
//   \x  the character x itself (so "\*" is a literal star)
//   anything else matches itself, byte for byte.
// A pattern without "*", "?" or "\" matches exactly that label. The empty
// pattern and a pattern ending in a lone "\" do not parse.
//
// Thread safety: immutable after parsing; may be shared between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace webshell::acl {

class LabelPattern {
  public:
    [[nodiscard]] static std::expected<LabelPattern, std::string> parse(std::string_view text);

    bool matches(std::string_view label) const;
    // The text the pattern was parsed from.
    const std::string& text() const { return text_; }
    // True when the pattern matches one label only.
    bool is_literal() const { return literal_; }

    bool operator==(const LabelPattern& other) const { return text_ == other.text_; }

  private:
    // A byte 0-255, or one of the two wildcards.
    enum : std::int16_t { AnyRun = -1, AnyChar = -2 };
    std::string text_;
    std::vector<std::int16_t> elements_;
    bool literal_ = true;
};

}  // namespace webshell::acl
