/*
 * Checks `SemVer::parse` both ways: valid versions must produce the expected fields and write back
 * to the same text through `text()`, and invalid ones must give an error that quotes the input and
 * states a reason.
 */
#include <gtest/gtest.h>

#include "platform/app/context.hpp"

using webshell::app::SemVer;

// Pre-release and build parts split on dots, and hyphens inside an identifier are kept. A leading
// zero is accepted in a build identifier ("001"). Each core number may reach the full 64-bit
// unsigned range.
TEST(SemVer, ParsesAndWritesValidVersions) {
    struct Case {
        const char* text;
        SemVer want;
    } cases[] = {
        {"0.1.0", {0, 1, 0, {}, {}}},
        {"1.2.3-alpha.1", {1, 2, 3, {"alpha", "1"}, {}}},
        {"1.0.0-x-y.0+build.5-a", {1, 0, 0, {"x-y", "0"}, {"build", "5-a"}}},
        {"10.20.30+001", {10, 20, 30, {}, {"001"}}},
        {"18446744073709551615.0.0", {18446744073709551615ull, 0, 0, {}, {}}},
    };
    for (const auto& c : cases) {
        auto v = SemVer::parse(c.text);
        ASSERT_TRUE(v) << c.text << ": " << v.error();
        EXPECT_EQ(*v, c.want) << c.text;
        EXPECT_EQ(v->text(), c.text);
    }
}

// Surrounding space is not trimmed, so " 1.2.3" fails as a non-numeric major. One past the 64-bit
// maximum fails as too large rather than wrapping.
TEST(SemVer, RefusesInvalidVersionsWithReason) {
    struct Case {
        const char* text;
        const char* reason;
    } cases[] = {
        {"", "expected major.minor.patch"},
        {"1.2", "expected major.minor.patch"},
        {"1.2.3.4", "expected major.minor.patch"},
        {"01.2.3", "major version has a leading zero"},
        {"1.x.3", "minor version is not a number"},
        {"1.2.-3", "patch version is not a number"},
        {"1.2.3-", "empty pre-release identifier"},
        {"1.2.3-a..b", "empty pre-release identifier"},
        {"1.2.3-01", "numeric pre-release identifier \"01\" has a leading zero"},
        {"1.2.3+", "empty build identifier"},
        {"1.2.3-a_b", "invalid character in pre-release identifier \"a_b\""},
        {"18446744073709551616.0.0", "major version is too large"},
        {" 1.2.3", "major version is not a number"},
    };
    for (const auto& c : cases) {
        auto v = SemVer::parse(c.text);
        ASSERT_FALSE(v) << c.text;
        EXPECT_EQ(v.error(),
                  std::string("invalid semantic version \"") + c.text + "\": " + c.reason);
    }
}
