// A strict JSON reader (RFC 8259) with a small document model.
//
// Strict means: exactly one value, white space only where the grammar allows
// it (space, tab, line feed, carriage return), no byte-order mark, no comments,
// no trailing commas, no leading zeros, UTF-8 only (overlong forms, encoded
// surrogates and code points above U+10FFFF are refused), no raw control
// characters in strings, no lone surrogate escapes, no duplicate object keys.
//
// An array whose elements are all integers 0 to 255 (the empty array too) is
// held packed as bytes, one byte per element and no node per element: a byte
// payload of many megabytes costs its length, not a tree. Every other value
// counts against a node budget, so a hostile document cannot make the tree
// many times larger than its text.
//
// Numbers keep their JSON text; the accessors convert on demand.
//
// Thread safety: values are plain data; parsing keeps no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace webshell::json {

class Writer;
class Value;

struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;  // in document order, keys unique
using Bytes = std::vector<std::uint8_t>;

enum class Kind { Null, Boolean, Number, String, Array, Object };

// "null", "boolean", "number", "string", "array" or "object".
std::string_view kind_name(Kind kind);

class Value {
  public:
    Value() = default;  // null
    // Defined below `Member`: making the storage needs every alternative complete.
    static Value boolean(bool b);
    // `token` must be a valid JSON number.
    static Value number(std::string token);
    static Value string(std::string text);
    static Value array(Array items);
    static Value bytes(Bytes packed);
    static Value object(Object members);

    Kind kind() const;
    bool is_null() const { return kind() == Kind::Null; }

    std::optional<bool> as_bool() const;
    const std::string* as_string() const { return std::get_if<std::string>(&v_); }
    // The number's JSON text, e.g. "-1.5e3".
    std::optional<std::string_view> number_text() const;
    std::optional<double> as_double() const;
    // Only a number written as an integer (no fraction, no exponent) in range.
    std::optional<std::int64_t> as_int64() const;
    std::optional<std::uint64_t> as_uint64() const;

    // An array is held either packed (every element an integer 0 to 255) or
    // as values; exactly one of these is non-null for an array.
    const Bytes* as_bytes() const { return std::get_if<Bytes>(&v_); }
    Bytes* as_bytes() { return std::get_if<Bytes>(&v_); }
    const Array* as_array() const { return std::get_if<Array>(&v_); }
    Array* as_array() { return std::get_if<Array>(&v_); }
    // The elements as values, whichever way the array is held.
    Array to_array() const;
    std::size_t array_size() const;

    const Object* as_object() const { return std::get_if<Object>(&v_); }
    Object* as_object() { return std::get_if<Object>(&v_); }
    // The member's value, or null when the object has no such key (or this is
    // not an object).
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);

    bool operator==(const Value& other) const;

  private:
    struct NumberText {
        std::string text;
        bool operator==(const NumberText&) const = default;
    };
    using Storage =
        std::variant<std::monostate, bool, NumberText, std::string, Array, Bytes, Object>;
    explicit Value(Storage v);
    Storage v_;
};

struct Member {
    std::string key;
    Value value;
    bool operator==(const Member&) const = default;
};

inline Value::Value(Storage v) : v_(std::move(v)) {}
inline Value Value::boolean(bool b) {
    return Value(Storage(std::in_place_index<1>, b));
}
inline Value Value::number(std::string token) {
    return Value(Storage(NumberText{std::move(token)}));
}
inline Value Value::string(std::string text) {
    return Value(Storage(std::move(text)));
}
inline Value Value::array(Array items) {
    return Value(Storage(std::move(items)));
}
inline Value Value::bytes(Bytes packed) {
    return Value(Storage(std::move(packed)));
}
inline Value Value::object(Object members) {
    return Value(Storage(std::move(members)));
}

struct ReadLimits {
    // Nesting of arrays and objects.
    std::size_t max_depth = 128;
    // Values held as nodes (elements of packed byte arrays do not count).
    std::size_t max_nodes = 1'000'000;
};

// Pulls up to `n` bytes into `buf`; 0 means the end of the text. An error
// text ends the parse with that text.
using Source = std::function<std::expected<std::size_t, std::string>(char* buf, std::size_t n)>;

// Errors read "invalid JSON at byte N: <reason>" (N counted from 0), or the
// source's own error text.
[[nodiscard]] std::expected<Value, std::string> parse(std::string_view text,
                                                      const ReadLimits& limits = {});
[[nodiscard]] std::expected<Value, std::string> parse(const Source& source,
                                                      const ReadLimits& limits = {});

// Writes `value` compactly; numbers keep their text.
void write(Writer& out, const Value& value);
std::string to_json(const Value& value);

}  // namespace webshell::json
