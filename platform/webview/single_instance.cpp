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
    GRef<GSocketAddress> address = adopt_ref(g_unix_socket_address_new(lock->socket_.c_str()));
    GRef<GSocketService> service = adopt_ref(g_socket_service_new());
    // On failure still the only instance; a later start just cannot bring it
    // forward.
    if (g_socket_listener_add_address(G_SOCKET_LISTENER(service.get()), address.get(),
                                      G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, nullptr,
                                      nullptr, nullptr)) {
        lock->incoming_ =
            g_signal_connect(service.get(), "incoming", G_CALLBACK(on_incoming), &lock->present_);
        g_socket_service_start(service.get());
        lock->service_ = std::move(service);
    }
    return lock;
}

InstanceLock::~InstanceLock() {
    if (service_) {
        g_socket_service_stop(service_.get());
        g_socket_listener_close(G_SOCKET_LISTENER(service_.get()));
        // The handler's data goes with this lock, the service may live on.
        g_signal_handler_disconnect(service_.get(), incoming_);
        service_.reset();
        ::unlink(socket_.c_str());
    }
    // Closing the descriptor (with `file_`) releases the lock.
}

bool ask_instance_to_present(const std::filesystem::path& data_dir) {
    const std::filesystem::path path = data_dir / kSocketName;
    GRef<GSocketAddress> address = adopt_ref(g_unix_socket_address_new(path.c_str()));
    GRef<GSocketClient> client = adopt_ref(g_socket_client_new());
    g_socket_client_set_timeout(client.get(), 5);
    GRef<GSocketConnection> connection = adopt_ref(g_socket_client_connect(
        client.get(), G_SOCKET_CONNECTABLE(address.get()), nullptr, nullptr));
    bool asked = false;
    if (connection) {
        // The connection itself is the request; the byte makes it visible.
        GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection.get()));
        asked = g_output_stream_write_all(out, "p", 1, nullptr, nullptr, nullptr);
        g_io_stream_close(G_IO_STREAM(connection.get()), nullptr, nullptr);
    }
    return asked;
}

}  // namespace webshell::webview
