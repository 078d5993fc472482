// The test application of the device-feature modules: a private session bus
// with a notification service that records what it is sent, a page of a
// remote origin on 127.0.0.1 granted the hosted app's grant as the shell
// builds it, and the five modules added in start order.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/app/app.hpp"
#include "platform/app/window.hpp"
#include "tests/harness/harness.hpp"

namespace webshell::test::modules {

// A dbus-daemon of the test's own, with no activatable services; sets
// DBUS_SESSION_BUS_ADDRESS while it lives.
class SessionBus {
  public:
    SessionBus();
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;
    const std::string& address() const { return address_; }

  private:
    int pid_ = -1;
    std::string address_;
    std::filesystem::path dir_;
};

struct Received {
    std::string app_name, title, body;
};

// A notification service on the bus, served from a thread of its own: it
// owns org.freedesktop.Notifications and records every Notify call.
class NotificationService {
  public:
    explicit NotificationService(const std::string& bus_address);
    ~NotificationService();
    NotificationService(const NotificationService&) = delete;
    NotificationService& operator=(const NotificationService&) = delete;
    std::vector<Received> received() const;

    void record(Received r);

  private:
    mutable std::mutex mutex_;
    std::vector<Received> received_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
};

// Outcomes of adding the five modules, in start order.
struct Started {
    std::string id;
    std::expected<void, std::string> outcome;
};
std::vector<Started> add_modules(app::App& a);

// Grants the remote origin of `page_origin` ("http://127.0.0.1:port") the
// shell's own hosted-app capability (window "main").
void grant_hosted(app::App& a, const std::string& page_origin);

// A context whose access control knows the application's and the modules'
// manifests and grants nothing yet.
app::Context module_context();

// The expression calling `cmd` with the JS object literal `args`.
std::string invoke(std::string_view cmd, std::string_view args = "{}");

// The refusal text of the access check for `key`, as the page receives it.
std::string refused(const app::App& a, std::string_view key);

// A JS string literal of `text` (JSON-escaped).
std::string js_string(std::string_view text);

}  // namespace webshell::test::modules
