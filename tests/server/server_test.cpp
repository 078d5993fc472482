#include "src/server/server.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

using tarvex::server::Candidate;
using tarvex::server::capability_pattern;
using tarvex::server::resolve;
using tarvex::server::resolve_with;

constexpr const char* kBuiltin = "<built-in>";

// Serialises the built-in address the same way a result is, so rows expecting it compare hrefs; if
// it does not parse, a placeholder is returned that makes those rows fail visibly.
std::string builtin_href() {
    auto url = webshell::url::parse(tarvex::server::builtin_address());
    return url ? url->href() : std::string("<the built-in address does not parse>");
}

struct Case {
    Candidate configured;
    Candidate fallback;
    // When false, the case is checked through resolve_with alone.
    bool allow_emulator_host;
    // Exactly one of these: the accepted address's serialisation (or kBuiltin),
    // or the message.
    const char* ok;
    const char* err;
    const char* pattern = nullptr;  // checked when given
};

// Start of the message for plain http to a host other than this machine; the environment test
// reuses it.
const char* const kHttpsOnly = "TARVEX_URL must be https unless it is this machine: ";

// The address rules, one row per case; `resolve` is `resolve_with` and the
// emulator host allowed, so rows with it on run through both.
const Case kCases[] = {
    // Absent, empty and blank values fall through to the built-in address.
    {std::nullopt, std::nullopt, true, kBuiltin, nullptr},
    {"", std::nullopt, true, kBuiltin, nullptr},
    {" \t\r\n\v\f", std::nullopt, true, kBuiltin, nullptr},
    {"\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000\u0085", std::nullopt, true, kBuiltin,
     nullptr},
    {"\xff\xfe", std::nullopt, true, kBuiltin, nullptr},      // not valid UTF-8
    {"\xed\xa0\x80", std::nullopt, true, kBuiltin, nullptr},  // an encoded surrogate
    // Trimming, and the path "/" the serialisation adds.
    {"  http://localhost:3000  ", std::nullopt, true, "http://localhost:3000/", nullptr},
    {"http://localhost:3000\n", std::nullopt, true, "http://localhost:3000/", nullptr},
    {"\u3000https://a.example\u2029", std::nullopt, true, "https://a.example/", nullptr},
    {"HTTP://LOCALHOST:3000", std::nullopt, true, "http://localhost:3000/",
     "http://localhost:3000/*"},
    // This machine.
    {"http://app.localhost:5173", std::nullopt, true, "http://app.localhost:5173/", nullptr},
    {"http://localhost.", std::nullopt, true, nullptr,
     "TARVEX_URL must be https unless it is this machine: http://localhost."},
    {"http://xlocalhost", std::nullopt, true, nullptr,
     "TARVEX_URL must be https unless it is this machine: http://xlocalhost"},
    {"http://127.1:8080", std::nullopt, true, "http://127.0.0.1:8080/", nullptr},
    {"http://0x7f.0.0.1", std::nullopt, true, "http://127.0.0.1/", nullptr},
    {"http://127.0.0.2", std::nullopt, true, nullptr,
     "TARVEX_URL must be https unless it is this machine: http://127.0.0.2"},
    {"http://[::1]:8080", std::nullopt, true, "http://[::1]:8080/", "http://[::1]:8080/*"},
    {"http://[0:0:0:0:0:0:0:1]", std::nullopt, true, "http://[::1]/", "http://[::1]/*"},
    {"http://localhost:80/", std::nullopt, true, "http://localhost/", "http://localhost/*"},
    // The emulator host.
    {"http://10.0.2.2:8000", std::nullopt, true, "http://10.0.2.2:8000/", nullptr},
    {"http://10.0.2.2:8000", std::nullopt, false, nullptr,
     "TARVEX_URL must be https unless it is this machine: http://10.0.2.2:8000"},
    {"http://192.168.1.10", std::nullopt, true, nullptr,
     "TARVEX_URL must be https unless it is this machine: http://192.168.1.10"},
    {"https://192.168.1.10", std::nullopt, false, "https://192.168.1.10/", nullptr},
    {"https://B\u00dccher.Example:8443/x/../y?q#f", std::nullopt, true,
     "https://xn--bcher-kva.example:8443/y?q#f", "https://xn--bcher-kva.example:8443/*"},
    // Other schemes.
    {"localhost:3000", std::nullopt, true, nullptr,
     "TARVEX_URL must be http(s), not localhost: localhost:3000"},
    {"ftp://192.0.2.1", std::nullopt, true, nullptr,
     "TARVEX_URL must be http(s), not ftp: ftp://192.0.2.1"},
    {"file:///tmp", std::nullopt, true, nullptr,
     "TARVEX_URL must be http(s), not file: file:///tmp"},
    {" WSS://h ", std::nullopt, true, nullptr, "TARVEX_URL must be http(s), not wss: WSS://h"},
    // Values that are no URL; the message quotes the trimmed value.
    {" 127.0.0.1:8080 ", std::nullopt, true, nullptr,
     "TARVEX_URL is not a URL: 127.0.0.1:8080 (relative URL without a base)"},
    {"\u200bhttps://a.example", std::nullopt, true, nullptr,
     "TARVEX_URL is not a URL: \u200bhttps://a.example (relative URL without a base)"},
    {"https://", std::nullopt, true, nullptr, "TARVEX_URL is not a URL: https:// (empty host)"},
    {"http://[::1", std::nullopt, true, nullptr,
     "TARVEX_URL is not a URL: http://[::1 (invalid IPv6 address)"},
    {"http://localhost:99999", std::nullopt, true, nullptr,
     "TARVEX_URL is not a URL: http://localhost:99999 (invalid port number)"},
    {"https://1.2.3.256", std::nullopt, true, nullptr,
     "TARVEX_URL is not a URL: https://1.2.3.256 (invalid IPv4 address)"},
    {"https://a b.example", std::nullopt, true, nullptr,
     "TARVEX_URL is not a URL: https://a b.example (invalid domain character)"},
    // An all-ASCII domain is kept whatever its "xn--" labels decode to; one
    // that is not all ASCII is still validated.
    {"https://XN--A.example", std::nullopt, true, "https://xn--a.example/", nullptr,
     "https://xn--a.example/*"},
    {"https://\u00e4.xn--a.example", std::nullopt, true, nullptr,
     "TARVEX_URL is not a URL: https://\u00e4.xn--a.example (invalid international domain name)"},
    // The fallback counts only when the configured value does not.
    {std::nullopt, "https://fallback.example", true, "https://fallback.example/", nullptr},
    {" \t", " https://fallback.example ", true, "https://fallback.example/", nullptr},
    {"https://configured.example", "https://fallback.example", true, "https://configured.example/",
     nullptr},
    {std::nullopt, "   ", true, kBuiltin, nullptr},
    {"", "", true, kBuiltin, nullptr},
    {std::nullopt, " http://bad.example ", true, nullptr,
     "TARVEX_URL must be https unless it is this machine: http://bad.example"},
};

