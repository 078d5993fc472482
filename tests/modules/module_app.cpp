/*
 * Provides the helpers the module tests share. SessionBus writes a bus config into a fresh temp
 * folder, starts dbus-daemon on it, reads the address the daemon prints and exports it as
 * DBUS_SESSION_BUS_ADDRESS until it is destroyed. NotificationService connects to a bus address,
 * serves org.freedesktop.Notifications on its own GLib main loop thread and records each Notify
 * under a mutex, so it needs the bus running first. The application helpers add the five modules,
 * grant a hosted capability, build a context whose authority knows the module and app manifests,
 * and build bridge call and refusal strings for tests to compare.
 */
#include "tests/modules/module_app.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include "platform/acl/authority.hpp"
#include "platform/acl/capability.hpp"
#include "platform/app/bridge_names.hpp"
#include "platform/json/writer.hpp"
#include "platform/modules/barcode_scanner/barcode_scanner.hpp"
#include "platform/modules/biometric/biometric.hpp"
#include "platform/modules/dialog/dialog.hpp"
#include "platform/modules/fs/fs.hpp"
#include "platform/modules/manifests.hpp"
#include "platform/modules/notification/notification.hpp"
#include "platform/url/url.hpp"
#include "src/shell/grants.hpp"
#include "src/shell/hosted.hpp"
#include "tests/webview/test_app.hpp"

extern char** environ;

