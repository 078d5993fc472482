// The phone variant, built into this executable whatever the build's variant.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "src/app_lock/app_lock.hpp"

namespace tarvex::app_lock {
namespace {

using namespace std::chrono_literals;

// Checks that the phone build answers app_lock_status and app_lock_authenticate through callbacks
// with a refusal that points to the biometric plugin. Answers may come from another thread, so
// each test collects them under a mutex and waits on a condition variable for at most 20 seconds.
static_assert(kBuildVariant == Variant::Phone);

// The same text serves as the status reason and as every authentication error.
constexpr const char* kUseBiometric = "On a phone the lock uses the biometric plugin.";

TEST(PhoneVariant, StatusPointsToTheBiometricModule) {
    std::mutex m;
    std::condition_variable cv;
    std::vector<AppLockStatus> got;
    webshell::rt::Runtime runtime;
    app_lock_status(runtime, [&](AppLockStatus s) {
        std::lock_guard lock(m);
        got.push_back(std::move(s));
        cv.notify_all();
    });
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return !got.empty(); }));
    EXPECT_EQ(
        got[0].to_json(),
        R"({"available":false,"method":"none","reason":"On a phone the lock uses the biometric plugin."})");
}

TEST(PhoneVariant, AuthenticateFailsForEveryReasonManyAtOnce) {
    // The reasons cover empty, blank, ordinary and 5000-character inputs; with 25 rounds that
    // makes 100 calls, all expected to fail the same way.
    const std::string reasons[] = {"", "   ", "Confirm the delivery", std::string(5000, 'x')};
    constexpr int kRounds = 25;
    std::mutex m;
    std::condition_variable cv;
    std::vector<Verdict> got;
    {
        // The runtime lives only inside this block, so the exact count below is taken after it has
        // been destroyed rather than while answers could still arrive.
        webshell::rt::Runtime runtime;
        for (int i = 0; i < kRounds; ++i) {
            for (const auto& reason : reasons) {
                app_lock_authenticate(runtime, parent_of(webshell::app::NativeWindowRef{}), reason,
                                      [&](Verdict v) {
                                          std::lock_guard lock(m);
                                          got.push_back(std::move(v));
                                          cv.notify_all();
                                      });
            }
        }
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return got.size() >= kRounds * 4; }));
    }
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kRounds * 4));  // once each
    for (auto& v : got) {
        ASSERT_FALSE(v.has_value());
        EXPECT_EQ(v.error(), kUseBiometric);
    }
}

}  // namespace
}  // namespace tarvex::app_lock