// Each case is traced with its inputs so a failure names it; an ok case needs that href, an http
// or https scheme and a non-empty host, and an err case needs exactly that message.
TEST(ServerResolve, AddressRules) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message()
                     << "configured "
                     << (c.configured ? "\"" + std::string(*c.configured) + "\""
                                      : std::string("<absent>"))
                     << " fallback " << (c.fallback ? std::string(*c.fallback) : "<absent>")
                     << " emulator " << c.allow_emulator_host);
        auto check = [&](const tarvex::server::Result& result) {
            if (c.ok != nullptr) {
                ASSERT_TRUE(result.has_value()) << result.error();
                // The pointer check swaps in the built-in href for cases that fall through, such
                // as blank configured and fallback values.
                EXPECT_EQ(result->href(), c.ok == kBuiltin ? builtin_href() : c.ok);
                EXPECT_TRUE(result->scheme() == "http" || result->scheme() == "https");
                // value_or("") turns a missing host into an empty one so the check fails instead
                // of reading nothing.
                EXPECT_FALSE(result->host().value_or("").empty());
                if (c.pattern != nullptr) {
                    EXPECT_EQ(capability_pattern(*result), c.pattern);
                }
            } else {
                // On an unexpected success the accepted href is printed.
                ASSERT_FALSE(result.has_value()) << result->href();
                EXPECT_EQ(result.error(), c.err);
            }
        };
        check(resolve_with(c.configured, c.fallback, c.allow_emulator_host));
        // Cases that forbid the emulator host skip resolve.
        if (c.allow_emulator_host) check(resolve(c.configured, c.fallback));
    }
}

