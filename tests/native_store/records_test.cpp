/*
 * Tests the queue-entry codec. encode_entry and append_entry write compact JSON with key, kind and
 * a payload array of byte values, and EntryPieces splits that same text into bounded pieces.
 * decode_entry reads either the object form or a three-element array form, drops unknown members,
 * and refuses duplicates, wrong types, non-canonical byte numbers and malformed UTF-8. The
 * parameterised EntryReaderPaths suite sends the same texts through decode_entry_using for each
 * PayloadPath and checks the outcome against the Portable path, skipping paths this CPU cannot
 * run. The file also checks the detail::payload_cells writers and encode_stats.
 */
#include "src/native_store/records.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "src/native_store/entry_reader.hpp"

namespace tarvex::native_store {
namespace {

// Shared fixture. Its payload mixes one-digit and three-digit values, so the expected text
// exercises more than one element width.
QueueEntry example() {
    return {"job-17", "action", {1, 2, 3, 250, 255}};
}
// The exact text that example() must encode to: no spaces, members in key, kind, payload order.
constexpr std::string_view kExampleText =
    R"({"key":"job-17","kind":"action","payload":[1,2,3,250,255]})";

TEST(EntryWriter, WritesTheCompactText) {
    EXPECT_EQ(encode_entry(example()), kExampleText);
    // Counting for 58: the key part is 16 characters, the kind part 16, the payload opening 11,
    // the values with their commas 13, and the closing bracket and brace 2.
    EXPECT_EQ(kExampleText.size(), 58u);
    EXPECT_EQ(encode_entry({"a", "b", {}}), R"({"key":"a","kind":"b","payload":[]})");
    // An empty payload still writes "[]". The count is 11 + 11 + 11 + 2 = 35, and adding "1,2,3"
    // gives 40 on the next line.
    EXPECT_EQ(encode_entry({"a", "b", {}}).size(), 35u);
    EXPECT_EQ(encode_entry({"a", "b", {1, 2, 3}}).size(), 40u);
    // These values sit on each side of the digit-count boundaries (9/10, 99/100, 199/200), which
    // shows elements are written in plain decimal with no padding.
    EXPECT_EQ(encode_entry({"k", "x", {0, 9, 10, 99, 100, 199, 200, 255}}),
              R"({"key":"k","kind":"x","payload":[0,9,10,99,100,199,200,255]})");
}

TEST(EntryWriter, EscapesStringsAsTheTableSays) {
    const QueueEntry e{"k", "\"\\\n\x1f\x7f/\xc3\xa9\b\t\f\r", {}};
    EXPECT_EQ(encode_entry(e),
              "{\"key\":\"k\",\"kind\":\"\\\"\\\\\\n\\u001f\x7f/\xc3\xa9\\b\\t\\f\\r\","
              "\"payload\":[]}");
    EXPECT_EQ(encode_entry({"k", std::string(1, '\0') + "\x1b", {}}),
              R"({"key":"k","kind":"\u0000\u001b","payload":[]})");
}

// append_entry adds to the end of the string without clearing it, so callers can build a JSON
// array of entries around the calls.
TEST(EntryWriter, AppendsAfterExistingText) {
    std::string out = "[";
    append_entry(out, example());
    out += ",";
    append_entry(out, {"b", "c", {7}});
    out += "]";
    EXPECT_EQ(out, std::string("[") + std::string(kExampleText) +
                       R"(,{"key":"b","kind":"c","payload":[7]}])");
}

// EntryPieces must produce the same text as encode_entry, in pieces whose size stays within the
// bound computed below, for every requested piece size including zero and sizes larger than the
// whole text.
TEST(EntryWriter, PiecesJoinToTheWholeTextAndStayWithinTheirSize) {
    std::vector<QueueEntry> entries = {example(), {"a", "b", {}}, {"a", "b", {7}}};
    QueueEntry mixed{"job-9", "scan \"x\"", {}};
    std::mt19937 rng(11);
    for (int i = 0; i < 5000; ++i) mixed.payload.push_back(static_cast<std::uint8_t>(rng()));
    entries.push_back(mixed);
    entries.push_back({std::string(300, 'k'), "long key", {1, 2, 3}});  // head beyond a piece
    // This 3 MiB payload encodes to about 12.6 million characters (3,145,728 elements of "200,"),
    // which is far more than one 1 MiB piece.
    entries.push_back({"big", "x", std::vector<std::uint8_t>(3u << 20, 200)});
    for (const auto& e : entries) {
        const std::string whole = encode_entry(e);
        for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{64},
                                  std::size_t{4096}, std::size_t{1} << 20}) {
            SCOPED_TRACE(e.key.substr(0, 10) + ", pieces of " + std::to_string(piece));
            EntryPieces pieces(e, piece);
            std::string joined;
            // A piece is its size at most, but for one byte's text and "]}", or
            // the text up to the payload's "[" when that alone is larger.
            const std::size_t head = whole.rfind("\"payload\":[") + 11;
            // The slack of 6 covers the longest element text with its separator plus the closing
            // "]}". For the 300-character key, head is larger than 64, so the bound for small
            // pieces comes from head.
            const std::size_t bound = std::max(piece, head) + 6;
            std::size_t count = 0;
            // next() marks the end with an empty view, so the loop reads pieces until the first
            // empty one and counts them.
            for (std::string_view p; !(p = pieces.next()).empty(); ++count) {
                ASSERT_LE(p.size(), bound);
                joined += p;
            }
            EXPECT_EQ(joined, whole);
            // Once exhausted, the sequence must stay exhausted rather than start over.
            EXPECT_TRUE(pieces.next().empty()) << "pieces after the end";
            // When the requested size covers the whole text, the text must come back as one piece.
            if (piece >= whole.size()) {
                EXPECT_EQ(count, 1u);
            }
            // Only the 3 MiB entry passes the size check. Its 12.6 million characters in 1 MiB
            // pieces need at least twelve pieces, so nine is a loose lower bound.
            if (piece == (1u << 20) && whole.size() > (3u << 20)) {
                EXPECT_GE(count, 9u);
            }
        }
    }
}

