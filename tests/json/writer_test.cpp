/*
 * Checks escape_string, which appends its input to out as a quoted JSON string, against a table of
 * single characters and mixed text. Then it checks that Writer's chained calls emit compact JSON
 * in call order, with the commas and colons placed for the caller.
 */
#include "platform/json/writer.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace webshell::json {
namespace {

std::string escaped(std::string_view s) {
    std::string out;
    escape_string(out, s);
    return out;
}

TEST(JsonEscape, EveryRowOfTheTable) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"\"", R"("\"")"},
        {"\\", R"("\\")"},
        {"\b", R"("\b")"},
        {"\t", R"("\t")"},
        {"\n", R"("\n")"},
        {"\f", R"("\f")"},
        {"\r", R"("\r")"},
        {std::string(1, '\0'), R"("\u0000")"},
        {"\x1b", R"("\u001b")"},
        {"\x1f", R"("\u001f")"},
        {"\x0b", R"("\u000b")"},
        {"/", R"("/")"},
        {"\x7f", "\"\x7f\""},
        {"é€😀", "\"é€😀\""},
        {"a\"b\\c\nd", R"("a\"b\\c\nd")"},
        {"", R"("")"},
    };
    for (const auto& c : cases) EXPECT_EQ(escaped(c.in), c.out) << c.out;
}

TEST(JsonEscape, AllControlCharactersAreEscaped) {
    for (int c = 0; c < 0x20; ++c) {
        std::string e = escaped(std::string(1, static_cast<char>(c)));
        // e[0] is the opening quote, so e[1] must be the backslash that starts an escape.
        EXPECT_EQ(e[1], '\\') << c;
    }
}

TEST(JsonWriter, CompactObjectsAndArraysInDeclaredOrder) {
    std::string out;
    Writer w(out);
    w.begin_object()
        .key("key")
        .string("k1")
        .key("list")
        .begin_array()
        .uint(1)
        .uint(2)
        .begin_object()
        .end_object()
        .end_array()
        .key("max")
        .uint(std::numeric_limits<std::uint64_t>::max())
        .key("neg")
        .integer(-5)
        .key("ok")
        .boolean(true)
        .key("reason")
        .null()
        .key("raw")
        .raw("[1,2]")
        .end_object();
    // uint prints the full 64-bit maximum, and raw text appears exactly as given.
    EXPECT_EQ(out, R"({"key":"k1","list":[1,2,{}],"max":18446744073709551615,"neg":-5,"ok":true,)"
                   R"("reason":null,"raw":[1,2]})");
}

TEST(JsonWriter, EmptyContainersAndTopLevelScalars) {
    std::string out;
    Writer(out).begin_array().end_array();
    EXPECT_EQ(out, "[]");
    out.clear();
    Writer(out).string("x");
    EXPECT_EQ(out, R"("x")");
}

}  // namespace
}  // namespace webshell::json
