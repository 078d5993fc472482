/*
 * Checks the JSON reader against its grammar, its error messages and its limits. Valid texts must
 * parse and then write back compactly through to_json, and invalid ones must fail with an exact
 * message that names a byte offset. Most cases also go through parse_chunked, which feeds the
 * reader 1, 3 or all bytes at a time, so a token split across reads must give the same value and
 * the same offset. Other tests cover the packed byte-array form of arrays, numeric conversions,
 * the depth and node budgets, and errors raised by the source itself.
 */
#include "platform/json/reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace json = webshell::json;

namespace {

// Parses `text` through a source that hands out `chunk` bytes at a time.
[[nodiscard]] std::expected<json::Value, std::string> parse_chunked(
    std::string_view text, std::size_t chunk, const json::ReadLimits& limits = {}) {
    // The lambda captures pos by reference and advances it by each piece. Once the text is used
    // up, k is 0, which marks the end of the text.
    std::size_t pos = 0;
    json::Source src = [&](char* buf, std::size_t n) -> std::expected<std::size_t, std::string> {
        // k is the smallest of the reader's buffer, the chunk and what is left: a 7-byte text with
        // chunk 3 hands out 3, 3, 1 and then 0.
        const std::size_t k = std::min({n, chunk, text.size() - pos});
        std::copy_n(text.data() + pos, k, buf);
        pos += k;
        return k;
    };
    return json::parse(src, limits);
}

struct Good {
    std::string text;
    std::string compact;  // what writing the parsed value gives
};

TEST(JsonReader, AcceptsValidTextAndWritesItBackCompactly) {
    const std::vector<Good> cases = {
        {"null", "null"},
        {" true ", "true"},
        {"false", "false"},
        {"0", "0"},
        {"-0", "-0"},
        {"-12.5e+3", "-12.5e+3"},
        {"1E2", "1E2"},
        {"\"\"", "\"\""},
        {R"("a\"b\\c\/d\b\f\n\r\t")", R"("a\"b\\c/d\b\f\n\r\t")"},
        {R"("\u00e9\u20AC\ud83d\ude00")", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
        {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
        {R"("\u0000")", R"("\u0000")"},
        {"[]", "[]"},
        {"[ 1 , 2 ,255 ]", "[1,2,255]"},
        {"[1,256]", "[1,256]"},
        {"[0,1.5,\"x\",null,[2]]", "[0,1.5,\"x\",null,[2]]"},
        {"{}", "{}"},
        {"\t{\"b\":1,\r\n\"a\":[true,{}]}\n", R"({"b":1,"a":[true,{}]})"},
    };
    for (const Good& c : cases) {
        // Chunk 1 splits every token, chunk 3 splits most of them at odd places, and 1 << 20
        // delivers each text in one read.
        for (std::size_t chunk : {std::size_t(1), std::size_t(3), std::size_t(1 << 20)}) {
            auto v = parse_chunked(c.text, chunk);
            ASSERT_TRUE(v.has_value()) << c.text << " (chunk " << chunk << "): " << v.error();
            EXPECT_EQ(json::to_json(*v), c.compact) << c.text;
        }
        // The string overload must agree with every chunked reading.
        auto direct = json::parse(c.text);
        ASSERT_TRUE(direct.has_value()) << c.text;
        EXPECT_EQ(json::to_json(*direct), c.compact);
    }
}

struct Bad {
    std::string text;
    std::string error;  // the whole message
};

TEST(JsonReader, RefusesWhatTheGrammarDoesNotAllow) {
    // Offsets count from the start of the whole text and point at the offending byte or at the
    // start of the bad token. "[01]" fails at 1, where the number begins. "1." fails at 2, the end
    // of the text. A lone surrogate fails at 1, where its escape begins. "ok\xE2\x82" fails at 3,
    // where the cut sequence starts.
    const std::vector<Bad> cases = {
        {"", "invalid JSON at byte 0: the text is empty"},
        {"   ", "invalid JSON at byte 3: the text is empty"},
        {"{", "invalid JSON at byte 1: expected a string key, found end of text"},
        {"[1,]", "invalid JSON at byte 3: unexpected ']', expected a value"},
        {"[1 2]", "invalid JSON at byte 3: expected ',' or ']' in an array, found '2'"},
        {"{\"a\" 1}", "invalid JSON at byte 5: expected ':' after an object key, found '1'"},
        {"{\"a\":1,}", "invalid JSON at byte 7: expected a string key, found '}'"},
        {"{a:1}", "invalid JSON at byte 1: expected a string key, found 'a'"},
        {"01", "invalid JSON at byte 1: leading zero in a number"},
        {"[01]", "invalid JSON at byte 1: leading zero in a number"},
        {"[007]", "invalid JSON at byte 1: leading zero in a number"},
        {"1.", "invalid JSON at byte 2: expected a digit, found end of text"},
        {"-", "invalid JSON at byte 1: expected a digit, found end of text"},
        {"+1", "invalid JSON at byte 0: unexpected '+', expected a value"},
        {"1e", "invalid JSON at byte 2: expected a digit, found end of text"},
        {"NaN", "invalid JSON at byte 0: unexpected 'N', expected a value"},
        {"tru", "invalid JSON at byte 0: invalid literal"},
        {"nul1", "invalid JSON at byte 0: invalid literal"},
        {"1 2", "invalid JSON at byte 2: unexpected '2' after the value"},
        {"{} x", "invalid JSON at byte 3: unexpected 'x' after the value"},
        {"// c\n1", "invalid JSON at byte 0: unexpected '/', expected a value"},
        {"\xEF\xBB\xBF{}", "invalid JSON at byte 0: unexpected byte 0xEF, expected a value"},
        {"\"abc", "invalid JSON at byte 4: unterminated string"},
        {"\"a\nb\"", "invalid JSON at byte 2: raw control character byte 0x0A in a string"},
        {R"("\x")", "invalid JSON at byte 1: invalid escape \\'x'"},
        {R"("\u12G4")",
         "invalid JSON at byte 5: expected a hexadecimal digit in a \\u escape, "
         "found 'G'"},
        {R"("\ud800")", "invalid JSON at byte 1: lone surrogate escape"},
        {R"("\udc00")", "invalid JSON at byte 1: lone surrogate escape"},
        {R"("\ud800\u0041")", "invalid JSON at byte 1: lone surrogate escape"},
        {"\"\xC3\"", "invalid JSON at byte 1: invalid UTF-8"},
        {"\"\xC0\xAF\"", "invalid JSON at byte 1: invalid UTF-8"},          // overlong '/'
        {"\"\xED\xA0\x80\"", "invalid JSON at byte 1: invalid UTF-8"},      // encoded surrogate
        {"\"\xF4\x90\x80\x80\"", "invalid JSON at byte 1: invalid UTF-8"},  // above U+10FFFF
        {"\"\xFF\"", "invalid JSON at byte 1: invalid UTF-8"},
        {"\"ok\xE2\x82\"", "invalid JSON at byte 3: invalid UTF-8"},
        {R"({"a":1,"a":2})", "invalid JSON at byte 7: duplicate key \"a\""},
        {"\x01", "invalid JSON at byte 0: unexpected byte 0x01, expected a value"},
    };
    for (const Bad& c : cases) {
        // The error text, offset included, must not depend on how the input was split.
        for (std::size_t chunk : {std::size_t(1), std::size_t(1 << 20)}) {
            auto v = parse_chunked(c.text, chunk);
            ASSERT_FALSE(v.has_value()) << c.text;
            EXPECT_EQ(v.error(), c.error) << c.text << " (chunk " << chunk << ")";
        }
    }
}

TEST(JsonReader, FindsADuplicateKeyInALargeObject) {
    std::string text = "{";
    // The distinct keys k0 to k39 come first and k7 follows as the 41st key, so the duplicate sits
    // far from its first occurrence.
    for (int i = 0; i < 40; ++i)
        text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text += "\"k7\":0}";
    auto v = json::parse(text);
    ASSERT_FALSE(v.has_value());
    EXPECT_NE(v.error().find("duplicate key \"k7\""), std::string::npos) << v.error();
}

TEST(JsonReader, HoldsByteArraysPackedAndOtherArraysAsValues) {
    // Only p holds integer literals from 0 to 255 throughout and is packed. q holds 256, s holds a
    // string and t holds 3.0, so those stay arrays of values. The empty r also counts as Bytes.
    auto v = json::parse(R"({"p":[0,1,254,255],"q":[1,256],"r":[],"s":[1,"a"],"t":[2,3.0]})");
    ASSERT_TRUE(v.has_value()) << v.error();
    const json::Bytes* p = v->find("p")->as_bytes();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*p, (json::Bytes{0, 1, 254, 255}));
    EXPECT_EQ(v->find("q")->as_bytes(), nullptr);
    ASSERT_NE(v->find("q")->as_array(), nullptr);
    EXPECT_EQ(v->find("q")->as_array()->at(0).as_int64(), 1);
    EXPECT_EQ(v->find("q")->as_array()->at(1).as_int64(), 256);
    ASSERT_NE(v->find("r")->as_bytes(), nullptr);
    EXPECT_TRUE(v->find("r")->as_bytes()->empty());
    EXPECT_EQ(v->find("s")->array_size(), 2u);
    EXPECT_EQ(v->find("t")->as_bytes(), nullptr);  // 3.0 is not written as an integer
    EXPECT_EQ(v->find("missing"), nullptr);
}

TEST(JsonReader, ConvertsNumbersOnlyWhenTheyFit) {
    auto num = [](std::string_view t) { return *json::parse(t); };
    // 2^63 - 1 is the largest int64 and one more does not fit; 2^64 - 1 fits only as uint64. The
    // exponent makes 1e2 a double only, 1e999 overflows a double, and a string never converts.
    EXPECT_EQ(num("9223372036854775807").as_int64(), INT64_MAX);
    EXPECT_EQ(num("9223372036854775808").as_int64(), std::nullopt);
    EXPECT_EQ(num("18446744073709551615").as_uint64(), UINT64_MAX);
    EXPECT_EQ(num("-1").as_uint64(), std::nullopt);
    EXPECT_EQ(num("1e2").as_int64(), std::nullopt);
    EXPECT_EQ(num("1e2").as_double(), 100.0);
    EXPECT_EQ(num("1e999").as_double(), std::nullopt);
    EXPECT_EQ(num("\"1\"").as_int64(), std::nullopt);
}

TEST(JsonReader, EnforcesDepthAndNodeLimits) {
    json::ReadLimits limits;
    // Depth counts open containers: three nested brackets pass, and the fourth, opening at byte 3,
    // is refused.
    limits.max_depth = 3;
    EXPECT_TRUE(json::parse("[[[]]]", limits).has_value());
    auto deep = json::parse("[[[[]]]]", limits);
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error(), "invalid JSON at byte 3: nesting deeper than 3 levels");
    // A deeply nested text cannot exhaust the stack with the default limit.
    EXPECT_FALSE(json::parse(std::string(100000, '[')).has_value());

    limits = {};
    // The budget counts parsed values; here it is ten.
    limits.max_nodes = 10;
    // Packed bytes do not count against the budget...
    std::string bytes = "[1";
    for (int i = 0; i < 1000; ++i) bytes += ",1";
    bytes += "]";
    // 1001 ones form a single packed array, so they stay within the budget of 10.
    EXPECT_TRUE(json::parse(bytes, limits).has_value());
    // ...but they do once the array turns out not to be a byte array.
    bytes.back() = ',';
    // The final ']' is now ',' and a string plus ']' follow, so the same 1001 ones count as values
    // along with the string, far past 10.
    bytes += "\"x\"]";
    auto many = json::parse(bytes, limits);
    ASSERT_FALSE(many.has_value());
    EXPECT_NE(many.error().find("more than 10 values"), std::string::npos) << many.error();
}

TEST(JsonReader, PassesASourceErrorThrough) {
    int calls = 0;
    // The first read supplies only '[', so the failure comes in the middle of a value. Its message
    // reaches the caller unchanged, without the "invalid JSON at byte" prefix.
    json::Source src = [&](char* buf, std::size_t) -> std::expected<std::size_t, std::string> {
        if (calls++ == 0) {
            buf[0] = '[';
            return 1;
        }
        return std::unexpected(std::string("the request body could not be read"));
    };
    auto v = json::parse(src);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error(), "the request body could not be read");
}

