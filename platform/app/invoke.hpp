// Command calls from page script, as the command bridge hands them to the
// application's command handler and to the modules.
//
// A call carries the command's name, its arguments (a JSON object, or raw
// bytes when the page sent a byte body), the calling web view's window, the
// application handle, the grant that admitted it, and a resolver through
// which it is answered exactly once: a success value as compact JSON, or an
// error value (normally an English message, sent as a JSON string).
//
//     bool handle(webshell::app::Invoke& call) {
//         if (call.command() != "queue_put") return false;  // not ours
//         auto key = call.arg_string("key");
//         if (!key) {
//             call.reject(key.error());  // the invalid-argument error
//             return true;
//         }
//         ...
//         call.resolve_json("null");
//         return true;
//     }
//
// The handler may answer at once, or move the call (or only its resolver)
// elsewhere and answer later from any thread. A handler that says it did not
// handle the call leaves the answer to the bridge, which rejects the call with
// its command-not-found error; a resolver that is let go unanswered rejects
// the call with an error instead of leaving the page waiting.
//
// Argument decoding: each `arg_*` looks its key up in the JSON object
// (exactly, case-sensitively) and checks its type. A failure is the
// invalid-argument error, which names the argument, the command and the
// reason. Arguments sent as raw bytes fail every keyed decode. The calling
// window and the application handle come from the call itself, never from
// the arguments.
//
// Thread safety: a call is used by one thread at a time and may be moved
// between threads. A resolver may be answered (or let go) from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/acl/grants.hpp"
#include "platform/app/app.hpp"
#include "platform/app/window.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"

namespace webshell::app {

// The one answer of a call, as it goes back to the page: the JSON text of the
// success value or of the error value.
//
// A success value may hold byte arrays sent as bytes: `json` is then the
// parts header, [value, [[path, size], ...]] with null in each part's place,
// and `parts` the byte arrays in header order (docs/page-bridge.md). The page
// receives each as an array of numbers, as if it had been JSON.
struct Answer {
    bool ok = false;
    std::string json;
    std::vector<std::vector<std::uint8_t>> parts;
    bool has_parts = false;
};

// The answer that rejects a call with `message`.
Answer error_answer(std::string_view message);

// Receives a call's answer; called exactly once, on the thread that answers.
using AnswerSink = std::function<void(Answer)>;

namespace detail {
struct CallState;
}

class Resolver {
  public:
    Resolver() = default;  // answers nothing
    Resolver(std::string command, AnswerSink sink);
    Resolver(Resolver&&) noexcept = default;
    Resolver& operator=(Resolver&& other) noexcept;
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;
    // Unanswered: rejects with "command "X" ended without an answer".
    ~Resolver();

    // Success with a value that is already compact JSON.
    void resolve_json(std::string json);
    // Success with a value written by `write(json::Writer&)`.
    template <class F>
    void resolve_with(F&& write) {
        std::string out;
        json::Writer w(out);
        std::forward<F>(write)(w);
        resolve_json(std::move(out));
    }
    // Success with byte arrays sent as bytes: `header` is
    // [value, [[path, size], ...]] and `parts` the byte arrays in its order.
    void resolve_parts(std::string header, std::vector<std::vector<std::uint8_t>> parts);
    // Error with a message, sent as a JSON string.
    void reject(std::string_view message);

    // True once this resolver's call has been answered (by anyone).
    bool answered() const;
    explicit operator bool() const { return state_ != nullptr; }

  private:
    friend class DispatchScope;
    void release();
    std::shared_ptr<detail::CallState> state_;
};

// A call's arguments: a JSON object, or raw bytes.
class Arguments {
  public:
    Arguments() : v_(json::Value::object({})) {}
    static Arguments object(json::Value value) { return Arguments(std::move(value)); }
    static Arguments raw(std::vector<std::uint8_t> bytes) { return Arguments(std::move(bytes)); }

    bool is_raw() const { return std::holds_alternative<std::vector<std::uint8_t>>(v_); }
    // The JSON object, or null for raw bytes.
    const json::Value* json() const { return std::get_if<json::Value>(&v_); }
    json::Value* json() { return std::get_if<json::Value>(&v_); }
    // The raw bytes, or null for JSON arguments.
    const std::vector<std::uint8_t>* raw_bytes() const {
        return std::get_if<std::vector<std::uint8_t>>(&v_);
    }
    std::vector<std::uint8_t>* raw_bytes() { return std::get_if<std::vector<std::uint8_t>>(&v_); }

  private:
    explicit Arguments(json::Value v) : v_(std::move(v)) {}
    explicit Arguments(std::vector<std::uint8_t> b) : v_(std::move(b)) {}
    std::variant<json::Value, std::vector<std::uint8_t>> v_;
};

// Who made a call, as the platform knows it.
struct CallSite {
    std::optional<App> app;
    // The window whose single web view made the call.
    std::optional<Window> window;
    std::string window_label;
    std::string webview_label;
};

class Invoke {
  public:
    // `key` is the name as called, which the access check uses; the command
    // is the same for an application command and the bare command name for
    // a module's ("notify" for a call of the notification module's notify).
    Invoke(std::string key, Arguments arguments, CallSite site,
           std::vector<acl::ResolvedCommand> grant, Resolver resolver);
    Invoke(Invoke&&) noexcept = default;
    Invoke& operator=(Invoke&&) noexcept = default;

