/*
 * Tests the shell's start-up step: the started helper that logs a plugin that failed to start, the
 * hosted-app capability granted to the server's origin, and install_plugins. install_plugins
 * starts five plugin modules from PluginSlot entries and writes which ones started into the
 * LoadedPluginsLock record in app state. The install test builds each App on a FakeBackend and
 * controls whether that record exists or is poisoned. It then reads back the modules in service,
 * the record's flags, the stderr log and the save_file capability derived from the record.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/commands/commands.hpp"
#include "src/commands/state.hpp"
#include "src/shell/startup.hpp"
#include "tests/app/fake_backend.hpp"

namespace tarvex::shell {
namespace {

TEST(SetupStep, StartedLogsAFailureAndGivesTheFlag) {
    testing::internal::CaptureStderr();
    // A successful start logs nothing and gives true, while a failure writes one TARVEX line
    // naming the plugin and the error and gives false.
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
    EXPECT_TRUE(c.description.empty());
    EXPECT_TRUE(c.webviews.empty());
    EXPECT_FALSE(c.platforms);
    // The whole grant, in its order, pinned on purpose: it is what the
    // server's pages may call.
    EXPECT_EQ(c.permissions, (std::vector<std::string>{
                                 "allow-native-capabilities",
                                 "allow-queue-put",
                                 "allow-queue-list",
                                 "allow-queue-get",
                                 "allow-queue-remove",
                                 "allow-queue-stats",
                                 "allow-queue-location",
                                 "allow-app-lock-status",
                                 "allow-app-lock-authenticate",
                                 "notification:allow-is-permission-granted",
                                 "notification:allow-request-permission",
                                 "notification:allow-notify",
                                 "dialog:allow-save",
                                 "fs:allow-write-file",
                                 "barcode-scanner:allow-check-permissions",
                                 "barcode-scanner:allow-request-permissions",
                                 "barcode-scanner:allow-open-app-settings",
                                 "barcode-scanner:allow-scan",
                                 "barcode-scanner:allow-cancel",
                                 "biometric:allow-status",
                                 "biometric:allow-authenticate",
                             }));
}

// Fake modules for the five slots: module I starts, or fails with "no <id>".
constexpr const char* kIds[5] = {"notification", "dialog", "fs", "barcode-scanner", "biometric"};
// Shared by every fake module of a case and reset before each install; the test expects it to
// reach five, one for each attempted module.
int g_starts = 0;

// Each slot takes a plain function pointer, so the module index is a template argument that picks
// its id from kIds.
template <std::size_t I>
std::unique_ptr<webshell::app::Module> starts() {
    return std::make_unique<webshell::test::FakeModule>(kIds[I], g_starts);
}

template <std::size_t I>
std::unique_ptr<webshell::app::Module> fails() {
    return std::make_unique<webshell::test::FakeModule>(
        kIds[I], g_starts, std::unexpected(std::string("no ") + kIds[I]));
}

TEST(SetupStep, InstallPluginsRecordsWhatStartedWhereItCan) {
    // Present puts an empty record in app state, Missing leaves none so that try_state gives null,
    // and Poisoned poisons the record's lock before the install runs.
    enum class Record { Present, Missing, Poisoned };
    const PluginSlot all_start[5] = {{kIds[0], &starts<0>},
                                     {kIds[1], &starts<1>},
                                     {kIds[2], &starts<2>},
                                     {kIds[3], &starts<3>},
                                     {kIds[4], &starts<4>}};
    const PluginSlot dialog_fails[5] = {{kIds[0], &starts<0>},
                                        {kIds[1], &fails<1>},
                                        {kIds[2], &starts<2>},
                                        {kIds[3], &starts<3>},
                                        {kIds[4], &starts<4>}};
    // Only slots 0 and 4 fail here, so dialog and fs still start and save_file stays true.
    const PluginSlot first_and_last_fail[5] = {{kIds[0], &fails<0>},
                                               {kIds[1], &starts<1>},
                                               {kIds[2], &starts<2>},
                                               {kIds[3], &starts<3>},
                                               {kIds[4], &fails<4>}};
    using Flags = std::vector<bool>;
    const Flags all = {true, true, true, true, true};
    const Flags none = {false, false, false, false, false};
    struct Case {
        const char* name;
        Record record;
        const PluginSlot (&slots)[5];
        Flags started;   // in service afterwards, in start order
        Flags recorded;  // the record's flags afterwards (no record: none)
        bool save_file;  // what native_capabilities then reports
        std::string log;
    } cases[] = {
        {"all start", Record::Present, all_start, all, all, true, ""},
        {"the dialog fails",
         Record::Present,
         dialog_fails,
         {true, false, true, true, true},
         {true, false, true, true, true},
         false,
         "TARVEX: the dialog plugin did not start and is turned off: the module \"dialog\" did "
         "not start: no dialog\n"},
        {"the first and the last fail",
         Record::Present,
         first_and_last_fail,
         {false, true, true, true, false},
         {false, true, true, true, false},
         true,
         "TARVEX: the notification plugin did not start and is turned off: the module "
         "\"notification\" did not start: no notification\n"
         "TARVEX: the biometric plugin did not start and is turned off: the module "
         "\"biometric\" did not start: no biometric\n"},
        {"no record", Record::Missing, all_start, all, none, false, ""},
        {"a poisoned lock", Record::Poisoned, all_start, all, none, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto backend = std::make_shared<webshell::test::FakeBackend>();
        if (c.record != Record::Missing) backend->state.emplace<commands::LoadedPluginsLock>();
        webshell::app::App app(backend);
        commands::LoadedPluginsLock* lock = app.try_state<commands::LoadedPluginsLock>();
        if (c.record == Record::Poisoned) {
            // Throwing while the guard is held poisons the lock, as the assertion below checks,
            // and the exception is caught so the case can go on.
            try {
                auto held = lock->lock();
                throw std::runtime_error("a fault while the record is held");
            } catch (const std::runtime_error&) {
            }
            ASSERT_TRUE(lock->is_poisoned());
        }

        g_starts = 0;
        testing::internal::CaptureStderr();
        // The expected flags show that a failed module does not stop the later slots, and that a
        // missing or poisoned record gets no flags even though every module still starts.
        install_plugins(app, c.slots);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log);
        EXPECT_EQ(g_starts, 5);  // every module is attempted
        Flags started;
        for (const char* id : kIds) started.push_back(app.module(id) != nullptr);
        EXPECT_EQ(started, c.started);

        // Without a record, the flags read as all false.
        Flags recorded = none;
        if (lock != nullptr) {
            // The record is copied under its lock; in the poisoned case the expected flags are all
            // false, since install_plugins wrote nothing there.
            const commands::LoadedPlugins got = *lock->lock();
            recorded = {got.notification, got.dialog, got.fs, got.barcode_scanner, got.biometric};
        }
        EXPECT_EQ(recorded, c.recorded);
        // native_capabilities takes the lock pointer, null included, and reports save_file false
        // when the record is missing or poisoned.
        EXPECT_EQ(commands::native_capabilities(lock).save_file, c.save_file);
    }
}

}  // namespace
}  // namespace tarvex::shell