TEST(JsonReader, DecodesALargeByteArrayAcrossChunks) {
    std::string text = "[";
    json::Bytes want;
    // 7 and 256 share no factor, so (i * 7) & 0xFF runs through every byte value in numbers of one
    // to three digits. The 4093-byte chunks end at shifting places inside them.
    for (int i = 0; i < 300000; ++i) {
        want.push_back(static_cast<std::uint8_t>((i * 7) & 0xFF));
        if (i) text += ',';
        text += std::to_string(want.back());
    }
    text += ']';
    auto v = parse_chunked(text, 4093);
    ASSERT_TRUE(v.has_value()) << v.error();
    ASSERT_NE(v->as_bytes(), nullptr);
    EXPECT_EQ(*v->as_bytes(), want);
}

TEST(JsonReader, NumberArraysReadInRunsMatchTheElementByElementReading) {
    // Whole, the text is read in runs of elements; through a source of three
    // bytes at a time it never is. Values, errors and their offsets agree.
    const std::string odd[] = {"256", "01", "00",    "1000", "-1", "1.5", "2e1",
                               "",    " 7", "\"a\"", "[]",   "0",  "255", "1 ,2"};
    for (const auto& element : odd) {
        // The odd element is placed first, early, in the middle and last among 120 elements.
        for (std::size_t at : {0u, 1u, 5u, 37u, 38u, 39u, 119u}) {
            std::string text = "{\"p\":[";
            for (std::size_t i = 0; i < 120; ++i) {
                if (i) text += ',';
                // Ordinary elements are (i * 37) % 256 and always fit in a byte, so only the odd
                // element can change the array's kind or make it fail.
                text += i == at ? element : std::to_string((i * 37) % 256);
            }
            text += "]}";
            const auto whole = json::parse(text);
            const auto chunked = parse_chunked(text, 3);
            ASSERT_EQ(whole.has_value(), chunked.has_value()) << text;
            if (whole) {
                // Besides equal values, both readings must agree on whether p was packed as Bytes.
                EXPECT_EQ(*whole, *chunked) << text;
                EXPECT_EQ(whole->find("p")->as_bytes() != nullptr,
                          chunked->find("p")->as_bytes() != nullptr)
                    << text;
            } else {
                EXPECT_EQ(whole.error(), chunked.error()) << text;
            }
        }
    }
}

}  // namespace