// Round-trips every byte value, then 200 random entries whose kind contains escapable characters,
// controls, NUL and multi-byte UTF-8.
TEST(EntryRoundTrip, EveryByteValueAndRandomEntries) {
    QueueEntry all{"all", "bytes", {}};
    for (int v = 0; v < 256; ++v) all.payload.push_back(static_cast<std::uint8_t>(v));
    auto back = decode_entry(encode_entry(all));
    // decode_entry returns a value-or-error result. The ASSERT stops the test before *back is read
    // on failure and prints the reader's error text.
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, all);

    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        QueueEntry e;
        e.key = "k" + std::to_string(round);
        // n is between 0 and 19 characters per kind, drawn from whole sequences so the kind stays
        // valid UTF-8 and decoding can return it unchanged.
        for (int i = 0, n = static_cast<int>(rng() % 20); i < n; ++i) {
            // Whole UTF-8 sequences only: pick a character start.
            static const std::vector<std::string> kChars = {"a",
                                                            "b",
                                                            "\"",
                                                            "\\",
                                                            "/",
                                                            "\n",
                                                            "\x01",
                                                            "\x1f",
                                                            "\x7f",
                                                            " ",
                                                            "\xc3\xa9",
                                                            "\xe2\x82\xac",
                                                            "\xf0\x9f\x98\x80",
                                                            std::string(1, '\0')};
            e.kind += kChars[rng() % kChars.size()];
        }
        // Payload lengths run from 0 to 299, so empty payloads are covered too.
        e.payload.resize(rng() % 300);
        for (auto& b : e.payload) b = static_cast<std::uint8_t>(rng());
        auto decoded = decode_entry(encode_entry(e));
        ASSERT_TRUE(decoded) << decoded.error() << " for " << encode_entry(e);
        EXPECT_EQ(*decoded, e);
    }
}

