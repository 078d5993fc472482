/*
 * Serves the notification module's page commands over a private session-bus connection opened in
 * start. Each handled call moves its resolver into a heap Pending record, which travels with an
 * asynchronous D-Bus call and is reclaimed by that call's reply handler. on_has_owner may hand the
 * same record on to a second call. Permission checks answer yes when org.freedesktop.Notifications
 * has an owner or is among the bus's activatable names. notify sends one Notify call, whose reply
 * resolves the page call with null.
 */
#include "platform/modules/notification/notification.hpp"

#include <gio/gio.h>

#include <memory>
#include <string>

#include "platform/acl/manifest.hpp"
#include "platform/app/app.hpp"
#include "platform/app/invoke.hpp"
#include "platform/modules/notification/manifest.hpp"
#include "platform/webview/gref.hpp"

namespace webshell::modules::notification {

namespace {

using webview::adopt_ref;
using webview::GRef;
using webview::GUniquePtr;
using webview::out;

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kBus = "org.freedesktop.DBus";
constexpr int kCallTimeoutMs = 10000;

// Strips the remote-error prefix from the message in place, so the page sees the peer's own text;
// a null error gives "unknown error".
std::string error_text(const GUniquePtr<GError>& error) {
    if (!error) return "unknown error";
    g_dbus_error_strip_remote_error(error.get());
    return error->message;
}

// A call in flight: the resolver it answers and what it needs afterwards.
struct Pending {
    std::shared_ptr<app::Resolver> resolver;
    // A reference of the record's own, so the connection stays alive while the call and any
    // follow-up call are in flight.
    GRef<GDBusConnection> bus;
    bool request = false;  // answer "granted"/"denied" instead of true/false

    void answer(bool granted) const {
        if (request)
            resolver->resolve_json(granted ? "\"granted\"" : "\"denied\"");
        else
            resolver->resolve_json(granted ? "true" : "false");
    }
};

void on_activatable(GObject* source, GAsyncResult* result, gpointer data) noexcept {
    // Takes back the record handed to the bus as a raw pointer, so every return below frees it.
    std::unique_ptr<Pending> p(static_cast<Pending*>(data));
    GUniquePtr<GError> error;
    GRef<GVariant> reply =
        adopt_ref(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, out(error)));
    // A failed call rejects instead of answering false, so the page can tell an unreachable bus
    // from an absent service.
    if (!reply) return p->resolver->reject("the session bus did not answer: " + error_text(error));
    bool found = false;
    GVariantIter* iter = nullptr;  // through varargs: a raw out-pointer
    // The reply's one array of names is read through an iterator, which names owns from here on.
    g_variant_get(reply.get(), "(as)", &iter);
    GUniquePtr<GVariantIter> names(iter);
    const char* name = nullptr;
    while (g_variant_iter_loop(names.get(), "&s", &name))
        if (g_strcmp0(name, kService) == 0) found = true;
    p->answer(found);
}

void on_has_owner(GObject* source, GAsyncResult* result, gpointer data) noexcept {
    std::unique_ptr<Pending> p(static_cast<Pending*>(data));
    GUniquePtr<GError> error;
    GRef<GVariant> reply =
        adopt_ref(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, out(error)));
    if (!reply) return p->resolver->reject("the session bus did not answer: " + error_text(error));
    gboolean owned = FALSE;
    g_variant_get(reply.get(), "(b)", &owned);
    reply.reset();
    if (owned) return p->answer(true);
    // Not running: the bus may still start it on the first notification.
    GDBusConnection* bus = p->bus.get();
    // The record is released into this second call, whose handler gives the final answer; the
    // connection comes from the record, which still holds its reference.
    g_dbus_connection_call(bus, kBus, "/org/freedesktop/DBus", kBus, "ListActivatableNames",
                           nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                           nullptr, on_activatable, p.release());
}

void on_notified(GObject* source, GAsyncResult* result, gpointer data) noexcept {
    std::unique_ptr<Pending> p(static_cast<Pending*>(data));
    GUniquePtr<GError> error;
    GRef<GVariant> reply =
        adopt_ref(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, out(error)));
    if (!reply)
        return p->resolver->reject("the notification could not be shown: " + error_text(error));
    reply.reset();
    // Notify replies with the new notification's id, which is dropped; the page receives null.
    p->resolver->resolve_json("null");
}

