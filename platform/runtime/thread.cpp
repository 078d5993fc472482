#include "platform/runtime/thread.hpp"

#include <cxxabi.h>

#include "platform/runtime/os_error.hpp"

namespace webshell::rt::detail {

namespace {

struct Start {
    std::string name;
    std::shared_ptr<ThreadBody> body;
};

void* thread_main(void* arg) {
    // Owned here, so that even a forced unwind (pthread_exit) frees it.
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    set_thread_name(start->name);
    start->body->run();
    return nullptr;
}

FatalError raised(Payload payload) {
    try {
        raise(std::move(payload), std::nullopt);
    } catch (const FatalError& e) {
        return e;
    }
}

}  // namespace

std::expected<pthread_t, std::string> start_thread(std::string name, std::size_t stack_size,
                                                   std::shared_ptr<ThreadBody> body) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(os_error_text(rc));
    struct AttrGuard {
        pthread_attr_t* a;
        ~AttrGuard() { pthread_attr_destroy(a); }
    } guard{&attr};
    if (int rc = pthread_attr_setstacksize(&attr, stack_size); rc != 0) {
        return std::unexpected(os_error_text(rc));
    }
    auto start = std::make_unique<Start>(Start{std::move(name), std::move(body)});
    pthread_t thread;
    if (int rc = pthread_create(&thread, &attr, thread_main, start.get()); rc != 0) {
        return std::unexpected(os_error_text(rc));
    }
    start.release();  // the thread owns it now
    return thread;
}

void join_thread(pthread_t thread) {
    pthread_join(thread, nullptr);
}

void detach_thread(pthread_t thread) {
    pthread_detach(thread);
}

std::optional<FatalError> catch_fatal(void (*call)(void*), void* context) {
    try {
        call(context);
        return std::nullopt;
    } catch (const FatalError& e) {
        return e;
    } catch (abi::__forced_unwind&) {
        throw;  // the thread is being ended from inside; let it end
    } catch (const std::exception& e) {
        return raised(Payload::owned_text(e.what()));
    } catch (...) {
        return raised(Payload::other({}));
    }
}

}  // namespace webshell::rt::detail
