#include "platform/modules/notification/notification.hpp"

#include <gio/gio.h>

#include <string>

#include "platform/acl/manifest.hpp"
#include "platform/app/app.hpp"
#include "platform/modules/notification/manifest.hpp"

namespace webshell::modules::notification {

namespace {

std::string error_text(GError* error) {
    if (!error) return "unknown error";
    std::string text = error->message;
    g_error_free(error);
    return text;
}

class Notification final : public app::Module {
  public:
    Notification() : manifest_(notification::manifest()) {}
    ~Notification() override {
        if (bus_) g_object_unref(bus_);
    }
    std::string_view id() const override { return kIdentifier; }
    const acl::Manifest& manifest() const override { return manifest_; }
    std::expected<void, std::string> start(app::App&) override {
        GError* error = nullptr;
        char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!address) return std::unexpected("no session bus is reachable: " + error_text(error));
        bus_ = g_dbus_connection_new_for_address_sync(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
        if (!bus_) return std::unexpected("no session bus is reachable: " + error_text(error));
        return {};
    }
    // The commands arrive with the command bridge.
    bool handle(app::Invoke&) override { return false; }

  private:
    acl::Manifest manifest_;
    GDBusConnection* bus_ = nullptr;
};

}  // namespace

std::unique_ptr<app::Module> init() {
    return std::make_unique<Notification>();
}

}  // namespace webshell::modules::notification
