// Website data lives in a persistent session under the application's own
// directories and survives a restart.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>

#include "tests/harness/harness.hpp"

using namespace webshell::test;

namespace {

// Discards stderr and gathers all of stdout. A nonzero exit status is appended, so a failed run
// never equals an expected line. Returns "(not started)" if popen fails.
std::string run_app(const char* mode) {
    std::string command = std::string(PERSIST_APP) + " " + mode + " 2>/dev/null";
    FILE* out = ::popen(command.c_str(), "r");
    if (!out) return "(not started)";
    std::string text;
    std::array<char, 512> buf{};
    while (std::fgets(buf.data(), buf.size(), out)) text += buf.data();
    int status = ::pclose(out);
    if (status != 0) text += "(exit status " + std::to_string(status) + ")";
    return text;
}

}  // namespace

TEST(WebsiteData, IndexedDbAndLocalStorageSurviveARestart) {
    TempHome home;
    EXPECT_EQ(run_app("write"), "result: written\n");
    EXPECT_EQ(run_app("read"), "result: kept across runs / stored\n");

    // The data sits under the application's own XDG directories.
    auto data = home.data_home() / "org.example.webshelltest" / "website-data";
    ASSERT_TRUE(std::filesystem::is_directory(data));
    bool any_file = false;
    for (const auto& e : std::filesystem::recursive_directory_iterator(data))
        any_file = any_file || e.is_regular_file();
    EXPECT_TRUE(any_file);
    EXPECT_TRUE(std::filesystem::is_directory(home.cache_home() / "org.example.webshelltest" /
                                              "website-data"));
}

// The write happens in a home that is removed when its block ends. The read in a second home finds
// neither value: the record is undefined and the item null.
TEST(WebsiteData, AnotherHomeStartsEmpty) {
    {
        TempHome home;
        ASSERT_EQ(run_app("write"), "result: written\n");
    }
    TempHome other;
    EXPECT_EQ(run_app("read"), "result: undefined / null\n");
}
