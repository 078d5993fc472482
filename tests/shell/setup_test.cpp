#include <gtest/gtest.h>

#include "src/shell/startup.hpp"

namespace tarvex::shell {
namespace {

TEST(SetupStep, StartedLogsAFailureAndGivesTheFlag) {
    testing::internal::CaptureStderr();
    EXPECT_TRUE(started("notification", {}));
    EXPECT_FALSE(started("dialog", std::unexpected(std::string("no display"))));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "TARVEX: the dialog plugin did not start and is turned off: no display\n");
}

TEST(SetupStep, HostedCapabilityForTheServersOrigin) {
    auto server = webshell::url::parse("https://192.0.2.10:8443/app/?x#y");
    ASSERT_TRUE(server);
    const auto builder = hosted_capability(*server);
    const auto& c = builder.capability();
    EXPECT_EQ(c.identifier, "hosted-app");
    EXPECT_TRUE(c.own_pages);
    ASSERT_EQ(c.remote_urls.size(), 1u);
    EXPECT_EQ(c.remote_urls[0], "https://192.0.2.10:8443/*");
    ASSERT_EQ(c.windows.size(), 1u);
    EXPECT_EQ(c.windows[0], "main");
    ASSERT_EQ(c.permissions.size(), 21u);
    EXPECT_EQ(c.permissions.front(), "allow-queue-put");
    EXPECT_EQ(c.permissions[8], "allow-app-lock-authenticate");
    EXPECT_EQ(c.permissions[13], "fs:allow-write-file");
    EXPECT_EQ(c.permissions.back(), "biometric:allow-authenticate");
}

}  // namespace
}  // namespace tarvex::shell
