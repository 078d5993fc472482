// The compact JSON writer that every JSON text of the system goes through.
//
// Rules: no white space between tokens; members in the order they are written;
// strings escaped exactly as `escape_string` says (quotation mark, reverse
// solidus, \b \t \n \f \r, other controls below U+0020 as \u00xx in lower-case
// hex, everything else - "/", U+007F and non-ASCII - unchanged as UTF-8).
// Strings are written as given; the writer does not check that they are UTF-8.
// Unsigned 64-bit integers are written in full.
//
// The writer streams into a caller's buffer; it builds no tree. Commas between
// members and elements are placed by the writer itself.
//
// Thread safety: a writer is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace webshell::json {

// Appends `text` as a JSON string, quotes included.
void escape_string(std::string& out, std::string_view text);
// Appends the decimal digits of `value`.
void append_uint(std::string& out, std::uint64_t value);
void append_int(std::string& out, std::int64_t value);

class Writer {
  public:
    explicit Writer(std::string& out) : out_(out) {}

    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    // An object member's name; the next value written is its value.
    Writer& key(std::string_view name);

    Writer& string(std::string_view text);
    Writer& uint(std::uint64_t value);
    Writer& integer(std::int64_t value);
    Writer& boolean(bool value);
    Writer& null();
    // A value that is already compact JSON text, written as it stands.
    Writer& raw(std::string_view json);

    std::string& buffer() { return out_; }

  private:
    void before_value();
    std::string& out_;
    // One flag per open container: true until its first element is written.
    std::vector<bool> first_;
    bool after_key_ = false;
};

}  // namespace webshell::json