// Each text must decode to the given entry. The cases cover white space anywhere between tokens,
// any member order, unknown members holding any JSON value, the array form, and escapes inside
// member names. They also show a lone surrogate escape accepted in a dropped string value, names
// compared case-sensitively ("Key" is just dropped), repeated unknown names, and the highest code
// point, U+10FFFF.
TEST(EntryReader, AcceptsEveryFormTheReaderAllows) {
    struct Case {
        std::string text;
        QueueEntry want;
    } cases[] = {
        {" \t\r\n{ \"key\" : \"job-17\" ,\n\"kind\":\"action\",\r\n\"payload\" : [ 1 , 2,3 "
         ",250,\t255 ] }\n",
         example()},
        {R"({"payload":[1,2,3,250,255],"kind":"action","key":"job-17"})", example()},
        {R"({"key":"job-17","extra":{"a":[1,{"b":null}],"c":"\ud800"},"kind":"action",)"
         R"("extra":-1.5e+3,"payload":[1,2,3,250,255],"z":[true,false,null,"x",0,-0,1E2]})",
         example()},
        {R"(["job-17","action",[1,2,3,250,255]])", example()},
        {" [ \"job-17\" , \"action\" , [1,2,3,250,255] ] ", example()},
        {R"({"key":"a","kind":"b","payload":[0,255]})", {"a", "b", {0, 255}}},
        {R"({"key":"a","kind":"b","payload":[]})", {"a", "b", {}}},
        {R"({"key":"a","kind":"b","payload":[ ]})", {"a", "b", {}}},
        {R"({"k\u0065y":"a","\u006bind":"b","payload":[]})", {"a", "b", {}}},
        {R"({"key":"\u0041\/\"\\\b\f\n\r\t","kind":"\ud83d\ude00\u00e9\u20ac","payload":[]})",
         {"A/\"\\\b\f\n\r\t", "\xf0\x9f\x98\x80\xc3\xa9\xe2\x82\xac", {}}},
        // The rules of storing are not the reader's.
        {R"({"key":"..","kind":"","payload":[]})", {"..", "", {}}},
        {R"({"key":"","kind":")" + std::string(65, 'x') + R"(","payload":[1]})",
         {"", std::string(65, 'x'), {1}}},
        {"{\"key\":\"\xc3\xa9\",\"kind\":\"\xf4\x8f\xbf\xbf\",\"payload\":[]}",
         {"\xc3\xa9", "\xf4\x8f\xbf\xbf", {}}},
        {R"({"Key":1,"key":"a","kind":"b","payload":[]})", {"a", "b", {}}},
        {R"({"x":1,"x":2,"key":"a","kind":"b","payload":[]})", {"a", "b", {}}},
    };
    // Each text must decode successfully and equal the expected entry.
    for (const auto& c : cases) {
        auto got = decode_entry(c.text);
        ASSERT_TRUE(got) << c.text << ": " << got.error();
        EXPECT_EQ(*got, c.want) << c.text;
    }
}

