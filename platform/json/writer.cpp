/*
 * Streams compact JSON into a caller's string. escape_string and the integer helpers append single
 * tokens, and each Writer value method first calls before_value, which writes a comma between
 * siblings using one per-container flag in first_. Right after key it writes nothing, so the value
 * follows the colon directly. begin_ calls push a flag and end_ calls pop one, so these calls must
 * pair and nest.
 */
#include "platform/json/writer.hpp"

#include <charconv>

namespace webshell::json {

void escape_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;  // start of the current run of bytes copied unchanged
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += "\\u00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xf]);
        }
    }
    out.append(text.data() + run, text.size() - run);
    out.push_back('"');
}

void append_uint(std::string& out, std::uint64_t value) {
    // 20 characters hold the largest uint64, 18446744073709551615.
    char buf[20];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

void append_int(std::string& out, std::int64_t value) {
    // 21 characters fit -9223372036854775808 with its sign.
    char buf[21];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

void Writer::before_value() {
    // The value after a key takes no comma; the key itself already placed one if needed.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    // At top level first_ is empty, so no comma is written between successive top-level values.
    if (!first_.empty()) {
        if (!first_.back()) out_.push_back(',');
        first_.back() = false;
    }
}

Writer& Writer::begin_object() {
    before_value();
    out_.push_back('{');
    first_.push_back(true);
    return *this;
}

Writer& Writer::end_object() {
    out_.push_back('}');
    first_.pop_back();
    return *this;
}

Writer& Writer::begin_array() {
    before_value();
    out_.push_back('[');
    first_.push_back(true);
    return *this;
}

Writer& Writer::end_array() {
    out_.push_back(']');
    first_.pop_back();
    return *this;
}

Writer& Writer::key(std::string_view name) {
    before_value();
    escape_string(out_, name);
    out_.push_back(':');
    after_key_ = true;
    return *this;
}

Writer& Writer::string(std::string_view text) {
    before_value();
    escape_string(out_, text);
    return *this;
}

Writer& Writer::uint(std::uint64_t value) {
    before_value();
    append_uint(out_, value);
    return *this;
}

Writer& Writer::integer(std::int64_t value) {
    before_value();
    append_int(out_, value);
    return *this;
}

Writer& Writer::boolean(bool value) {
    before_value();
    out_ += value ? "true" : "false";
    return *this;
}

Writer& Writer::null() {
    before_value();
    out_ += "null";
    return *this;
}

Writer& Writer::raw(std::string_view json) {
    before_value();
    out_ += json;
    return *this;
}

}  // namespace webshell::json
