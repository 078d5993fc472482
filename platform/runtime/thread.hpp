// Named threads with a chosen stack size.
//
// `spawn` starts a thread that bears `name` (the full name is what the
// fatal-error hook reports; the system keeps its first 15 bytes) on a stack of
// `stack_size` bytes and runs `body` there. `JoinHandle::join` waits for the
// thread and gives the body's result, or the `FatalError` the thread ended
// with; the fatal-error hook has already reported that error on the thread
// itself. Any other exception that leaves the body is raised as a fatal error
// on the thread (its `what()` as the message), so nothing escapes into the
// thread's C start routine.
//
// Thread safety: a handle belongs to one owner; `join` is called at most once.
// A handle dropped without joining detaches the thread.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/runtime/fatal.hpp"

namespace webshell::rt {

namespace detail {

// What runs on the new thread; implemented per result type below.
class ThreadBody {
  public:
    virtual ~ThreadBody() = default;
    virtual void run() = 0;
};

// Starts a thread running `body` (shared with the caller, so that either side
// may end first). Gives the thread or the operating system's error text.
[[nodiscard]] std::expected<pthread_t, std::string> start_thread(std::string name,
                                                                 std::size_t stack_size,
                                                                 std::shared_ptr<ThreadBody> body);
void join_thread(pthread_t thread);
void detach_thread(pthread_t thread);
// Runs `call` and turns whatever leaves it, other than a FatalError, into one
// (reported by the hook on this thread). Gives the FatalError, if any.
[[nodiscard]] std::optional<FatalError> catch_fatal(void (*call)(void*), void* context);

template <class T>
class BodyOf : public ThreadBody {
  public:
    template <class F>
    explicit BodyOf(F&& f) : fn_(std::forward<F>(f)) {}
    void run() override {
        error = catch_fatal(
            [](void* self) {
                auto* me = static_cast<BodyOf*>(self);
                if constexpr (std::is_void_v<T>) {
                    me->fn_();
                    me->done = true;
                } else {
                    me->result.emplace(me->fn_());
                }
            },
            this);
    }
    std::optional<std::conditional_t<std::is_void_v<T>, char, T>> result;
    bool done = false;
    std::optional<FatalError> error;

  private:
    std::move_only_function<T()> fn_;
};

}  // namespace detail

template <class T>
class JoinHandle {
  public:
    JoinHandle(JoinHandle&& other) noexcept
        : thread_(other.thread_), body_(std::move(other.body_)) {}
    JoinHandle& operator=(JoinHandle&& other) noexcept {
        if (this != &other) {
            release();
            thread_ = other.thread_;
            body_ = std::move(other.body_);
        }
        return *this;
    }
    JoinHandle(const JoinHandle&) = delete;
    JoinHandle& operator=(const JoinHandle&) = delete;
    ~JoinHandle() { release(); }

    // Waits for the thread's end: the body's result, or the fatal error the
    // thread ended with.
    [[nodiscard]] std::expected<T, FatalError> join() {
        auto body = std::move(body_);
        detail::join_thread(thread_);
        if (body->error) return std::unexpected(std::move(*body->error));
        if constexpr (std::is_void_v<T>) {
            if (body->done) return {};
        } else {
            if (body->result) return std::move(*body->result);
        }
        // The thread was ended from inside (pthread_exit) without a result.
        return std::unexpected(
            FatalError(Payload::static_text("the thread ended without a result"), std::nullopt));
    }

  private:
    template <class F>
    friend auto spawn(std::string name, std::size_t stack_size, F&& body)
        -> std::expected<JoinHandle<std::invoke_result_t<std::decay_t<F>&>>, std::string>;
    JoinHandle(pthread_t thread, std::shared_ptr<detail::BodyOf<T>> body)
        : thread_(thread), body_(std::move(body)) {}
    void release() {
        if (body_) {
            detail::detach_thread(thread_);
            body_.reset();
        }
    }
    pthread_t thread_{};
    std::shared_ptr<detail::BodyOf<T>> body_;
};

// Starts `body` on a new thread named `name` with a stack of `stack_size`
// bytes (rounded up to whole pages by the system). Gives the handle, or the
// operating system's error text when the thread cannot be made, such as a
// stack size below the system's minimum or more memory than can be mapped.
template <class F>
[[nodiscard]] auto spawn(std::string name, std::size_t stack_size, F&& body)
    -> std::expected<JoinHandle<std::invoke_result_t<std::decay_t<F>&>>, std::string> {
    using T = std::invoke_result_t<std::decay_t<F>&>;
    auto state = std::make_shared<detail::BodyOf<T>>(std::forward<F>(body));
    auto thread = detail::start_thread(std::move(name), stack_size, state);
    if (!thread) return std::unexpected(std::move(thread.error()));
    return JoinHandle<T>(*thread, std::move(state));
}

}  // namespace webshell::rt
