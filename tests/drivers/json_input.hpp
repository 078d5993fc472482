// A small strict JSON reader for the conformance drivers' data files.
//
// Strings come out as UTF-8; an escaped lone surrogate ("\ud800") reads as
// U+FFFD, as a JavaScript string does when it is turned into a URL's input.
// Numbers are kept as their text. Errors carry the byte offset.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace drivers::json {

struct Value;
using Array = std::vector<Value>;
using Object = std::vector<std::pair<std::string, Value>>;  // members in document order

struct Null {};
struct Number {
    std::string text;
};

struct Value {
    std::variant<Null, bool, Number, std::string, Array, Object> v;

    bool is_null() const { return std::holds_alternative<Null>(v); }
    const std::string* string() const { return std::get_if<std::string>(&v); }
    const Array* array() const { return std::get_if<Array>(&v); }
    const Object* object() const { return std::get_if<Object>(&v); }
    const bool* boolean() const { return std::get_if<bool>(&v); }
    // The member `name` of an object, or null.
    const Value* member(std::string_view name) const;
};

// Reads one JSON value that makes up the whole text (white space around it allowed).
[[nodiscard]] std::expected<Value, std::string> read(std::string_view text);

}  // namespace drivers::json
