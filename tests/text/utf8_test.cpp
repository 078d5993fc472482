#include "platform/text/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace text = webshell::text;
using namespace std::string_view_literals;

namespace {

struct Row {
    const char* what;
    std::string_view input;
    std::string_view lossy;  // as the web's UTF-8 decoder gives it
    std::optional<std::size_t> first_invalid;
    std::size_t scalars;
};

// Well-formed and ill-formed inputs, with the decoder's answer for each.
// The lossy column was made with a conformant decoder (TextDecoder).
const Row kRows[] = {
    {"empty", ""sv, ""sv, std::nullopt, 0},
    {"ASCII with NUL",
     "a\x00"
     "b"sv,
     "a\x00"
     "b"sv,
     std::nullopt, 3},
    {"boundaries of each length",
     "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"sv,
     "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"sv,
     std::nullopt, 9},
    {"a literal U+FFFD", "\xEF\xBF\xBD"sv, "\uFFFD"sv, std::nullopt, 1},
    {"two-byte form cut short", "\xC3"sv, "\uFFFD"sv, 0, 1},
    {"three-byte form cut short", "\xE2\x82"sv, "\uFFFD"sv, 0, 1},
    {"three-byte lead alone", "\xE2"sv, "\uFFFD"sv, 0, 1},
    {"four-byte form cut short", "\xF0\x9F\x98"sv, "\uFFFD"sv, 0, 1},
    {"cut short before ASCII",
     "\xE2\x82"
     "a\xF0\x9F\x98"
     "b"sv,
     "\uFFFD"
     "a\uFFFD"
     "b"sv,
     0, 4},
    {"cut short before a lead", "\xE2\x82\xE2\x82\xAC"sv, "\uFFFD\xE2\x82\xAC"sv, 0, 2},
    {"cut short before a lead of two", "\xE1\x80\xC2\x80"sv, "\uFFFD\xC2\x80"sv, 0, 2},
    {"two-byte lead before ASCII",
     "\xC2"
     "A"sv,
     "\uFFFD"
     "A"sv,
     0, 2},
    {"overlong two-byte forms", "\xC0\xAF\xC1\xBF"sv, "\uFFFD\uFFFD\uFFFD\uFFFD"sv, 0, 4},
    {"overlong three-byte forms", "\xE0\x80\xAF\xE0\x9F\xBF"sv,
     "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"sv, 0, 6},
    {"overlong four-byte forms", "\xF0\x80\x80\xAF\xF0\x8F\xBF\xBF"sv,
     "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"sv, 0, 8},
    {"F0 then continuation bytes", "\xF0\x80\x80"sv, "\uFFFD\uFFFD\uFFFD"sv, 0, 3},
    {"encoded surrogates", "\xED\xA0\x80\xED\xBF\xBF"sv, "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"sv,
     0, 6},
    {"encoded surrogate pair", "\xED\xA0\xBD\xED\xB8\x80"sv,
     "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"sv, 0, 6},
    {"above U+10FFFF", "\xF4\x90\x80\x80"sv, "\uFFFD\uFFFD\uFFFD\uFFFD"sv, 0, 4},
    {"above U+10FFFF with F7", "\xF7\xBF\xBF\xBF"sv, "\uFFFD\uFFFD\uFFFD\uFFFD"sv, 0, 4},
    {"five- and six-byte forms", "\xF8\x88\x80\x80\x80\xFC\x84\x80\x80\x80\x80"sv,
     "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"sv, 0, 11},
    {"lone continuation bytes", "\x80\xBF"sv, "\uFFFD\uFFFD"sv, 0, 2},
    {"continuation after a whole sequence", "\xC3\xA9\x80"sv, "\xC3\xA9\uFFFD"sv, 2, 2},
    {"bytes F5 to FF", "\xF5\xF6\xF7\xF8\xF9\xFA\xFB\xFC\xFD\xFE\xFF"sv,
     "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"sv, 0, 11},
    {"mixed",
     "a\xFF"
     "b\xC0\xA0"
     "c\xE2\x80"sv,
     "a\uFFFD"
     "b\uFFFD\uFFFD"
     "c\uFFFD"sv,
     1, 7},
    {"mixed valid and broken", "ok \xE2\x82\xAC \xF0\x9F\x98\x80\xF0\x9F!"sv,
     "ok \xE2\x82\xAC \xF0\x9F\x98\x80\uFFFD!"sv, 11, 8},
    {"cut short after ASCII", "ab\xC3"sv, "ab\uFFFD"sv, 2, 3},
    {"three-byte form cut short after ASCII", "ab\xE2\x82"sv, "ab\uFFFD"sv, 2, 3},
    {"continuation after ASCII", "a\x80"sv, "a\uFFFD"sv, 1, 2},
    {"ill-formed after a long ASCII run", "abcdefghijklmnopqrstuvwxyz\xE9"sv,
     "abcdefghijklmnopqrstuvwxyz\uFFFD"sv, 26, 27},
};

TEST(Utf8, IllFormedInputsReadAsTheDecoderReadsThem) {
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(text::first_invalid(row.input), row.first_invalid);
        EXPECT_EQ(text::is_valid(row.input), !row.first_invalid);
        EXPECT_EQ(text::replace_invalid(row.input), row.lossy);
        EXPECT_EQ(text::scalar_count(row.input), row.scalars);

        // Stepping through gives the same scalars, and the steps cover every
        // byte once: a well-formed step is the bytes of its value.
        std::string stepped;
        std::size_t steps = 0;
        for (std::size_t pos = 0; pos < row.input.size(); ++steps) {
            const text::Scalar c = text::next_scalar(row.input, pos);
            ASSERT_GE(c.length, 1u);
            ASSERT_LE(pos + c.length, row.input.size());
            if (c.valid) {
                std::string encoded;
                text::append(encoded, c.value);
                EXPECT_EQ(encoded, row.input.substr(pos, c.length));
                EXPECT_EQ(text::sequence_length(static_cast<unsigned char>(row.input[pos])),
                          c.length);
            } else {
                EXPECT_EQ(c.value, text::kReplacementCharacter);
            }
            text::append(stepped, c.value);
            pos += c.length;
        }
        EXPECT_EQ(stepped, row.lossy);
        EXPECT_EQ(steps, row.scalars);
    }
}

