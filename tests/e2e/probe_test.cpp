// The capability probe page in a window labelled "probe", in a program of
// its own (it ends through report_probe), with the loopback harness on
// 127.0.0.1:8899 receiving the page's start beacon.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <thread>

#include "tests/e2e/shell_process.hpp"
#include "tests/harness/harness.hpp"

using namespace webshell::test;
using namespace tarvex::e2e;

namespace {

TEST(Probe, ProbeWindowReportsViableAndExitsWithZero) {
    TempHome home;
    HttpServer harness(8899);
    harness.route("/beacon", {200, "text/plain", "ok", {{"Access-Control-Allow-Origin", "*"}}});
    harness.route("/report", {200, "text/plain", "ok", {{"Access-Control-Allow-Origin", "*"}}});
    ShellProcess probe(home.path(), {}, PROBE_HARNESS_PATH);
    auto status = probe.wait(120s);
    ASSERT_TRUE(status) << "the probe did not end";
    const std::string out = probe.out();
    ASSERT_TRUE(WIFEXITED(*status)) << probe.err();
    EXPECT_EQ(WEXITSTATUS(*status), 0) << out << probe.err();
    // One line: the compact result with the verdict.
    EXPECT_NE(out.find(R"("__verdict":"VIABLE")"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("__required_missing":[])"), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("}\n")) << out;
    EXPECT_NE(out.find(R"("native.bindings_present":true)"), std::string::npos) << out;
    bool beacon = false, report = false;
    for (const auto& r : harness.requests()) {
        beacon |= r.method == "POST" && r.target == "/beacon" && r.body == "started";
        report |= r.target == "/report";
    }
    EXPECT_TRUE(beacon);
    EXPECT_FALSE(report) << "report_probe should have carried the result";
}

}  // namespace
