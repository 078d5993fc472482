#include "platform/webview/single_instance.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <unistd.h>

namespace webshell::webview {

namespace {

constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.socket";

gboolean on_incoming(GSocketService*, GSocketConnection*, GObject*, gpointer data) noexcept {
    auto* present = static_cast<std::function<void()>*>(data);
    try {
        if (*present) (*present)();
    } catch (...) {
        // Presenting is a courtesy to the later start; the instance runs on.
    }
    return TRUE;
}

}  // namespace

std::expected<std::unique_ptr<InstanceLock>, std::string> InstanceLock::acquire(
    const std::filesystem::path& data_dir, std::function<void()> present) {
    const std::filesystem::path lock_path = data_dir / kLockName;
    auto file = rt::open_file(lock_path.native(), O_RDWR | O_CREAT, 0600);
    if (!file)
        return std::unexpected("unable to open the instance lock " + lock_path.string() + ": " +
                               file.error().text());
    auto locked = rt::try_lock_exclusive(*file);
    if (!locked)
        return std::unexpected("unable to take the instance lock " + lock_path.string() + ": " +
                               locked.error().text());
    if (!*locked) return std::unique_ptr<InstanceLock>();

    std::unique_ptr<InstanceLock> lock(new InstanceLock());
    lock->file_ = std::move(*file);
    lock->present_ = std::move(present);
    // A socket left by an instance that ended without cleaning up is stale:
    // the lock shows that nobody listens on it.
    lock->socket_ = data_dir / kSocketName;
    ::unlink(lock->socket_.c_str());
    GSocketAddress* address = g_unix_socket_address_new(lock->socket_.c_str());
    GSocketService* service = g_socket_service_new();
    GError* error = nullptr;
    if (g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                      G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error)) {
        g_signal_connect(service, "incoming", G_CALLBACK(on_incoming), &lock->present_);
        g_socket_service_start(service);
        lock->service_ = service;
    } else {
        // Still the only instance; a later start just cannot bring it forward.
        g_error_free(error);
        g_object_unref(service);
    }
    g_object_unref(address);
    return lock;
}

InstanceLock::~InstanceLock() {
    if (service_) {
        auto* service = static_cast<GSocketService*>(service_);
        g_socket_service_stop(service);
        g_socket_listener_close(G_SOCKET_LISTENER(service));
        g_object_unref(service);
        ::unlink(socket_.c_str());
    }
    // Closing the descriptor (with `file_`) releases the lock.
}

bool ask_instance_to_present(const std::filesystem::path& data_dir) {
    const std::filesystem::path path = data_dir / kSocketName;
    GSocketAddress* address = g_unix_socket_address_new(path.c_str());
    GSocketClient* client = g_socket_client_new();
    g_socket_client_set_timeout(client, 5);
    GSocketConnection* connection =
        g_socket_client_connect(client, G_SOCKET_CONNECTABLE(address), nullptr, nullptr);
    bool asked = false;
    if (connection) {
        // The connection itself is the request; the byte makes it visible.
        GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
        asked = g_output_stream_write_all(out, "p", 1, nullptr, nullptr, nullptr);
        g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
        g_object_unref(connection);
    }
    g_object_unref(client);
    g_object_unref(address);
    return asked;
}

}  // namespace webshell::webview