// Each text must be refused. The cases cover empty or blank input, a byte order mark, top-level
// scalars, trailing data or a trailing NUL, and missing or repeated required members, including
// one repeated through an escape. They also cover wrong types, non-canonical bytes (-0, leading
// zeros, exponents, a plus sign), bad array forms, comments and trailing commas, raw control
// characters, overlong or surrogate or out-of-range UTF-8, truncated sequences, and unpaired
// surrogate escapes in key, kind or any member name.
TEST(EntryReader, RefusesEverythingElse) {
    const std::string refused[] = {
        "",
        "   \n",
        "\xef\xbb\xbf{\"key\":\"a\",\"kind\":\"b\",\"payload\":[]}",
        R"("a")",
        "1",
        "true",
        "false",
        "null",
        "{}",
        "[]",
        R"({"key":"a","kind":"b","payload":[]} {})",
        R"({"key":"a","kind":"b","payload":[]}x)",
        R"({"key":"a","kind":"b","payload":[]}})",
        // Missing or misnamed fields.
        R"({"kind":"b","payload":[]})",
        R"({"key":"a","payload":[]})",
        R"({"key":"a","kind":"b"})",
        R"({"Key":"a","kind":"b","payload":[]})",
        // Duplicates.
        R"({"key":"a","kind":"b","kind":"b","payload":[]})",
        R"({"key":"a","key":"a","kind":"b","payload":[]})",
        R"({"key":"a","kind":"b","payload":[],"payload":[]})",
        R"({"key":"a","k\u0069nd":"b","kind":"b","payload":[]})",
        // Wrong types.
        R"({"key":null,"kind":"b","payload":[]})",
        R"({"key":"a","kind":1,"payload":[]})",
        R"({"key":"a","kind":"b","payload":"x"})",
        R"({"key":"a","kind":"b","payload":null})",
        R"({"key":"a","kind":"b","payload":[[1]]})",
        R"({"key":"a","kind":"b","payload":["1"]})",
        R"({"key":"a","kind":"b","payload":[true]})",
        // Strict bytes.
        R"({"key":"a","kind":"b","payload":[256]})",
        R"({"key":"a","kind":"b","payload":[-1]})",
        R"({"key":"a","kind":"b","payload":[-0]})",
        R"({"key":"a","kind":"b","payload":[1.0]})",
        R"({"key":"a","kind":"b","payload":[1e2]})",
        R"({"key":"a","kind":"b","payload":[1E2]})",
        R"({"key":"a","kind":"b","payload":[01]})",
        R"({"key":"a","kind":"b","payload":[00]})",
        R"({"key":"a","kind":"b","payload":[1000]})",
        R"({"key":"a","kind":"b","payload":[999]})",
        R"({"key":"a","kind":"b","payload":[+1]})",
        R"({"key":"a","kind":"b","payload":[1,]})",
        R"({"key":"a","kind":"b","payload":[,1]})",
        R"({"key":"a","kind":"b","payload":[1 2]})",
        R"({"key":"a","kind":"b","payload":[1)",
        R"({"key":"a","kind":"b","payload":[)",
        R"({"key":"a","kind":"b","payload":[25)",
        // Array form.
        R"(["a","b"])",
        R"(["a","b",[],1])",
        R"(["a","b",[],])",
        R"([1,"b",[]])",
        R"(["a","b","c"])",
        R"([["a","b",[]]])",
        // Grammar.
        R"({"key":"a","kind":"b","payload":[],})",
        R"({key:"a","kind":"b","payload":[]})",
        R"({'key':'a',"kind":"b","payload":[]})",
        R"({"key":"a" "kind":"b","payload":[]})",
        R"({"key":"a",,"kind":"b","payload":[]})",
        R"({"key":"a","kind":"b","payload":[]/**/})",
        R"({"key":"a","kind":"b","x":01,"payload":[]})",
        R"({"key":"a","kind":"b","x":1.,"payload":[]})",
        R"({"key":"a","kind":"b","x":.5,"payload":[]})",
        R"({"key":"a","kind":"b","x":1e,"payload":[]})",
        R"({"key":"a","kind":"b","x":-,"payload":[]})",
        R"({"key":"a","kind":"b","x":tru,"payload":[]})",
        R"({"key":"a","kind":"b","x":True,"payload":[]})",
        R"({"key":"a","kind":"b","x":undefined,"payload":[]})",
        R"({"key":"a","kind":"b","x":[1,],"payload":[]})",
        R"({"key":"a","kind":"b","x":{"y":1,},"payload":[]})",
        R"({"key":"a","kind":"b","x":{"y"},"payload":[]})",
        R"({"key":"a","kind":"b","x":{1:2},"payload":[]})",
        R"({"key":"a","kind":"b","x":[1}],"payload":[]})",
        R"({"key":"a","kind":"b","x":[[[[,"payload":[]})",
        R"({"key":"a","kind":"b","x":"\x","payload":[]})",
        R"({"key":"a","kind":"b","x":"\u12","payload":[]})",
        "{\"key\":\"a\",\"kind\":\"b\",\"x\":\"\xff\",\"payload\":[]}",
        "{\"key\":\"a\",\"kind\":\"b\",\"x\":\"\t\",\"payload\":[]}",
        R"({"key":"a","kind":"b","payload":[]})" + std::string(1, '\0'),
        // Strings of key, kind and names.
        "{\"key\":\"a\n\",\"kind\":\"b\",\"payload\":[]}",
        "{\"key\":\"a\",\"kind\":\"b\x01\",\"payload\":[]}",
        "{\"key\":\"\xc3\",\"kind\":\"b\",\"payload\":[]}",
        "{\"key\":\"\xc0\xaf\",\"kind\":\"b\",\"payload\":[]}",
        "{\"key\":\"\xe0\x80\xaf\",\"kind\":\"b\",\"payload\":[]}",
        "{\"key\":\"\xed\xa0\x80\",\"kind\":\"b\",\"payload\":[]}",
        "{\"key\":\"\xf4\x90\x80\x80\",\"kind\":\"b\",\"payload\":[]}",
        "{\"key\":\"\x80\",\"kind\":\"b\",\"payload\":[]}",
        "{\"key\":\"a\",\"kind\":\"\xf0\x9f\x98\",\"payload\":[]}",
        R"({"key":"\ud800","kind":"b","payload":[]})",
        R"({"key":"a","kind":"\udc00","payload":[]})",
        R"({"key":"a","kind":"\ud800\u0041","payload":[]})",
        R"({"key":"a","kind":"\ud800\ud800","payload":[]})",
        R"({"\ud800":1,"key":"a","kind":"b","payload":[]})",
        R"({"key":"a","kind":"b","x":{"\udfff":1},"payload":[]})",
        "{\"k\xffy\":1,\"key\":\"a\",\"kind\":\"b\",\"payload\":[]}",
        R"({"key":"a","kind":"b\q","payload":[]})",
        R"({"key":"a","kind":"b)",
        R"({"key":"a","kind":"b\)",
        R"({"key":"a","kind":"b\u00)",
    };
    // Only refusal is checked here, not which error text comes back.
    for (const auto& text : refused) {
        EXPECT_FALSE(decode_entry(text)) << "accepted: " << text;
    }
}

