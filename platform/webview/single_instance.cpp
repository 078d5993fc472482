#include "platform/webview/single_instance.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <unistd.h>

#include <algorithm>

namespace webshell::webview {

namespace {

constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.socket";

// The most of a note a later start reads.
constexpr std::size_t kMaxNote = 4096;

gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*,
                     gpointer data) noexcept {
    const auto* listener = static_cast<const InstanceListener*>(data);
    try {
        if (listener->present) listener->present();
    } catch (...) {
        // Presenting is a courtesy to the later start; the instance runs on.
    }
    // A few bytes into a fresh local socket's buffer: the write does not wait
    // for the reader. A later start that has gone already makes it fail,
    // which changes nothing here.
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
    const std::string_view note = std::string_view(listener->note).substr(0, kMaxNote);
    (void)g_output_stream_write_all(out, note.data(), note.size(), nullptr, nullptr, nullptr);
    (void)g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
    return TRUE;
}

}  // namespace

std::expected<std::unique_ptr<InstanceLock>, std::string> InstanceLock::acquire(
    const std::filesystem::path& data_dir, std::function<void()> present, std::string note) {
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
    lock->listener_.present = std::move(present);
    lock->listener_.note = std::move(note);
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
            g_signal_connect(service.get(), "incoming", G_CALLBACK(on_incoming), &lock->listener_);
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

std::optional<std::string> ask_instance_to_present(const std::filesystem::path& data_dir) {
    const std::filesystem::path path = data_dir / kSocketName;
    GRef<GSocketAddress> address = adopt_ref(g_unix_socket_address_new(path.c_str()));
    GRef<GSocketClient> client = adopt_ref(g_socket_client_new());
    // Bounds the connect and every read below.
    g_socket_client_set_timeout(client.get(), 5);
    GRef<GSocketConnection> connection = adopt_ref(g_socket_client_connect(
        client.get(), G_SOCKET_CONNECTABLE(address.get()), nullptr, nullptr));
    if (!connection) return std::nullopt;
    // The connection itself is the request, and nothing is sent on it: bytes
    // the instance leaves unread when it closes would reset the connection
    // before its note is read. The note comes up to the instance's close.
    GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(connection.get()));
    std::string note;
    char buf[512];
    while (note.size() < kMaxNote) {
        const gssize got = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
        if (got <= 0) break;  // the end, or an instance that sends nothing in time
        note.append(buf, static_cast<std::size_t>(got));
    }
    g_io_stream_close(G_IO_STREAM(connection.get()), nullptr, nullptr);
    note.resize(std::min(note.size(), kMaxNote));
    return note;
}

}  // namespace webshell::webview