namespace webshell::test::modules {

// ---- session bus ----------------------------------------------------------------

namespace {

// The session bus listens in a folder given by @DIR@, which the constructor replaces, and its
// default policy lets any client send, eavesdrop and own any name.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=@DIR@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

}  // namespace

SessionBus::SessionBus() {
    std::string t = (std::filesystem::temp_directory_path() / "bus-XXXXXX").string();
    dir_ = ::mkdtemp(t.data());
    std::string config = kBusConfig;
    // 5 is the length of "@DIR@"; the placeholder appears once, so find locates it.
    config.replace(config.find("@DIR@"), 5, dir_.string());
    const std::filesystem::path config_file = dir_ / "bus.conf";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the daemon reads it.
    std::ofstream(config_file) << config;

    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The daemon's stdout becomes the pipe's write end and the child drops the read end, so only
    // the parent reads the printed address.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string config_arg = "--config-file=" + config_file.string();
    const char* argv[] = {"dbus-daemon", config_arg.c_str(), "--nofork", "--print-address",
                          nullptr};
    pid_t pid;
    const int spawned =
        posix_spawnp(&pid, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        throw std::runtime_error("dbus-daemon could not be started");
    }
    pid_ = pid;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(out[0]);
    if (address_.empty()) throw std::runtime_error("dbus-daemon printed no address");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

// Unsets the address, stops the daemon with SIGTERM and reaps it, then removes the folder, with
// the error_code swallowing any failure.
SessionBus::~SessionBus() {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

// ---- notification service ---------------------------------------------------------

namespace {

// Describes the interface to the bus: Notify takes eight arguments and returns an id,
// GetCapabilities and GetServerInformation return fixed data, and CloseNotification takes an id.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

// Answers calls on the service thread, with data being the NotificationService registered as the
// object's user data.
void on_method(GDBusConnection*, const char*, const char*, const char*, const char* method,
               GVariant* params, GDBusMethodInvocation* invocation, gpointer data) noexcept {
    auto* service = static_cast<NotificationService*>(data);
    if (g_strcmp0(method, "Notify") == 0) {
        const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        guint32 replaces = 0;
        // "&s" borrows strings inside params, valid while params lives; the nullptr targets skip
        // the actions, hints and timeout.
        g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                      nullptr, nullptr, nullptr);
        service->record({app, summary, body});
        // The returned id is the count of notifications recorded so far, so the first Notify
        // returns 1.
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(u)", guint32(service->received().size())));
    } else if (g_strcmp0(method, "GetCapabilities") == 0) {
        const char* caps[] = {"body", nullptr};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (g_strcmp0(method, "GetServerInformation") == 0) {
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(ssss)", "test-notifications", "test", "1", "1.2"));
    } else {
        // Any other method, such as CloseNotification, gets an empty reply.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
}

}  // namespace

// Blocks until the service thread has connected, registered the object and asked for the name,
// then reports any error as a test failure rather than throwing.
NotificationService::NotificationService(const std::string& bus_address) {
    std::promise<std::string> ready;
    auto started = ready.get_future();
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    // ready is taken by reference; the constructor waits in started.get() until set_value, and the
    // thread does not touch it afterwards.
    thread_ = std::thread([this, bus_address, &ready] {
        // Making context_ the thread default ties the connection's dispatch, and so on_method, to
        // this loop.
        g_main_context_push_thread_default(context_);
        GError* error = nullptr;
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            bus_address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        GDBusNodeInfo* node = bus ? g_dbus_node_info_new_for_xml(kIntrospection, &error) : nullptr;
        static const GDBusInterfaceVTable kVtable = {on_method, nullptr, nullptr, {}};
        if (node)
            g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications",
                                              node->interfaces[0], &kVtable, this, nullptr, &error);
        // The name is requested only if every earlier step succeeded, with a 5000 ms timeout and a
        // reply checked as "(u)".
        GVariant* owned =
            error ? nullptr
                  : g_dbus_connection_call_sync(
                        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                        "org.freedesktop.DBus", "RequestName",
                        g_variant_new("(su)", "org.freedesktop.Notifications", 4u /* no queue */),
                        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (owned) g_variant_unref(owned);
        // The message is copied into the promise's string before the error is freed on the next
        // line.
        ready.set_value(error ? error->message : "");
        if (error) g_error_free(error);
        // The loop runs even after a failure, so the destructor's quit and join still finish.
        g_main_loop_run(loop_);
        if (node) g_dbus_node_info_unref(node);
        if (bus) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_main_context_pop_thread_default(context_);
    });
    const std::string failed = started.get();
    if (!failed.empty()) ADD_FAILURE() << "notification service: " << failed;
}

// g_main_context_invoke queues the quit on the service's context, where the loop thread runs it;
// the loop and context are freed only after join.
NotificationService::~NotificationService() {
    g_main_context_invoke(
        context_,
        [](gpointer loop) noexcept -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

// record runs on the service thread and received on the test thread, hence the mutex; received
// returns a copy.
void NotificationService::record(Received r) {
    std::lock_guard lock(mutex_);
    received_.push_back(std::move(r));
}

std::vector<Received> NotificationService::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

// ---- application ------------------------------------------------------------------

std::vector<Started> add_modules(app::App& a) {
    // Builds each module from its init and adds it to the app in this order, pairing its id with
    // what add_module returns.
    std::vector<Started> out;
    using Init = std::unique_ptr<app::Module> (*)();
    const std::pair<const char*, Init> inits[] = {
        {"notification", &webshell::modules::notification::init},
        {"dialog", &webshell::modules::dialog::init},
        {"fs", &webshell::modules::fs::init},
        {"barcode-scanner", &webshell::modules::barcode_scanner::init},
        {"biometric", &webshell::modules::biometric::init},
    };
    for (auto [id, init] : inits) out.push_back({id, a.add_module(init())});
    return out;
}

void grant_hosted(app::App& a, const std::string& page_origin) {
    // The origin gets a trailing "/" so it parses as a URL; the ASSERTs fail the test and return
    // from this function.
    auto server = url::parse(page_origin + "/");
    ASSERT_TRUE(server) << page_origin;
    auto added = a.add_capability(tarvex::shell::hosted_capability(*server));
    ASSERT_TRUE(added) << added.error();
}

app::Context module_context() {
    MapAssets assets;
    assets.page("/index.html", "<!doctype html><body>own page</body>");
    // The context serves one page, "/index.html".
    app::Context ctx = test_context(std::move(assets));
    acl::Manifests manifests = webshell::modules::module_manifests();
    // The app manifest is stored under kAppManifest beside the module manifests; the grants are
    // empty apart from has_app_manifest.
    manifests.emplace(std::string(acl::kAppManifest), tarvex::shell::app_manifest());
    acl::ResolvedGrants grants;
    grants.has_app_manifest = true;
    ctx.acl = std::make_shared<acl::Authority>(std::move(manifests), std::move(grants));
    return ctx;
}

// Builds JS text such as global + ".invoke('cmd', {})"; cmd goes between single quotes unescaped,
// and args is pasted in as a raw expression.
std::string invoke(std::string_view cmd, std::string_view args) {
    return std::string(app::kBridgeGlobal) + ".invoke('" + std::string(cmd) + "', " +
           std::string(args) + ")";
}

// The expected result of a refused call is "err:" followed by the authority's refusal text for
// key.
std::string refused(const app::App& a, std::string_view key) {
    return "err:" + a.context().acl->refusal_text(key);
}

std::string js_string(std::string_view text) {
    std::string out;
    // Uses the JSON writer's escaping, appended to an empty string.
    json::escape_string(out, text);
    return out;
}

}  // namespace webshell::test::modules