// Every strict prefix, from the empty string up to one byte short, must be refused. The cut points
// land inside escapes, a nested dropped member, a number with an exponent, and the payload.
TEST(EntryReader, RefusesEveryCutOfAValidText) {
    const std::string text =
        R"({"key":"k\u00e9","kind":"a\nb","x":[1,{"y":-2.5e1}],"payload":[0,10,255]})";
    // The whole text must be accepted first, so that the refusals below come from the cuts alone.
    ASSERT_TRUE(decode_entry(text));
    for (std::size_t n = 0; n < text.size(); ++n) {
        EXPECT_FALSE(decode_entry(text.substr(0, n))) << text.substr(0, n);
    }
}

// A million nested empty arrays in an unknown member must be skipped, and the entry still read.
TEST(EntryReader, DeepNestingInADroppedMemberDoesNotExhaustTheStack) {
    const std::size_t depth = 1'000'000;
    std::string text = R"({"key":"a","kind":"b","x":)";
    text.append(depth, '[');
    text.append(depth, ']');
    text += R"(,"payload":[1]})";
    auto got = decode_entry(text);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->payload, std::vector<std::uint8_t>{1});
    // Removing one ']' leaves an array open, so the final '}' arrives inside it. The text must
    // then be refused, which shows nesting is still checked while the member is skipped.
    text.erase(text.find(']'), 1);
    EXPECT_FALSE(decode_entry(text));
}

