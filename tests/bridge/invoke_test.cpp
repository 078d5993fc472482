/*
 * Checks how a page call is answered, routed, decoded and read. An Answers object collects what
 * each Resolver sends to its sink, so every case can count the answers and confirm there is
 * exactly one. Calls are built with make_call or make_raw_call and handed to deliver, which routes
 * them to an application handler or to a module. The read_arguments cases pull a body through a
 * piecewise Source and check both the decoded arguments and how many bytes were read. Several
 * cases answer from other threads, so the collector locks its vector.
 */
#include "platform/app/invoke.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/acl/manifest.hpp"
#include "platform/app/module.hpp"

namespace app = webshell::app;
namespace json = webshell::json;

namespace {

// Collects the answers a call receives.
struct Answers {
    // Guards got, because the sink may run on worker threads, as in the many-threads case and the
    // "later" command.
    std::mutex mutex;
    std::vector<app::Answer> got;
    // The lambda captures this, so an Answers must outlive every resolver holding its sink.
    app::AnswerSink sink() {
        return [this](app::Answer a) {
            std::lock_guard lock(mutex);
            got.push_back(std::move(a));
        };
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return got.size();
    }
};

// The two empty braces leave the call's window and application unset. The resolver gets the same
// key, so its error answers name the command.
app::Invoke make_call(std::string key, std::string_view args_json, Answers& answers) {
    auto args = json::parse(args_json);
    EXPECT_TRUE(args.has_value()) << args_json;
    return app::Invoke(key, app::Arguments::object(std::move(*args)), {}, {},
                       app::Resolver(key, answers.sink()));
}

app::Invoke make_raw_call(std::string key, std::vector<std::uint8_t> bytes, Answers& answers) {
    return app::Invoke(key, app::Arguments::raw(std::move(bytes)), {}, {},
                       app::Resolver(key, answers.sink()));
}

// Only the first answer reaches the sink: the later reject and resolve_json are ignored, and the
// end of scope adds nothing because the call is already answered.
TEST(Resolver, AnswersExactlyOnce) {
    Answers a;
    {
        app::Resolver r("cmd", a.sink());
        r.resolve_json("42");
        r.reject("too late");
        r.resolve_json("43");
        EXPECT_TRUE(r.answered());
    }
    ASSERT_EQ(a.size(), 1u);
    EXPECT_TRUE(a.got[0].ok);
    EXPECT_EQ(a.got[0].json, "42");
}

// Four answers arrive in order. First comes the rejection, encoded as a JSON string with its
// quotes and newline escaped. Then "queue_put" is destroyed unanswered and sends a rejection. Then
// "first" is replaced by the move and answers as let go. Last comes the "null" sent through
// target.
TEST(Resolver, RejectsWithAJsonStringAndAnswersWhenLetGo) {
    Answers a;
    {
        app::Resolver r("cmd", a.sink());
        r.reject("bad \"thing\"\n");
    }
    { app::Resolver dropped("queue_put", a.sink()); }
    {
        app::Resolver target("first", a.sink());
        app::Resolver other("second", a.sink());
        target = std::move(other);  // the replaced resolver answers as let go
        target.resolve_json("null");
    }
    ASSERT_EQ(a.size(), 4u);
    EXPECT_FALSE(a.got[0].ok);
    EXPECT_EQ(a.got[0].json, R"("bad \"thing\"\n")");
    EXPECT_FALSE(a.got[1].ok);
    EXPECT_EQ(a.got[1].json, R"("command \"queue_put\" ended without an answer")");
    EXPECT_EQ(a.got[2].json, R"("command \"first\" ended without an answer")");
    EXPECT_TRUE(a.got[3].ok);
}

// An answer the bridge cannot take is not lost unseen: its cause is logged,
// and the call still counts as answered.
TEST(Resolver, ASinkThatThrowsIsLogged) {
    int tries = 0;
    testing::internal::CaptureStderr();
    {
        // The sink is called once; after it throws, the resolver logs one line and still counts as
        // answered, so neither the reject nor the destructor calls the sink again.
        app::Resolver r("queue_list", [&](app::Answer) {
            ++tries;
            throw std::runtime_error("no room for the answer");
        });
        r.resolve_json("[]");
        EXPECT_TRUE(r.answered());
        r.reject("again");
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(tries, 1);
    EXPECT_EQ(log, "the answer of command \"queue_list\" was lost: no room for the answer\n");
}

// Each of the 100 resolvers is moved into its own thread. Odd-numbered ones resolve with their
// number; even-numbered ones are destroyed unanswered and send a rejection. That gives 100 answers
// in all, 50 of them ok.
TEST(Resolver, ManyCallsAnsweredFromManyThreadsEachOnce) {
    Answers a;
    std::vector<std::thread> threads;
    for (int i = 0; i < 100; ++i) {
        app::Resolver r("c" + std::to_string(i), a.sink());
        threads.emplace_back([r = std::move(r), i]() mutable {
            // Two threads race per call in the worst case; one wins.
            if (i % 2) r.resolve_json(std::to_string(i));
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(a.size(), 100u);
    int ok = 0;
    for (auto& g : a.got) ok += g.ok;
    EXPECT_EQ(ok, 50);
}

// ---- delivery -------------------------------------------------------------------

class EchoModule : public app::Module {
  public:
    // The module's id is the part between "module:" and "/" in a call key.
    std::string_view id() const override { return "echo"; }
    const webshell::acl::Manifest& manifest() const override { return manifest_; }
    [[nodiscard]] std::expected<void, std::string> start(app::App&) override { return {}; }
    // Claims only "say" and returns false otherwise, which deliver reports as "not found". For key
    // "module:echo/say" the command is "say", so the answer is the JSON string
    // "say/module:echo/say".
    bool handle(app::Invoke& call) override {
        if (call.command() != "say") return false;
        call.resolve_with([&](json::Writer& w) { w.string(call.command() + "/" + call.key()); });
        return true;
    }

  private:
    webshell::acl::Manifest manifest_;
};

// Each row gives a handler outcome and the answer it yields. Returning true with an answer, or
// with a call moved to a thread that answers later, keeps that answer. Returning true with no
// answer, dropped or forgotten, yields "ended without an answer". Returning false yields "not
// found" unless the call was already answered, in which case that answer stands.
TEST(Deliver, RoutesAndAnswersEveryCallOnce) {
    EchoModule echo;
    // Only "echo" resolves to a module, so "module:absent/say" is not found.
    app::ModuleFinder modules = [&](std::string_view id) -> app::Module* {
        return id == "echo" ? &echo : nullptr;
    };
    // Holds the threads that answer after deliver returns; each case joins them before counting.
    std::vector<std::thread> later;
    app::CommandHandler handler = [&](app::Invoke& call) {
        const std::string& c = call.command();
        if (c == "now") {
            call.resolve_json("1");
            return true;
        }
        if (c == "later") {
            later.emplace_back([call = std::move(call)]() mutable { call.resolve_json("2"); });
            return true;
        }
        if (c == "dropped") {
            app::Invoke gone = std::move(call);
            return true;
        }
        if (c == "moved_then_no") {
            app::Invoke gone = std::move(call);
            return false;
        }
        if (c == "forgot") return true;
        if (c == "answered_then_no") {
            call.resolve_json("3");
            return false;
        }
        return false;
    };
    struct Case {
        std::string key;
        bool ok;
        std::string json;
    };
    // Key matching is exact: "Now" and "now " miss, and "module:echo" with no command part is not
    // found.
    const std::vector<Case> cases = {
        {"now", true, "1"},
        {"later", true, "2"},
        {"dropped", false, R"("command \"dropped\" ended without an answer")"},
        {"moved_then_no", false, R"("command \"moved_then_no\" not found")"},
        {"forgot", false, R"("command \"forgot\" ended without an answer")"},
        {"answered_then_no", true, "3"},
        {"Now", false, R"("command \"Now\" not found")"},
        {"now ", false, R"("command \"now \" not found")"},
        {"module:echo/say", true, R"("say/module:echo/say")"},
        {"module:echo/shout", false, R"("command \"module:echo/shout\" not found")"},
        {"module:absent/say", false, R"("command \"module:absent/say\" not found")"},
        {"module:echo", false, R"("command \"module:echo\" not found")"},
    };
    for (const Case& c : cases) {
        Answers a;
        app::deliver(make_call(c.key, "{}", a), handler, modules);
        for (auto& t : later) t.join();
        later.clear();
        ASSERT_EQ(a.size(), 1u) << c.key;
        EXPECT_EQ(a.got[0].ok, c.ok) << c.key;
        EXPECT_EQ(a.got[0].json, c.json) << c.key;
    }
    // Without a handler every application command is unknown.
    Answers a;
    app::deliver(make_call("now", "{}", a), nullptr, modules);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a.got[0].json, R"("command \"now\" not found")");
}

TEST(Deliver, AHandlerThatThrowsStillGetsItsCallAnswered) {
    Answers a;
    // The exception leaves deliver, yet the call is still answered once as ended without an
    // answer.
    app::CommandHandler handler = [](app::Invoke&) -> bool { throw std::runtime_error("boom"); };
    EXPECT_THROW(app::deliver(make_call("x", "{}", a), handler, nullptr), std::runtime_error);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a.got[0].json, R"("command \"x\" ended without an answer")");
}

// ---- argument decoding ----------------------------------------------------------

TEST(Decode, QueuePutArgumentsInTheHandlersOrder) {
    struct Case {
        std::string args;
        std::string error;  // empty: all three decode
    };
    const std::string pre = "invalid argument ";
    // The fields are decoded in the order key, kind, payload, and the first failure is the one
    // reported. Member names are case-sensitive ("Key" counts as missing). Each payload element
    // must be an integer from 0 to 255, and the message names its index; a string or object
    // payload is refused as a whole.
    const std::vector<Case> cases = {
        {R"({"key":"a","kind":"action","payload":[1,2,255]})", ""},
        {R"({"key":"a","kind":"action","payload":[],"app":1,"window":"x"})", ""},
        {R"({"kind":"action","payload":[1]})",
         pre + R"("key" of command "queue_put": the key is missing)"},
        {R"({"Key":"a","kind":"action","payload":[1]})",
         pre + R"("key" of command "queue_put": the key is missing)"},
        {R"({"key":"a","payload":[1]})",
         pre + R"("kind" of command "queue_put": the key is missing)"},
        {R"({"key":5,"kind":"action","payload":[1]})",
         pre + R"("key" of command "queue_put": expected a string, found a number)"},
        {R"({"key":null,"kind":"action","payload":[1]})",
         pre + R"("key" of command "queue_put": expected a string, found null)"},
        {R"({"key":"a","kind":"action","payload":[1,2,256]})",
         pre + R"("payload" of command "queue_put": element 2 is 256, not an integer from 0 )"
               R"(to 255)"},
        {R"({"key":"a","kind":"action","payload":[-1]})",
         pre + R"("payload" of command "queue_put": element 0 is -1, not an integer from 0 to )"
               R"(255)"},
        {R"({"key":"a","kind":"action","payload":[1,1.5]})",
         pre + R"("payload" of command "queue_put": element 1 is 1.5, not an integer from 0 to )"
               R"(255)"},
        {R"({"key":"a","kind":"action","payload":[1,"2"]})",
         pre + R"("payload" of command "queue_put": element 1 is a string, not an integer from )"
               R"(0 to 255)"},
        {R"({"key":"a","kind":"action","payload":[[1]]})",
         pre + R"("payload" of command "queue_put": element 0 is an array, not an integer from )"
               R"(0 to 255)"},
        {R"({"key":"a","kind":"action","payload":"AQID"})",
         pre + R"("payload" of command "queue_put": expected an array of integers from 0 to )"
               R"(255, found a string)"},
        {R"({"key":"a","kind":"action","payload":{}})",
         pre + R"("payload" of command "queue_put": expected an array of integers from 0 to )"
               R"(255, found an object)"},
    };
    // Mirrors a handler that stops at its first decoding error.
    for (const Case& c : cases) {
        Answers a;
        app::Invoke call = make_call("queue_put", c.args, a);
        std::string error;
        auto key = call.arg_string("key");
        if (!key) error = key.error();
        std::optional<std::string> kind_value;
        if (error.empty()) {
            auto kind = call.arg_string("kind");
            if (!kind) error = kind.error();
        }
        if (error.empty()) {
            auto payload = call.arg_bytes("payload");
            if (!payload) error = payload.error();
        }
        EXPECT_EQ(error, c.error) << c.args;
    }
}

TEST(Decode, OptionalStringsBooleansAndValues) {
    Answers a;
    // null and a missing member both decode to an empty optional; the empty string "" is a present
    // value, and a number is an error.
    app::Invoke call = make_call("queue_list", R"({"a":null,"b":"","c":"x","d":1,"e":true})", a);
    using Opt = std::optional<std::string>;
    EXPECT_EQ(call.arg_optional_string("a").value(), Opt());
    EXPECT_EQ(call.arg_optional_string("missing").value(), Opt());
    EXPECT_EQ(call.arg_optional_string("b").value(), Opt(""));
    EXPECT_EQ(call.arg_optional_string("c").value(), Opt("x"));
    EXPECT_EQ(call.arg_optional_string("d").error(),
              R"(invalid argument "d" of command "queue_list": expected a string or null, )"
              R"(found a number)");
    // arg_value hands back a pointer to the value, and as_bool gives an empty optional for a
    // non-boolean such as "x".
    EXPECT_EQ(call.arg_value("e").value()->as_bool(), true);
    EXPECT_FALSE(call.arg_value("c").value()->as_bool().has_value());
    auto v = call.arg_value("d");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ((*v)->as_int64(), 1);
}

// Raw arguments fail every decode by member name, while raw_bytes still returns the bytes
// unchanged.
TEST(Decode, RawBytesFailEveryKeyedDecode) {
    Answers a;
    app::Invoke call = make_raw_call("queue_put", {1, 2, 3}, a);
    const std::string reason = "the arguments are raw bytes, not a JSON object";
    EXPECT_EQ(call.arg_string("key").error(),
              R"(invalid argument "key" of command "queue_put": )" + reason);
    EXPECT_EQ(call.arg_optional_string("kind").error(),
              R"(invalid argument "kind" of command "queue_put": )" + reason);
    EXPECT_FALSE(call.arg_bytes("payload").has_value());
    EXPECT_FALSE(call.arg_value("flag").has_value());
    ASSERT_NE(call.arguments().raw_bytes(), nullptr);
    EXPECT_EQ(*call.arguments().raw_bytes(), (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(Decode, WindowAndApplicationComeFromTheCallOnly) {
    Answers a;
    // The "window" and "app" members in the JSON are ignored: both come from the call itself, and
    // make_call leaves them unset, so both decodes fail.
    app::Invoke call = make_call("app_lock_authenticate", R"({"window":"main","app":{}})", a);
    EXPECT_EQ(call.arg_window().error(),
              R"(invalid argument "window" of command "app_lock_authenticate": the call did not )"
              R"(come from a window of this application)");
    EXPECT_EQ(call.arg_app().error(),
              R"(invalid argument "app" of command "app_lock_authenticate": the call carries no )"
              R"(application handle)");
}

// ---- reading the body -----------------------------------------------------------

// A body handed out in pieces; counts what was pulled.
struct Body {
    // text is the whole body, pos counts the bytes pulled so far, and piece caps how many bytes a
    // single pull can return.
    std::string text;
    std::size_t pos = 0;
    std::size_t piece = 1000;
    json::Source source() {
        return [this](char* buf, std::size_t n) -> std::expected<std::size_t, std::string> {
            // Returns the smallest of the caller's room, the piece size and what remains, so a
            // pull returns 0 once pos reaches the end of text.
            const std::size_t k = std::min({n, piece, text.size() - pos});
            std::copy_n(text.data() + pos, k, buf);
            pos += k;
            return k;
        };
    }
};

TEST(ReadArguments, RefusesBadBodiesWithClearErrors) {
    struct Case {
        std::string body;
        std::string error;  // empty: accepted
    };
    const std::string pre = R"(invalid arguments of command "cmd": )";
    // An empty body is accepted as an empty object. Error byte offsets count from 0: in
    // {"k":"..."} the bad lead byte sits at offset 6, and in {"k":1}{} the second '{' sits at
    // offset 7.
    const std::vector<Case> cases = {
        {"", ""},
        {"{}", ""},
        {R"({"a":[1,2]})", ""},
        {"{", pre + "invalid JSON at byte 1: expected a string key, found end of text"},
        {"[1]", pre + "expected a JSON object, found an array"},
        {"\"x\"", pre + "expected a JSON object, found a string"},
        {"null", pre + "expected a JSON object, found null"},
        {"5", pre + "expected a JSON object, found a number"},
        {"{\"k\":\"\xC3\x28\"}", pre + "invalid JSON at byte 6: invalid UTF-8"},
        {"{\"k\":1}{}", pre + "invalid JSON at byte 7: unexpected '{' after the value"},
    };
    for (const Case& c : cases) {
        Body b{c.body};
        auto args = app::read_arguments("cmd", app::BodyFormat::Json, b.source());
        if (c.error.empty()) {
            ASSERT_TRUE(args.has_value()) << c.body << ": " << args.error();
            ASSERT_NE(args->json(), nullptr);
            EXPECT_EQ(args->json()->kind(), json::Kind::Object);
        } else {
            ASSERT_FALSE(args.has_value()) << c.body;
            EXPECT_EQ(args.error(), c.error);
        }
    }
}

// A body of more than a megabyte against a limit of 100000. The checks on pos show the reader
// stopped well before the end, within a 256 KiB allowance past the limit.
TEST(ReadArguments, StopsReadingAtTheLimit) {
    Body b;
    b.text = R"({"payload":[)" + std::string(1 << 20, '1') + "]}";
    b.piece = 4096;
    auto args = app::read_arguments("queue_put", app::BodyFormat::Json, b.source(), 100000);
    ASSERT_FALSE(args.has_value());
    EXPECT_EQ(args.error(),
              R"(invalid arguments of command "queue_put": the request body is larger than the )"
              R"(limit of 100000 bytes)");
    EXPECT_LE(b.pos, 100000u + 256 * 1024);  // not read to the end
    EXPECT_LT(b.pos, b.text.size());

    Body raw;
    raw.text = std::string(300000, 'x');
    auto bytes = app::read_arguments("put", app::BodyFormat::Raw, raw.source(), 100000);
    ASSERT_FALSE(bytes.has_value());
    EXPECT_NE(bytes.error().find("larger than the limit"), std::string::npos);
}

TEST(ReadArguments, ReadsRawBytesAndALargeByteArray) {
    Body raw;
    raw.text = std::string("\x00\xFF\x10", 3);
    auto bytes = app::read_arguments("put", app::BodyFormat::Raw, raw.source());
    ASSERT_TRUE(bytes.has_value());
    ASSERT_TRUE(bytes->is_raw());
    EXPECT_EQ(*bytes->raw_bytes(), (std::vector<std::uint8_t>{0, 255, 16}));

    Body big;
    std::vector<std::uint8_t> want;
    big.text = R"({"key":"k","payload":[)";
    for (int i = 0; i < 200000; ++i) {
        // Each byte is i*31 kept to its low 8 bits; for example, i=9 gives 279, stored as 23.
        want.push_back(static_cast<std::uint8_t>(i * 31));
        if (i) big.text += ',';
        big.text += std::to_string(want.back());
    }
    big.text += "]}";
    // 64 KiB pieces split numbers across pulls, so the parser must join them.
    big.piece = 65536;
    Answers a;
    auto args = app::read_arguments("queue_put", app::BodyFormat::Json, big.source());
    ASSERT_TRUE(args.has_value()) << args.error();
    app::Invoke call("queue_put", std::move(*args), {}, {}, app::Resolver("queue_put", a.sink()));
    auto payload = call.arg_bytes("payload");
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ(*payload, want);
}

// A parts body: the header line, the header, then the parts.
std::string parts_body(const std::string& header, const std::string& parts) {
    // The header's length in decimal, a newline, the header, and then the parts' raw bytes back to
    // back.
    return std::to_string(header.size()) + "\n" + header + parts;
}

// However large the pieces a body could hand out, an over-limit body is read
// to one byte past the limit and no further (a parts body whose header
// declares too much, not even that), and a body of exactly the limit is read.
TEST(ReadArguments, ReadsAnOverLimitBodyToOneBytePastTheLimit) {
    constexpr std::size_t kLimit = 100000;
    // Declares a single part of exactly kLimit bytes; with the length line and the header added,
    // the total passes the limit before any part byte is read.
    const std::string header =
        R"([{"payload":null},[[["payload"],)" + std::to_string(kLimit) + "]]]";
    struct Case {
        const char* name;
        app::BodyFormat format;
        std::string body;
        std::size_t read;  // how much of the body is pulled
        bool accepted;
    };
    // The read column gives the bytes pulled: kLimit+1 for over-limit JSON and raw bodies, exactly
    // kLimit for a raw body at the limit, and only the length line, newline and header for the
    // parts body.
    const Case cases[] = {
        {"json", app::BodyFormat::Json, R"({"payload":[)" + std::string(kLimit * 3, '1') + "]}",
         kLimit + 1, false},
        {"raw", app::BodyFormat::Raw, std::string(kLimit * 3, 'x'), kLimit + 1, false},
        {"raw at the limit", app::BodyFormat::Raw, std::string(kLimit, 'x'), kLimit, true},
        {"parts", app::BodyFormat::Parts, parts_body(header, std::string(kLimit * 3, 'x')),
         std::to_string(header.size()).size() + 1 + header.size(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Body b{c.body};
        // A 1 GiB piece means the source never caps a pull, so only the reader's own requests
        // decide how far the body is read.
        b.piece = std::size_t(1) << 30;
        auto args = app::read_arguments("put", c.format, b.source(), kLimit);
        EXPECT_EQ(args.has_value(), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(args.error(), R"(invalid arguments of command "put": the request body is )"
                                    R"(larger than the limit of 100000 bytes)");
        }
        EXPECT_EQ(b.pos, c.read);
    }
}

// The header is [arguments, parts], where each part is [path, size] and each path leads to a null
// placeholder. The three bytes replace "payload", and the zero-size part turns more[1].x into an
// empty array.
TEST(ReadArguments, PartsPutEachByteArrayInItsPlace) {
    Body b;
    b.text = parts_body(R"([{"key":"k","payload":null,"more":[1,{"x":null}]},)"
                        R"([[["payload"],3],[["more",1,"x"],0]]])",
                        std::string("\x00\xFF\x10", 3));
    // Two-byte pieces split both the header and the part across pulls.
    b.piece = 2;  // the part arrives across pieces
    Answers a;
    auto args = app::read_arguments("queue_put", app::BodyFormat::Parts, b.source());
    ASSERT_TRUE(args.has_value()) << args.error();
    EXPECT_EQ(json::to_json(*args->json()),
              R"({"key":"k","payload":[0,255,16],"more":[1,{"x":[]}]})");
    app::Invoke call("queue_put", std::move(*args), {}, {}, app::Resolver("queue_put", a.sink()));
    auto payload = call.arg_bytes("payload");
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ(*payload, (std::vector<std::uint8_t>{0, 255, 16}));
}

TEST(ReadArguments, RefusesMalformedPartsBodies) {
    const std::string pre = R"(invalid arguments of command "cmd": )";
    const std::string bad = pre + "the binary body is malformed: ";
    struct Case {
        std::string body;
        std::string error;
    };
    // The length must be a nonempty run of decimal digits, and eleven digits are refused. Filling
    // the same path twice fails on the second part, because the first part has already replaced
    // the placeholder. The path [] names the root null, so the root becomes a byte array and the
    // object check fails.
    const std::vector<Case> cases = {
        {"", bad + "the body ends early"},
        {"x\n[{},[]]", bad + "the header length is not a decimal number"},
        {"\n[{},[]]", bad + "the header length is not a decimal number"},
        {"12345678901\n", bad + "the header length is not a decimal number"},
        {"99\n[{},[]]", bad + "the body ends early"},
        {parts_body("[{}]", ""), bad + "the header is not [arguments, parts]"},
        {parts_body("{}", ""), bad + "the header is not [arguments, parts]"},
        {parts_body("[{},", ""), bad + "the header: invalid JSON at byte 4: unexpected end of "
                                       "text, expected a value"},
        {parts_body(R"([{"a":1},[[["a"],1]]])", "x"), bad + "a part's path does not name a "
                                                            "placeholder"},
        {parts_body(R"([{"a":null},[[["b"],1]]])", "x"), bad + "a part's path names a missing "
                                                               "member"},
        {parts_body(R"([{"a":[null]},[[["a",1],1]]])", "x"), bad + "a part's path names a "
                                                                   "missing element"},
        {parts_body(R"([{"a":null},[[["a"],-1]]])", "x"), bad + "a part is not [path, size]"},
        {parts_body(R"([{"a":null},[[["a"],2]]])", "x"), bad + "the body ends early"},
        {parts_body(R"([{"a":null},[[["a"],1]]])", "xy"), bad + "the body goes on after its "
                                                                "last part"},
        {parts_body(R"([{"a":null},[[["a"],1],[["a"],1]]])", "xy"),
         bad + "a part's path does not name a placeholder"},
        {parts_body("[[],[]]", ""), pre + "expected a JSON object, found an array"},
        {parts_body(R"([null,[[[],1]]])", "x"), pre + "expected a JSON object, found an array"},
        {parts_body(R"([{"a":null},[[["a"],200000]]])", "x"),
         pre + "the request body is larger than the limit of 100000 bytes"},
        // The limit passed by the header's stated length, and by the body
        // itself while the header is read.
        {"200000\n", pre + "the request body is larger than the limit of 100000 bytes"},
        {"99999\n" + std::string(99999, ' '),
         pre + "the request body is larger than the limit of 100000 bytes"},
    };
    for (const Case& c : cases) {
        Body b{c.body};
        auto args = app::read_arguments("cmd", app::BodyFormat::Parts, b.source(), 100000);
        ASSERT_FALSE(args.has_value()) << c.body;
        EXPECT_EQ(args.error(), c.error) << c.body;
    }
}

}  // namespace
