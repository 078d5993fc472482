#include "platform/url/url.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

using webshell::url::HostKind;
using webshell::url::Origin;
using webshell::url::parse;
using webshell::url::ParseError;

// Failures carry the fixed descriptions; every kind of failure is reachable.
TEST(UrlParse, FailureDescriptions) {
    struct Case {
        const char* input;
        ParseError::Kind kind;
        const char* description;
    };
    const Case cases[] = {
        {"127.0.0.1:8080", ParseError::Kind::MissingSchemeNonRelativeUrl,
         "relative URL without a base"},
        {"", ParseError::Kind::MissingSchemeNonRelativeUrl, "relative URL without a base"},
        {"https://", ParseError::Kind::HostMissing, "empty host"},
        {"http://user@/", ParseError::Kind::HostMissing, "empty host"},
        {"sc://:80/", ParseError::Kind::HostMissing, "empty host"},
        {"http://a:65536/", ParseError::Kind::PortOutOfRange, "invalid port number"},
        {"http://a:8o/", ParseError::Kind::PortInvalid, "invalid port number"},
        {"http://1.2.3.4.5/", ParseError::Kind::Ipv4TooManyParts, "invalid IPv4 address"},
        {"http://a.b.c.d.1/", ParseError::Kind::Ipv4TooManyParts, "invalid IPv4 address"},
        {"http://a.09/", ParseError::Kind::Ipv4NonNumericPart, "invalid IPv4 address"},
        {"http://256.1.1.1/", ParseError::Kind::Ipv4OutOfRangePart, "invalid IPv4 address"},
        {"http://0x100000000/", ParseError::Kind::Ipv4OutOfRangePart, "invalid IPv4 address"},
        {"http://[::1", ParseError::Kind::Ipv6Unclosed, "invalid IPv6 address"},
        {"http://[1:2:3:4:5:6:7:8:9]/", ParseError::Kind::Ipv6Invalid, "invalid IPv6 address"},
        {"http://[::1.2.3.04]/", ParseError::Kind::Ipv6Invalid, "invalid IPv6 address"},
        {"sc://a b/", ParseError::Kind::HostInvalidCodePoint, "invalid domain character"},
        {"http://a b/", ParseError::Kind::DomainInvalidCodePoint, "invalid domain character"},
        {"http://a%25b/", ParseError::Kind::DomainInvalidCodePoint, "invalid domain character"},
        // A domain that is not all ASCII is validated whole, its "xn--" labels too.
        {"http://\xC3\xA4.xn--a/", ParseError::Kind::DomainToAscii,
         "invalid international domain name"},
        {"http://xn--a.\xC3\xA4/", ParseError::Kind::DomainToAscii,
         "invalid international domain name"},
        {"http://\xC3\xA4.xn--/", ParseError::Kind::DomainToAscii,
         "invalid international domain name"},
        {"http://\xC2\xAD/", ParseError::Kind::DomainToAscii, "invalid international domain name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        auto url = parse(c.input);
        ASSERT_FALSE(url.has_value()) << url->href();
        EXPECT_EQ(url.error().kind, c.kind);
        EXPECT_EQ(url.error().description(), c.description);
    }
}

TEST(UrlParse, Components) {
    auto url = parse("HTTPS://us%65r:pa:ss@EXAMPLE.com:8443/a/./b/../c?q=1 2#f`");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme(), "https");
    EXPECT_EQ(url->username(), "us%65r");
    EXPECT_EQ(url->password(), "pa%3Ass");
    EXPECT_EQ(url->host(), "example.com");
    EXPECT_EQ(url->host_kind(), HostKind::Domain);
    EXPECT_EQ(url->port(), 8443);
    EXPECT_EQ(url->path(), "/a/c");
    EXPECT_EQ(url->query(), "q=1%202");
    EXPECT_EQ(url->fragment(), "f%60");
    EXPECT_EQ(url->href(), "https://us%65r:pa%3Ass@example.com:8443/a/c?q=1%202#f%60");
    EXPECT_EQ(url->href(true), "https://us%65r:pa%3Ass@example.com:8443/a/c?q=1%202");

    auto opaque = parse("mailto:Someone@Example.com?subject=x");
    ASSERT_TRUE(opaque.has_value());
    EXPECT_FALSE(opaque->host().has_value());
    EXPECT_TRUE(opaque->has_opaque_path());
    EXPECT_EQ(opaque->path(), "Someone@Example.com");
    EXPECT_EQ(opaque->query(), "subject=x");
    EXPECT_FALSE(opaque->fragment().has_value());
}