// The reader has no payload size limit of its own. A payload of 40 MiB plus one byte decodes in
// full.
TEST(EntryReader, ReadsAPayloadLargerThanStoringAccepts) {
    QueueEntry big{"big", "k", std::vector<std::uint8_t>(40u * 1024 * 1024 + 1, 7)};
    // The last byte differs from the fill value, so a dropped or repeated final element would show
    // up as a mismatch.
    big.payload.back() = 200;
    auto got = decode_entry(encode_entry(big));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload.size(), big.payload.size());
    EXPECT_EQ(*got, big);
}

// Every payload path must give what the portable one gives, entry or error
// text, for every input; the portable one must give the bytes written. Each
// other path has its own cases, skipped where this CPU does not run it.
class EntryReaderPaths : public ::testing::TestWithParam<PayloadPath> {
  protected:
    // Paths the CPU cannot run are skipped rather than failed, so the suite passes on any machine.
    void SetUp() override {
        if (!path_supported(GetParam())) {
            GTEST_SKIP() << "the " << path_name(GetParam()) << " path does not run on this CPU";
        }
    }

    // Runs the text through Portable and the path under test. Both must accept with equal entries,
    // or both must refuse with identical error text. accepted counts texts that Portable accepts.
    void expect_same_as_portable(const std::string& text, int* accepted = nullptr) {
        const auto want = decode_entry_using(text, PayloadPath::Portable);
        if (accepted && want) ++*accepted;
        const auto got = decode_entry_using(text, GetParam());
        // ASSERT only returns from this helper, so callers check HasFatalFailure afterwards to
        // stop their own loops.
        ASSERT_EQ(got.has_value(), want.has_value()) << text;
        if (want) {
            ASSERT_EQ(*got, *want) << text;
        } else {
            ASSERT_EQ(got.error(), want.error()) << text;
        }
    }
};

// Writes the bytes as comma-separated decimals with no trailing comma. An empty vector gives an
// empty string, which makes an empty payload "[]".
std::string byte_list(const std::vector<std::uint8_t>& bytes) {
    std::string s;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) s += ',';
        s += std::to_string(bytes[i]);
    }
    return s;
}

// Portable is always supported, and the chosen path must also be supported. The paths are compared
// with <= through their enum order, so no supported path may come after the chosen one.
TEST(EntryReaderPathChoice, ChoosesASupportedPath) {
    EXPECT_TRUE(path_supported(PayloadPath::Portable));
    EXPECT_TRUE(path_supported(chosen_path()));
    for (PayloadPath path : kPayloadPaths) {
        // The chosen path is the last (fastest) one this CPU runs.
        if (path_supported(path)) {
            EXPECT_LE(path, chosen_path()) << path_name(path);
        }
    }
    const std::string text = encode_entry(example());
    // decode_entry must behave exactly like an explicit read on the chosen path.
    EXPECT_EQ(decode_entry(text), decode_entry_using(text, chosen_path()));
}

// The styles are 0 for one digit, 1 for two digits, 2 for three digits (100 to 255) and 3 for any
// value.
TEST_P(EntryReaderPaths, ReadsRunsOfEveryWidthAndLength) {
    // One-, two- and three-digit elements alone and mixed, in runs from one
    // element to many windows and more than the reader's block, with white
    // space before the closing bracket or not.
    std::mt19937 rng(5);
    for (unsigned style = 0; style < 4; ++style) {
        // Sizes step by 7 up to 295, then double from 302: 604, 1208, 2416, 4832, 9664 and 19328.
        // The next value, 38656, ends the loop.
        for (std::size_t size = 1; size < 30'000; size += size < 300 ? 7 : size) {
            std::vector<std::uint8_t> bytes(size);
            for (auto& b : bytes) {
                const unsigned r = rng();
                b = static_cast<std::uint8_t>(style == 0   ? r % 10
                                              : style == 1 ? 10 + r % 90
                                              : style == 2 ? 100 + r % 156
                                                           : r);
            }
            // Odd sizes put a space before the closing bracket, so the reader must also finish a
            // run at white space.
            const std::string text = R"({"key":"k","kind":"x","payload":[)" + byte_list(bytes) +
                                     (size % 2 ? " ]}" : "]}");
            // Both paths must return exactly the written bytes, not just agree with each other.
            for (PayloadPath path : {PayloadPath::Portable, GetParam()}) {
                const auto got = decode_entry_using(text, path);
                ASSERT_TRUE(got) << path_name(path) << ": " << got.error();
                ASSERT_EQ(got->payload, bytes) << path_name(path) << ": " << text;
            }
        }
    }
}

