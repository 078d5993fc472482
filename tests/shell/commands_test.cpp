/*
 * Checks two command helpers: how NativeCapabilities turns the five loaded-plugin flags into
 * capability fields and JSON, and how report_probe prints a probe result and picks its exit
 * status. report_probe runs in a forked child so that its exit status can be read without ending
 * the test process.
 */
#include "src/commands/commands.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarvex {
namespace {

TEST(NativeCapabilities, FlagsAndJson) {
    shell::LoadedPlugins all{true, true, true, true, true};
    auto caps = NativeCapabilities::with(all);
    EXPECT_TRUE(caps.notifications && caps.save_file && caps.barcode_scanner && caps.biometric);

    // save_file needs both the third flag and the second, so clearing either one turns it off.
    shell::LoadedPlugins no_fs{true, true, false, true, true};
    EXPECT_FALSE(NativeCapabilities::with(no_fs).save_file);
    shell::LoadedPlugins no_dialog{true, false, true, true, true};
    EXPECT_FALSE(NativeCapabilities::with(no_dialog).save_file);

    // With no plugin loaded, the queue fields stay true, and only the platform name and app_lock
    // differ between the phone and desktop builds.
    auto none = NativeCapabilities::with({});
#if defined(TARVEX_VARIANT_PHONE)
    EXPECT_EQ(none.json(),
              R"({"platform":"ios","durable_queue":true,"queue_get":true,"queue_stats":true,)"
              R"("file_picker":false,"notifications":false,"save_file":false,)"
              R"("barcode_scanner":false,"biometric":false,"app_lock":false})");
#else
    EXPECT_EQ(none.json(),
              R"({"platform":"linux","durable_queue":true,"queue_get":true,"queue_stats":true,)"
              R"("file_picker":false,"notifications":false,"save_file":false,)"
              R"("barcode_scanner":false,"biometric":false,"app_lock":true})");
#endif
}

// Runs report_probe in a child; gives its exit status and what it printed.
std::pair<int, std::string> probe_in_child(const std::string& result) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        commands::report_probe(result);
    }
    // The parent drops its own write end so that read sees end of file once the child, which holds
    // the only other copy, has exited.
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    return {WEXITSTATUS(status), out};
}

// In these cases, status 0 needs the key right before VIABLE, with no space or one space after the
// colon, found anywhere in the text, so nested and non-JSON text both pass. A space before the
// colon, another verdict or an empty string gives 1. Either way the result is echoed with one
// newline.
TEST(ReportProbe, VerdictAndOutput) {
    struct Case {
        std::string result;
        int status;
    } cases[] = {
        {R"({"__verdict":"VIABLE"})", 0},
        {R"({"__verdict": "VIABLE"})", 0},
        {R"({"__verdict" : "VIABLE"})", 1},
        {R"({"__verdict":"NOT VIABLE"})", 1},
        {R"({"a":{"__verdict":"VIABLE"}})", 0},
        {"{\n  \"__verdict\": \"VIABLE\"\n}", 0},
        {"not json \"__verdict\":\"VIABLE\" at all", 0},
        {"", 1},
    };
    for (const auto& c : cases) {
        auto [status, out] = probe_in_child(c.result);
        EXPECT_EQ(status, c.status) << c.result;
        EXPECT_EQ(out, c.result + "\n");
    }
}

}  // namespace
}  // namespace tarvex