TEST(ServerResolve, BuiltinAddressIsHttpsSchemeAndHost) {
    auto url = webshell::url::parse(tarvex::server::builtin_address());
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme(), "https");
    EXPECT_EQ(url->path(), "/");
    EXPECT_FALSE(url->query().has_value());
    EXPECT_FALSE(url->has_credentials());
    EXPECT_EQ(capability_pattern(*url), url->origin().serialize() + "/*");
}

// The pattern keeps scheme, host and port only: path, query, fragment and credentials go, the host
// is lowercased, and the port is dropped only when it is the scheme's default, so 443 goes for
// https but stays for http.
TEST(ServerCapabilityPattern, OriginOnly) {
    struct Row {
        const char* address;
        const char* pattern;
    };
    const Row rows[] = {
        {"https://192.0.2.10:8443/app/?x=1", "https://192.0.2.10:8443/*"},
        {"https://192.0.2.10:443/", "https://192.0.2.10/*"},
        {"http://[::1]:8080", "http://[::1]:8080/*"},
        {"https://user:pw@Example.ORG/deep/path#frag", "https://example.org/*"},
        {"http://localhost:443/", "http://localhost:443/*"},
    };
    for (const Row& r : rows) {
        auto url = webshell::url::parse(r.address);
        ASSERT_TRUE(url.has_value()) << r.address;
        EXPECT_EQ(capability_pattern(*url), r.pattern) << r.address;
    }
}

// `current` reads TARVEX_URL at each call.
TEST(ServerCurrent, ReadsTheEnvironment) {
    const std::string builtin = builtin_href();
    // Starting from an unset variable keeps the first check independent of the outer environment.
    ASSERT_EQ(unsetenv("TARVEX_URL"), 0);
    ASSERT_TRUE(tarvex::server::current().has_value());
    EXPECT_EQ(tarvex::server::current()->href(), builtin);

    ASSERT_EQ(setenv("TARVEX_URL", " http://localhost:3000\n", 1), 0);
    ASSERT_TRUE(tarvex::server::current().has_value());
    EXPECT_EQ(tarvex::server::current()->href(), "http://localhost:3000/");

    // The emulator host is accepted over http here, as in the table cases that allow it.
    ASSERT_EQ(setenv("TARVEX_URL", "http://10.0.2.2", 1), 0);
    EXPECT_EQ(tarvex::server::current()->href(), "http://10.0.2.2/");

    // Invalid UTF-8 counts as absent and gives the built-in address, as in the table.
    ASSERT_EQ(setenv("TARVEX_URL", "\xc3\x28", 1), 0);  // not valid UTF-8
    EXPECT_EQ(tarvex::server::current()->href(), builtin);

    ASSERT_EQ(setenv("TARVEX_URL", "  ", 1), 0);
    EXPECT_EQ(tarvex::server::current()->href(), builtin);

    // An error is returned as an error rather than falling back: the message is the https-only
    // prefix followed by the trimmed value.
    ASSERT_EQ(setenv("TARVEX_URL", "http://example.org", 1), 0);
    ASSERT_FALSE(tarvex::server::current().has_value());
    EXPECT_EQ(tarvex::server::current().error(), std::string(kHttpsOnly) + "http://example.org");
    // Cleared so later tests do not see the last value.
    unsetenv("TARVEX_URL");
}

}  // namespace