class Notification final : public app::Module {
  public:
    // The manifest is built once per module and handed out by reference from manifest().
    Notification() : manifest_(notification::manifest()) {}

    std::string_view id() const override { return kIdentifier; }
    const acl::Manifest& manifest() const override { return manifest_; }

    // A private connection of the module's own: the process-wide session
    // bus object outlives any application and hides a later change of bus.
    [[nodiscard]] std::expected<void, std::string> start(app::App& app) override {
        // Connects directly to the session bus address; the flags make the connection authenticate
        // as a client and register with the message bus during setup.
        GUniquePtr<GError> error;
        GUniquePtr<char> address(
            g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, out(error)));
        if (!address) return std::unexpected("no session bus is reachable: " + error_text(error));
        bus_ = adopt_ref(g_dbus_connection_new_for_address_sync(
            address.get(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, out(error)));
        address.reset();
        if (!bus_) return std::unexpected("no session bus is reachable: " + error_text(error));
        // The product name is sent as app_name in every Notify call.
        app_name_ = app.config().product_name;
        return {};
    }

    // Returns true once it has taken a command, whose answer arrives later through the resolver;
    // false leaves the command unanswered here.
    bool handle(app::Invoke& call) override {
        const std::string& c = call.command();
        // Both commands run the same check; request_permission only answers "granted" or "denied"
        // instead of a boolean.
        if (c == "is_permission_granted" || c == "request_permission") {
            ask_permission(call, c == "request_permission");
            return true;
        }
        if (c == "notify") {
            notify(call);
            return true;
        }
        return false;
    }

  private:
    // A call's record, handed to the bus with the call and taken back by its
    // reply handler.
    Pending* pending(app::Invoke& call, bool request = false) const {
        // take_resolver moves the answer out of the call, so from here only the record can resolve
        // or reject it; the bus call holds the raw pointer until its handler wraps it.
        return new Pending{std::make_shared<app::Resolver>(call.take_resolver()),
                           webview::add_ref(bus_.get()), request};
    }

    // The desktop asks nobody: permission stands while a notification
    // service is on the bus or can be started by it.
    void ask_permission(app::Invoke& call, bool request) const {
        // NameHasOwner asks whether some connection currently holds the notification service name.
        g_dbus_connection_call(bus_.get(), kBus, "/org/freedesktop/DBus", kBus, "NameHasOwner",
                               g_variant_new("(s)", kService), G_VARIANT_TYPE("(b)"),
                               G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, on_has_owner,
                               pending(call, request));
    }

    void notify(app::Invoke& call) const {
        // title is required and body optional, an absent body being sent as an empty string;
        // argument errors reject at once, before any bus call.
        auto title = call.arg_string("title");
        if (!title) return call.reject(title.error());
        auto body = call.arg_optional_string("body");
        if (!body) return call.reject(body.error());
        const std::string text = body->value_or("");
        // D-Bus strings must be valid UTF-8.
        if (!g_utf8_validate(title->data(), title->size(), nullptr))
            return call.reject(call.invalid_argument("title", "not valid Unicode"));
        if (!g_utf8_validate(text.data(), text.size(), nullptr))
            return call.reject(call.invalid_argument("body", "not valid Unicode"));
        // Notify(app_name, replaces_id, app_icon, summary, body, actions,
        // hints, expire_timeout): a new notification, the service's default
        // timeout.
        GVariant* args = g_variant_new("(susssasa{sv}i)", app_name_.c_str(), 0u, "", title->c_str(),
                                       text.c_str(), nullptr, nullptr, -1);
        // The variant built above is floating, and this call consumes it, so args is not released
        // here.
        g_dbus_connection_call(bus_.get(), kService, kPath, kService, "Notify", args,
                               G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                               nullptr, on_notified, pending(call));
    }

    acl::Manifest manifest_;
    // Set by start; start must have succeeded before handle is called.
    GRef<GDBusConnection> bus_;
    std::string app_name_;
};

}  // namespace

// Returns a module that is not started yet; start must succeed before it can handle commands.
std::unique_ptr<app::Module> init() {
    return std::make_unique<Notification>();
}

}  // namespace webshell::modules::notification