TEST(Utf8, StepsFromAnOffsetInALongerText) {
    const std::string_view s = "x\xF0\x9F\x98\x80\xE2\x82y\xC3\xA9 tail"sv;
    const struct {
        std::size_t pos;
        char32_t value;
        std::size_t length;
        bool valid;
    } steps[] = {
        {0, U'x', 1, true},
        {1, U'\U0001F600', 4, true},
        {5, text::kReplacementCharacter, 2, false},
        {7, U'y', 1, true},
        {8, U'\u00E9', 2, true},
        {9, text::kReplacementCharacter, 1, false},  // a continuation byte on its own
    };
    for (const auto& step : steps) {
        const text::Scalar c = text::next_scalar(s, step.pos);
        EXPECT_EQ(c.value, step.value) << step.pos;
        EXPECT_EQ(c.length, step.length) << step.pos;
        EXPECT_EQ(c.valid, step.valid) << step.pos;
    }
}

TEST(Utf8, SequenceLengthFromTheLeadByte) {
    const struct {
        unsigned char lead;
        std::size_t length;
    } cases[] = {
        {0x00, 1}, {0x7F, 1}, {0x80, 0}, {0xBF, 0}, {0xC0, 0}, {0xC1, 0}, {0xC2, 2}, {0xDF, 2},
        {0xE0, 3}, {0xED, 3}, {0xEF, 3}, {0xF0, 4}, {0xF4, 4}, {0xF5, 0}, {0xFF, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(text::sequence_length(c.lead), c.length) << int(c.lead);
}

TEST(Utf8, AppendsTheShortestForm) {
    const struct {
        char32_t scalar;
        std::string_view bytes;
    } cases[] = {
        {U'\0', "\x00"sv},
        {0x7F, "\x7F"sv},
        {0x80, "\xC2\x80"sv},
        {0x7FF, "\xDF\xBF"sv},
        {0x800, "\xE0\xA0\x80"sv},
        {0xD7FF, "\xED\x9F\xBF"sv},
        {0xE000, "\xEE\x80\x80"sv},
        {0xFFFD, "\xEF\xBF\xBD"sv},
        {0x10000, "\xF0\x90\x80\x80"sv},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"sv},
    };
    for (const auto& c : cases) {
        std::string out = "a";
        text::append(out, c.scalar);
        EXPECT_EQ(out, "a" + std::string(c.bytes)) << std::hex << unsigned(c.scalar);
    }
}

TEST(Utf8, WhiteSpaceIsTheUnicodeProperty) {
    const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                              0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    for (char32_t c : white) EXPECT_TRUE(text::is_white_space(c)) << std::hex << unsigned(c);
    // Look-alikes and neighbours that are not White_Space.
    const char32_t other[] = {0x00, 0x08,   0x0E,   0x1C,   0x1F,   0x21,   0x84,   0x86,
                              0x9F, 0x180E, 0x200B, 0x200C, 0x2060, 0x3001, 0xFEFF, 0xFFFD};
    for (char32_t c : other) EXPECT_FALSE(text::is_white_space(c)) << std::hex << unsigned(c);
}

TEST(Utf8, TrimsWhiteSpace) {
    const struct {
        std::string_view input, start_trimmed, trimmed;
    } cases[] = {
        {""sv, ""sv, ""sv},
        {" \t\r\n"sv, ""sv, ""sv},
        {"  a b  "sv, "a b  "sv, "a b"sv},
        {"\u00A0\u3000x\u2029"sv, "x\u2029"sv, "x"sv},
        {"\u200Bx\u200B"sv, "\u200Bx\u200B"sv, "\u200Bx\u200B"sv},
        // Ill-formed bytes are never white space, even an overlong space.
        {"\xC0\xA0 a"sv, "\xC0\xA0 a"sv, "\xC0\xA0 a"sv},
        {" \xE2\x80 "sv, "\xE2\x80 "sv, "\xE2\x80"sv},
        {" \xE2\x80\xA8"sv, ""sv, ""sv},  // U+2028 written out
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::trim_white_space_start(c.input), c.start_trimmed) << c.input;
        EXPECT_EQ(text::trim_white_space(c.input), c.trimmed) << c.input;
    }
}

}  // namespace