// Portable must refuse every faulted text, and the other path must refuse it with the same error
// text.
TEST_P(EntryReaderPaths, EveryFaultAtEveryPositionIsRefusedAlike) {
    // Long runs of one-, two- and three-digit elements, with one fault placed
    // at each element in turn: window edges fall on every kind of byte.
    const std::string faults[] = {"256", "999",  "1000", "01", "00", "0255",  "",    " ",
                                  "-1",  "1.0",  "1e2",  "+1", "a",  "\"1\"", "[1]", "300",
                                  "260", "2555", "010",  "0,", ",0", "\xff",  "\x80"};
    // 140 elements of random widths, so the faults fall at varying offsets within the text.
    std::mt19937 rng(11);
    std::vector<std::uint8_t> bytes(140);
    for (auto& b : bytes) {
        const unsigned r = rng() % 3;
        b = static_cast<std::uint8_t>(r == 0   ? rng() % 10
                                      : r == 1 ? 10 + rng() % 90
                                               : 100 + rng() % 156);
    }
    for (const auto& fault : faults) {
        for (std::size_t at = 0; at < bytes.size(); ++at) {
            std::string list;
            for (std::size_t i = 0; i < bytes.size(); ++i) {
                if (i) list += ',';
                // The fault replaces one element. An empty fault leaves adjacent commas, or a
                // comma right after "[" or before "]".
                list += i == at ? fault : std::to_string(bytes[i]);
            }
            const std::string text = R"({"key":"k","kind":"x","payload":[)" + list + "]}";
            ASSERT_FALSE(decode_entry_using(text, PayloadPath::Portable)) << text;
            expect_same_as_portable(text);
            // Stops at the first fatal mismatch raised inside expect_same_as_portable, instead of
            // repeating it for every remaining case.
            if (HasFatalFailure()) return;
        }
    }
}

// 60,000 seeded cases. Each round builds a valid text, applies zero to three random edits, and
// compares the other path with Portable.
TEST_P(EntryReaderPaths, DifferentialOverSeededCases) {
    // Valid payload texts in both entry forms, then a few bytes changed,
    // inserted or removed; the outcome of every path must match.
    static const std::string kPieces[] = {
        "0", "9",  "00", "01", "255", "256", "1000", ",", " ", "\n", "]",   "[",   "-", ".",
        "e", "\"", "}",  ",,", "5",   "199", "\t",   "x", "",  "25", "300", "260", "2", "0,"};
    std::mt19937_64 rng(2024);
    int accepted = 0, unchanged = 0;
    constexpr int kCases = 60'000;
    for (int round = 0; round < kCases; ++round) {
        std::vector<std::uint8_t> bytes(rng() % 400);
        const unsigned style = rng() % 4;  // skews the number of digits
        for (auto& b : bytes) {
            const unsigned r = static_cast<unsigned>(rng());
            // Style 0 gives one-digit values, style 1 gives three-digit values, and styles 2 and 3
            // give any value.
            b = static_cast<std::uint8_t>(style == 0 ? r % 10 : style == 1 ? 100 + r % 156 : r);
        }
        // About one case in four uses the three-element array form.
        const bool array_form = rng() % 4 == 0;
        const std::string list = byte_list(bytes);
        std::string text = array_form ? R"(["k","x",[)" + list + "]]"
                                      : R"({"key":"k","kind":"x","payload":[)" + list + "]}";
        const int edits = static_cast<int>(rng() % 4);
        // Unedited texts must be accepted with the exact bytes. unchanged counts them, so the
        // check at the end looks only at edited texts.
        if (edits == 0) {
            auto got = decode_entry_using(text, PayloadPath::Portable);
            ASSERT_TRUE(got) << got.error() << ": " << text;
            ASSERT_EQ(got->payload, bytes);
            ++unchanged;
        }
        // Each edit replaces one byte with a piece, inserts a piece, or erases one to three bytes.
        // Edits stop if the text becomes empty.
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const std::size_t at = rng() % text.size();
            const std::string& piece = kPieces[rng() % std::size(kPieces)];
            switch (rng() % 3) {
                case 0:
                    text.replace(at, 1, piece);
                    break;
                case 1:
                    text.insert(at, piece);
                    break;
                default:
                    text.erase(at, 1 + rng() % 3);
            }
        }
        expect_same_as_portable(text, &accepted);
        if (HasFatalFailure()) return;
    }
    // Edits must leave enough texts accepted for the comparison to mean
    // something on both sides.
    EXPECT_GT(accepted - unchanged, kCases / 50);
    EXPECT_GT(kCases - accepted, kCases / 3);
}