    const std::string& key() const { return key_; }
    const std::string& command() const { return command_; }
    void set_command(std::string command) { command_ = std::move(command); }

    Arguments& arguments() { return arguments_; }
    const Arguments& arguments() const { return arguments_; }
    const CallSite& site() const { return site_; }
    const std::string& window_label() const { return site_.window_label; }
    const std::string& webview_label() const { return site_.webview_label; }
    // The entries of the grants that admitted the call, in list order.
    const std::vector<acl::ResolvedCommand>& grant() const { return grant_; }

    Resolver& resolver() { return resolver_; }
    Resolver take_resolver() { return std::move(resolver_); }
    void resolve_json(std::string json) { resolver_.resolve_json(std::move(json)); }
    template <class F>
    void resolve_with(F&& write) {
        resolver_.resolve_with(std::forward<F>(write));
    }
    void resolve_parts(std::string header, std::vector<std::vector<std::uint8_t>> parts) {
        resolver_.resolve_parts(std::move(header), std::move(parts));
    }
    void reject(std::string_view message) { resolver_.reject(message); }

    // ---- argument decoding (errors: `invalid_argument`)
    [[nodiscard]] std::expected<std::string, std::string> arg_string(std::string_view key) const;
    // A missing key or null gives nullopt; any string (the empty one too) is
    // a value.
    [[nodiscard]] std::expected<std::optional<std::string>, std::string> arg_optional_string(
        std::string_view key) const;
    // An array of integers 0 to 255. Moves the bytes out of the arguments: a
    // second decode of the same key finds an empty array.
    [[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> arg_bytes(
        std::string_view key);
    // Any JSON value under the key.
    [[nodiscard]] std::expected<const json::Value*, std::string> arg_value(
        std::string_view key) const;
    // The window whose web view made the call.
    [[nodiscard]] std::expected<Window, std::string> arg_window() const;
    [[nodiscard]] std::expected<App, std::string> arg_app() const;

    // "invalid argument "key" of command "cmd": reason"
    std::string invalid_argument(std::string_view key, std::string_view reason) const;

  private:
    // The value under `key` in the JSON arguments, or the invalid-argument error.
    [[nodiscard]] std::expected<const json::Value*, std::string> lookup(std::string_view key) const;
    [[nodiscard]] std::expected<json::Value*, std::string> lookup(std::string_view key);
    template <class Self>
    static auto lookup_in(Self& self, std::string_view key)
        -> std::expected<decltype(self.arguments_.json()), std::string>;

    std::string key_;
    std::string command_;
    Arguments arguments_;
    CallSite site_;
    std::vector<acl::ResolvedCommand> grant_;
    Resolver resolver_;
};

// ---- Reading the arguments ---------------------------------------------------------

// The largest request body the bridge reads: comfortably above the 160 MB
// that a 40 MiB byte array takes as JSON text.
inline constexpr std::size_t kMaxArgumentBytes = std::size_t(256) << 20;

// How a request body carries a call's arguments.
enum class BodyFormat {
    Json,  // a JSON object (an empty body counts as {})
    Raw,   // raw bytes
    // A JSON header with the arguments and where their byte arrays go, then
    // the byte arrays themselves (`kPartsContentType`,
    // docs/page-bridge.md). Each part lands as a packed byte array, read
    // straight from the body into its place.
    Parts,
};

// Reads a call's arguments from its request body, pulled from `body` in
// pieces (never buffered whole as text). Gives up as soon as the body passes
// `limit` bytes. Errors read "invalid arguments of command "X": ...".
[[nodiscard]] std::expected<Arguments, std::string> read_arguments(
    std::string_view key, BodyFormat format, const json::Source& body,
    std::size_t limit = kMaxArgumentBytes);

// ---- Delivery ------------------------------------------------------------------

// The bridge's error texts. `about_command` is "command "<key>"<rest>", the
// name quoted as a JSON string.
std::string about_command(std::string_view key, std::string_view rest);
std::string command_not_found(std::string_view key);
std::string unanswered(std::string_view key);

// Routes an admitted call: a call in the qualified module form goes to that
// module when it is in service (as the bare command), every other call to the
// application's command handler; a call nobody handles (no such module, no
// handler, or a handler that says no) is rejected with `command_not_found`.
// A handler that raises passes the exception on; the call is then rejected
// with `unanswered` unless it was answered.
using ModuleFinder = std::function<Module*(std::string_view id)>;
void deliver(Invoke call, const CommandHandler& handler, const ModuleFinder& modules);
// The same with the running application's handler and modules.
void deliver(const App& app, Invoke call);

}  // namespace webshell::app
