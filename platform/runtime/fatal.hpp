// Fatal errors of the platform's run-time library.
//
// A fatal error is raised with a payload (a static text, an owned text or any
// other value) and the source location of the raising call. Before the raising
// thread unwinds, the process-wide fatal-error hook runs on that thread, for
// every fatal error, also one that a caller later catches. The thread then
// unwinds with a `FatalError` exception, which the guard, thread joins and the
// task runtime catch and tell apart from ordinary results.
//
// Thread safety: every function here may be called from any thread. The hook
// slot is guarded by a mutex; a hook runs outside it, so several threads may
// run the hook at the same time.
#pragma once

#include <any>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>

namespace webshell::rt {

struct SourceLocation {
    std::string file;
    std::uint32_t line = 0;
    std::uint32_t column = 0;

    static SourceLocation from(const std::source_location& loc);
    // "file:line:column"
    std::string text() const;
};

// The value a fatal error carries.
class Payload {
  public:
    struct StaticText {
        std::string_view text;
    };
    Payload() : value_(std::any{}) {}
    static Payload static_text(std::string_view text) { return Payload(StaticText{text}); }
    static Payload owned_text(std::string text) { return Payload(std::move(text)); }
    static Payload other(std::any value) { return Payload(std::move(value)); }

    // Exactly one of these is non-null for a text payload; both null otherwise.
    const std::string_view* as_static_text() const;
    const std::string* as_owned_text() const;
    const std::any* as_other() const { return std::get_if<std::any>(&value_); }

    // The payload's text, or nullopt for a payload that is not text.
    std::optional<std::string_view> text() const;

  private:
    explicit Payload(StaticText s) : value_(s) {}
    explicit Payload(std::string s) : value_(std::move(s)) {}
    explicit Payload(std::any a) : value_(std::move(a)) {}
    std::variant<StaticText, std::string, std::any> value_;
};

// What a hook is shown of one fatal error.
struct FatalInfo {
    const Payload& payload;
    const std::optional<SourceLocation>& location;
    std::string_view thread_name;
};

using FatalHook = std::function<void(const FatalInfo&)>;

// The exception a thread unwinds with after a fatal error.
class FatalError : public std::exception {
  public:
    FatalError(Payload payload, std::optional<SourceLocation> location)
        : payload_(std::make_shared<Payload>(std::move(payload))),
          location_(std::move(location)),
          what_(payload_->text().value_or("(no message)")) {}
    const Payload& payload() const { return *payload_; }
    const std::optional<SourceLocation>& location() const { return location_; }
    // The payload's text, or "(no message)".
    const char* what() const noexcept override;

  private:
    std::shared_ptr<Payload> payload_;
    std::optional<SourceLocation> location_;
    std::string what_;
};

// Raise a fatal error: run the hook on this thread, then throw FatalError.
[[noreturn]] void raise(Payload payload, std::optional<SourceLocation> location);

// Run the hook on this thread for a failure that ends the program without
// having been raised (an ordinary exception that reached the outermost guard),
// and return. A hook that throws has reported what it could.
void report(const Payload& payload, const std::optional<SourceLocation>& location) noexcept;

// A string literal is a static text.
template <std::size_t N>
[[noreturn]] void fatal(const char (&text)[N],
                        std::source_location loc = std::source_location::current()) {
    raise(Payload::static_text(std::string_view(text, N - 1)), SourceLocation::from(loc));
}
// Any other text is owned.
[[noreturn]] void fatal(std::string text,
                        std::source_location loc = std::source_location::current());
// A payload that is not text.
[[noreturn]] void fatal_value(std::any value,
                              std::source_location loc = std::source_location::current());

// The hook slot. `take_hook` hands out the installed hook and leaves the
// default hook in the slot; `set_hook` installs a hook.
FatalHook take_hook();
void set_hook(FatalHook hook);
// The run-time library's own report: names the thread, the location and the
// message, on standard error.
void default_hook(const FatalInfo& info);

// The name of the calling thread, as set by `set_thread_name` or the system.
std::string current_thread_name();
void set_thread_name(std::string_view name);

// Write all of `text` to standard error while holding the process's
// standard-error lock (the C library's lock on `stderr`, so C stdio and
// iostream writers wait too), so entries from different threads never
// interleave.
void write_stderr(std::string_view text);

}  // namespace webshell::rt