// Only the vector paths are parameters, because Portable is the reference that each one is
// compared against. path_name supplies the test names.
INSTANTIATE_TEST_SUITE_P(Paths, EntryReaderPaths,
                         ::testing::Values(PayloadPath::Avx2, PayloadPath::Avx512),
                         [](const auto& info) { return std::string(path_name(info.param)); });

// Checks the payload_cells writers and a full round trip for each case.
TEST(EntryWriter, EveryWriterWritesEachValueAndLength) {
    // Every value in every place of a 16-byte group, runs of every length
    // around the group size, and a long random run: the writer chosen for
    // this CPU must write what the portable one and a plain loop write.
    std::vector<std::vector<std::uint8_t>> cases;
    std::vector<std::uint8_t> all(256 * 17);
    // Byte i is i*7/17 cut to 8 bits, so each value repeats for two or three neighbouring indices
    // and sits at shifting offsets within a group. The run is 4,352 bytes long.
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i * 7 / 17);
    cases.push_back(all);
    std::mt19937 rng(3);
    for (std::size_t size = 0; size < 70; ++size) {
        std::vector<std::uint8_t> bytes(size);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
        cases.push_back(bytes);
    }
    std::vector<std::uint8_t> long_run(100'003);
    // Each draw picks either a single-digit value or a full-range one, mixing element widths
    // throughout the 100,003-byte run.
    for (auto& b : long_run) b = static_cast<std::uint8_t>(rng() % (rng() % 2 ? 10 : 256));
    cases.push_back(long_run);
    for (const auto& bytes : cases) {
        std::string want;
        // The expected text puts a comma after every value, including the last, which is the form
        // payload_cells must produce.
        for (std::uint8_t b : bytes) want += std::to_string(b) + ",";
        // Both values of the flag must produce the plain loop's text.
        ASSERT_EQ(detail::payload_cells(bytes, true), want) << bytes.size();
        ASSERT_EQ(detail::payload_cells(bytes, false), want) << bytes.size();
        const QueueEntry entry{"k", "x", bytes};
        // Whatever writer encode_entry uses, decoding its text must give back the same entry.
        ASSERT_EQ(decode_entry(encode_entry(entry)), entry);
    }
}

// A default stats value writes both counters as 0.
TEST(StatsWriter, WritesBothCountersInFull) {
    EXPECT_EQ(encode_stats({}), R"({"entries":0,"bytes_used":0})");
    EXPECT_EQ(encode_stats({1, 58}), R"({"entries":1,"bytes_used":58})");
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // The largest 64-bit value must be written in all 20 digits, with no rounding or exponent.
    EXPECT_EQ(encode_stats({kMax, kMax}),
              R"({"entries":18446744073709551615,"bytes_used":18446744073709551615})");
}

}  // namespace
}  // namespace tarvex::native_store
