#include "platform/runtime/fatal.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/runtime/file_system.hpp"
#include "platform/runtime/mutex.hpp"

namespace webshell::rt {

namespace {

// The installed hook; none means the default one.
struct HookSlot {
    Mutex mutex;
    std::shared_ptr<const FatalHook> hook GUARDED_BY(mutex);
};

HookSlot& hook_slot() {
    static HookSlot slot;
    return slot;
}

thread_local std::string tls_thread_name;
thread_local bool tls_in_hook = false;

}  // namespace

SourceLocation SourceLocation::from(const std::source_location& loc) {
    return SourceLocation{loc.file_name(), loc.line(), loc.column()};
}

std::string SourceLocation::text() const {
    return file + ":" + std::to_string(line) + ":" + std::to_string(column);
}

const std::string_view* Payload::as_static_text() const {
    if (auto* s = std::get_if<StaticText>(&value_)) return &s->text;
    return nullptr;
}

const std::string* Payload::as_owned_text() const {
    return std::get_if<std::string>(&value_);
}

std::optional<std::string_view> Payload::text() const {
    if (auto* s = as_static_text()) return *s;
    if (auto* s = as_owned_text()) return std::string_view(*s);
    return std::nullopt;
}

const char* FatalError::what() const noexcept {
    return what_.c_str();
}

void write_stderr(std::string_view text) {
    // The C library's lock on its stderr stream is the process's standard-error
    // lock: holding it keeps stdio and iostream writers (GLib's warnings among
    // them) out of an entry as well. Anything stdio still buffers goes first.
    flockfile(stderr);
    struct Unlock {
        ~Unlock() { funlockfile(stderr); }
    } unlock;
    std::fflush(stderr);
    // The layer's write for a borrowed descriptor: it allocates nothing, and
    // a file-call table a test has installed cannot swallow the report. A
    // failure leaves nowhere to report to.
    (void)write_all(STDERR_FILENO, text);
}

std::string current_thread_name() {
    if (!tls_thread_name.empty()) return tls_thread_name;
    if (::getpid() == static_cast<pid_t>(::gettid())) return "main";
    char buf[64] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) == 0 && buf[0] != '\0') return buf;
    return "<unnamed>";
}

void set_thread_name(std::string_view name) {
    tls_thread_name = std::string(name);
    // The system keeps at most 15 bytes; the full name stays in tls_thread_name.
    std::string shortname(name.substr(0, 15));
    pthread_setname_np(pthread_self(), shortname.c_str());
}

void default_hook(const FatalInfo& info) {
    std::string text = "thread '";
    text += info.thread_name;
    text += "' hit a fatal error";
    if (info.location) {
        text += " at ";
        text += info.location->text();
    }
    text += ":\n";
    if (auto t = info.payload.text()) {
        text += *t;
    } else {
        text += "(no message)";
    }
    text += "\n";
    write_stderr(text);
}

FatalHook take_hook() {
    HookSlot& slot = hook_slot();
    MutexLock lock(slot.mutex);
    auto taken = std::move(slot.hook);
    slot.hook.reset();
    if (taken) return *taken;
    return default_hook;
}

void set_hook(FatalHook hook) {
    auto installed = std::make_shared<const FatalHook>(std::move(hook));
    HookSlot& slot = hook_slot();
    MutexLock lock(slot.mutex);
    slot.hook = std::move(installed);
}

void report(const Payload& payload, const std::optional<SourceLocation>& location) noexcept {
    if (tls_in_hook) {
        // A fatal error inside the hook itself cannot be reported by it.
        write_stderr("fatal error while reporting a fatal error; aborting\n");
        std::abort();
    }
    tls_in_hook = true;
    try {
        std::shared_ptr<const FatalHook> hook;
        {
            HookSlot& slot = hook_slot();
            MutexLock lock(slot.mutex);
            hook = slot.hook;
        }
        std::string name = current_thread_name();
        FatalInfo info{payload, location, name};
        if (hook) {
            (*hook)(info);
        } else {
            default_hook(info);
        }
    } catch (...) {
        // A hook that throws has still reported what it could.
    }
    tls_in_hook = false;
}

void raise(Payload payload, std::optional<SourceLocation> location) {
    report(payload, location);
    throw FatalError(std::move(payload), std::move(location));
}

void fatal(std::string text, std::source_location loc) {
    raise(Payload::owned_text(std::move(text)), SourceLocation::from(loc));
}

void fatal_value(std::any value, std::source_location loc) {
    raise(Payload::other(std::move(value)), SourceLocation::from(loc));
}

}  // namespace webshell::rt