TEST(UrlParse, RelativeToBase) {
    auto base = parse("http://example.com/dir/page?q#f");
    ASSERT_TRUE(base.has_value());
    struct Case {
        const char* input;
        const char* href;
    };
    const Case cases[] = {
        {"", "http://example.com/dir/page?q"},
        {"#g", "http://example.com/dir/page?q#g"},
        {"?r", "http://example.com/dir/page?r"},
        {"other", "http://example.com/dir/other"},
        {"../../../x", "http://example.com/x"},
        {"/abs", "http://example.com/abs"},
        {"//host2/p", "http://host2/p"},
        {"\\\\host3\\p", "http://host3/p"},
        {"http:rel", "http://example.com/dir/rel"},
        {"https:rel", "https://rel/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        auto url = parse(c.input, &*base);
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->href(), c.href);
    }
    auto opaque_base = parse("mailto:x");
    ASSERT_TRUE(opaque_base.has_value());
    EXPECT_FALSE(parse("y", &*opaque_base).has_value());
    EXPECT_EQ(parse("#y", &*opaque_base)->href(), "mailto:x#y");
}

// Paths: U+005E (^) is percent-encoded in a path of segments, not in an opaque
// path, query or fragment; in an opaque path a space right before "?" or "#"
// is written "%20", so the path never ends in a space.
TEST(UrlParse, PathEncoding) {
    struct Case {
        const char* input;
        const char* base;
        const char* path;
        const char* href;
    };
    const Case cases[] = {
        {"http://a/^", nullptr, "/%5E", "http://a/%5E"},
        {"http://a/x^y/^?^#^", nullptr, "/x%5Ey/%5E", "http://a/x%5Ey/%5E?^#^"},
        {"sc://h/^", nullptr, "/%5E", "sc://h/%5E"},
        {"file:///^", nullptr, "/%5E", "file:///%5E"},
        {"x^", "http://a/d/", "/d/x%5E", "http://a/d/x%5E"},
        {"sc:^", nullptr, "^", "sc:^"},
        {"non-special:opaque  ?hi", nullptr, "opaque %20", "non-special:opaque %20?hi"},
        {"non-special:opaque  #hi", nullptr, "opaque %20", "non-special:opaque %20#hi"},
        {"sc:a \t?q", nullptr, "a%20", "sc:a%20?q"},
        {"sc:a b?q", nullptr, "a b", "sc:a b?q"},
        {"sc:a  ", nullptr, "a", "sc:a"},
        {"#g", "sc:a ?q", "a%20", "sc:a%20?q#g"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        std::optional<webshell::url::Url> base;
        if (c.base != nullptr) base = parse(c.base).value();
        auto url = parse(c.input, base ? &*base : nullptr);
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->path(), c.path);
        EXPECT_EQ(url->href(), c.href);
        // The serialisation reads back as itself.
        EXPECT_EQ(parse(url->href())->href(), c.href);
    }
}

// An all-ASCII domain is kept as it is, lowercased, whatever its "xn--"
// labels decode to; a domain that is not all ASCII is validated by ToASCII
// (the failing rows are in FailureDescriptions). The forbidden code points and
// the IPv4 rule still apply after it.
TEST(UrlParse, AsciiDomainsWithAceLabels) {
    struct Case {
        const char* input;
        const char* host;
        HostKind kind;
    };
    const Case cases[] = {
        {"http://a.b.c.xn--pokxncvks", "a.b.c.xn--pokxncvks", HostKind::Domain},
        {"https://xn--/", "xn--", HostKind::Domain},
        {"http://A.B.C.XN--POKXNCVKS/", "a.b.c.xn--pokxncvks", HostKind::Domain},
        {"http://10.0.0.xn--pokxncvks", "10.0.0.xn--pokxncvks", HostKind::Domain},
        {"http://xn--ab--cd/", "xn--ab--cd", HostKind::Domain},      // Punycode does not decode
        {"http://xn--abc-/", "xn--abc-", HostKind::Domain},          // decodes to ASCII
        {"http://XN--ZCA.xn--/", "xn--zca.xn--", HostKind::Domain},  // a valid label beside
        {"http://XN--ZCA.de/", "xn--zca.de", HostKind::Domain},
        {"http://xn--%70okxncvks/", "xn--pokxncvks", HostKind::Domain},
        // Labels that ToASCII refuses once decoded ("xn--a" is U+0080), and a
        // bidi domain whose other label ends in "-".
        {"https://xn--a/", "xn--a", HostKind::Domain},
        {"https://xn--a.example", "xn--a.example", HostKind::Domain},
        {"http://xn--a.xn--zca/", "xn--a.xn--zca", HostKind::Domain},
        {"http://xn--1ug.example/", "xn--1ug.example", HostKind::Domain},
        {"http://xn--a-yoc/", "xn--a-yoc", HostKind::Domain},
        {"http://XN--ZN7C.com/", "xn--zn7c.com", HostKind::Domain},
        {"http://xn--board-ngr.palungjit.org/", "xn--board-ngr.palungjit.org", HostKind::Domain},
        {"http://xn--4dbc.xn--/", "xn--4dbc.xn--", HostKind::Domain},
        {"http://xn--4dbc.xn--pokxncvks/", "xn--4dbc.xn--pokxncvks", HostKind::Domain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        auto url = parse(c.input);
        ASSERT_TRUE(url.has_value()) << url.error().description();
        EXPECT_EQ(url->host(), c.host);
        EXPECT_EQ(url->host_kind(), c.kind);
    }
    EXPECT_EQ(parse("http://xn--a%25b/").error().kind, ParseError::Kind::DomainInvalidCodePoint);
    EXPECT_EQ(parse("http://xn--a.1/").error().kind, ParseError::Kind::Ipv4NonNumericPart);
}

// Ill-formed UTF-8 reads as U+FFFD, one per maximal ill-formed subsequence
// (as a browser's UTF-8 decoder turns bytes into the text it then parses).
TEST(UrlParse, IllFormedUtf8) {
    struct Case {
        const char* input;
        const char* href;
    };
    const Case cases[] = {
        {"http://a/\xff", "http://a/%EF%BF%BD"},
        {"http://a/\xe2\x82x", "http://a/%EF%BF%BDx"},                      // truncated sequence
        {"http://a/\xf0\x9f\x98", "http://a/%EF%BF%BD"},                    // truncated at the end
        {"http://a/\xed\xa0\x80", "http://a/%EF%BF%BD%EF%BF%BD%EF%BF%BD"},  // a surrogate
        {"http://a/\xc0\xaf", "http://a/%EF%BF%BD%EF%BF%BD"},               // overlong
        {"http://a/?\x80\xc3\xa9#\xf5", "http://a/?%EF%BF%BD%C3%A9#%EF%BF%BD"},
        {"sc:\xfe", "sc:%EF%BF%BD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        auto url = parse(c.input);
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->href(), c.href);
    }
    // In a host, U+FFFD is not allowed by UTS #46.
    auto host = parse("http://a\xff/");
    ASSERT_FALSE(host.has_value());
    EXPECT_EQ(host.error().description(), "invalid international domain name");
}

TEST(UrlOrigin, TupleOpaqueAndBlob) {
    auto a = parse("https://Example.com:443/x")->origin();
    auto b = parse("https://example.com/y?z")->origin();
    EXPECT_FALSE(a.is_opaque());
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.serialize(), "https://example.com");
    EXPECT_NE(a, parse("http://example.com/")->origin());
    EXPECT_NE(a, parse("https://example.com:8443/")->origin());
    EXPECT_EQ(parse("http://[::1]:8080/")->origin().serialize(), "http://[::1]:8080");

    EXPECT_EQ(parse("blob:https://example.com/uuid")->origin(), a);
    EXPECT_TRUE(parse("blob:ftp://example.com/")->origin().is_opaque());
    EXPECT_TRUE(parse("blob:not a url")->origin().is_opaque());

    // Opaque origins equal only themselves.
    auto data = parse("data:text/plain,x")->origin();
    EXPECT_TRUE(data.is_opaque());
    EXPECT_EQ(data.serialize(), "null");
    EXPECT_EQ(data, data);
    Origin copy = data;
    EXPECT_EQ(copy, data);
    EXPECT_NE(data, parse("data:text/plain,x")->origin());
    EXPECT_NE(parse("file:///a")->origin(), parse("file:///a")->origin());
    EXPECT_NE(data, a);
    EXPECT_EQ(Origin::tuple("http", "a", 80), Origin::tuple("http", "a", std::nullopt));
}

}  // namespace
