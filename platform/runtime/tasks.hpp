// The task runtime: a few worker threads for tasks, and a separate pool of
// threads for jobs that block.
//
// Two kinds of work:
//  - A task runs on a worker thread and must not block. It finishes, at once
//    or later, by calling the `Reply` it is given; its `Done` then runs.
//  - A job runs on the blocking pool and may block for as long as it takes
//    (a child process, a person at a prompt). When it returns, its
//    continuation runs on a worker thread with the job's outcome.
// Nothing waits in a join: whoever needs a job's result passes a continuation,
// and no thread is held while the job runs. Continuations are queued in the
// order their jobs end, and worker threads take them in that order.
//
// Every `Done` and every continuation is called exactly once, with either the
// value or a `JobFailure`:
//  - fatal error: the work raised a fatal error (`webshell::rt::fatal`). The
//    fatal-error hook has already reported it on the thread that raised it;
//    the runtime catches the unwinding, the process goes on. An exception of
//    any other kind that escapes the work is raised as a fatal error first.
//  - cancelled: the runtime dropped the work unrun because it was shutting
//    down, or a task let go of its `Reply` without answering.
// A job's function object is destroyed on its pool thread when the job
// returns, before its continuation is queued, so whatever the job captured is
// released before the answer arrives.
//
// Shutdown (`shutdown` or the destructor): from then on new tasks and jobs
// are cancelled at once, their answers called on the spawning thread; jobs
// not yet started are cancelled, their answers called on the thread that
// shuts down; running jobs are waited for; tasks and continuations already
// queued still run; then every thread is joined.
//
// Thread safety: `spawn` and `spawn_blocking` may be called from any thread,
// the runtime's own included, and concurrently. `shutdown` and the destructor
// must not run on one of the runtime's threads (that is a fatal error); a
// second concurrent `shutdown` waits until the first has finished.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/runtime/fatal.hpp"
#include "platform/runtime/mutex.hpp"

namespace webshell::rt {

// Why a task or job did not finish.
class JobFailure {
  public:
    enum class Kind { Cancelled, FatalError };

    static JobFailure cancelled(std::string task);
    // `message` is the fatal error's text; nullopt for a payload that is no text.
    static JobFailure fatal_error(std::string task, std::optional<std::string> message);

    Kind kind() const { return kind_; }
    const std::string& task() const { return task_; }
    const std::optional<std::string>& message() const { return message_; }

  private:
    JobFailure(Kind kind, std::string task, std::optional<std::string> message)
        : kind_(kind), task_(std::move(task)), message_(std::move(message)) {}
    Kind kind_;
    std::string task_;
    std::optional<std::string> message_;
};

template <class T>
using Outcome = std::expected<T, JobFailure>;
template <class T>
using Done = std::move_only_function<void(Outcome<T>)>;

namespace detail {

// The failure for a fatal error caught while running `task`'s work.
JobFailure fatal_failure(const std::string& task, const FatalError& error);
// Raises a stray exception as a fatal error (so the hook reports it) and
// gives its failure.
JobFailure stray_failure(const std::string& task, std::exception_ptr error) noexcept;

// Calls `fn`; anything it throws is reported as a fatal error and goes no
// further.
void call_guarded(std::move_only_function<void()>& fn) noexcept;

// The one answer of one task or job. Whoever delivers first wins; if nobody
// has when the last holder lets go, the answer is "cancelled".
template <class T>
class Answer {
  public:
    Answer(std::string task, Done<T> done) : task_(std::move(task)), done_(std::move(done)) {}
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;
    ~Answer() {
        if (!answered_.load()) deliver(std::unexpected(JobFailure::cancelled(task_)));
    }

    void deliver(Outcome<T> outcome) noexcept {
        if (answered_.exchange(true)) return;
        std::move_only_function<void()> call = [done = std::move(done_),
                                                outcome = std::move(outcome)]() mutable {
            done(std::move(outcome));
        };
        call_guarded(call);
    }
    bool answered() const { return answered_.load(); }
    const std::string& task() const { return task_; }

  private:
    std::string task_;
    Done<T> done_;
    std::atomic<bool> answered_{false};
};

}  // namespace detail

// A task's way to answer. Move-only; the first call answers, later calls and
// calls on a moved-from reply do nothing. Dropping every reply of a task
// unanswered answers "cancelled".
template <class T>
class Reply {
  public:
    explicit Reply(std::shared_ptr<detail::Answer<T>> answer) : answer_(std::move(answer)) {}
    Reply(Reply&&) noexcept = default;
    Reply& operator=(Reply&&) noexcept = default;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;

    void operator()(T value) {
        if (auto answer = std::move(answer_)) answer->deliver(Outcome<T>(std::move(value)));
    }
    const std::string& task() const { return answer_->task(); }

  private:
    std::shared_ptr<detail::Answer<T>> answer_;
};

struct RuntimeOptions {
    std::size_t workers = 2;        // threads for tasks and continuations
    std::size_t max_blocking = 16;  // the blocking pool grows on demand up to this
    std::string name = "rt";        // prefix of the threads' names
};

class Runtime {
  public:
    explicit Runtime(RuntimeOptions options = {});
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    void shutdown() EXCLUDES(shutdown_mutex_, mutex_);

    // Runs `body(Reply<T>)` on a worker thread; `done` receives what the reply
    // answers, or the failure.
    template <class T, class Body>
    void spawn(std::string task, Body body, Done<T> done) {
        auto answer = std::make_shared<detail::Answer<T>>(std::move(task), std::move(done));
        Item item = [answer, body = std::move(body)]() mutable {
            try {
                body(Reply<T>(answer));
            } catch (const FatalError& e) {
                answer->deliver(std::unexpected(detail::fatal_failure(answer->task(), e)));
            } catch (...) {
                answer->deliver(std::unexpected(
                    detail::stray_failure(answer->task(), std::current_exception())));
            }
        };
        answer.reset();
        post_task(item);
    }

    // Runs `job()` on the blocking pool; `then` receives its result or the
    // failure on a worker thread.
    template <class T, class Job>
    void spawn_blocking(std::string task, Job job, Done<T> then) {
        static_assert(std::is_convertible_v<std::invoke_result_t<Job&>, T>);
        auto answer = std::make_shared<detail::Answer<T>>(std::move(task), std::move(then));
        Item item = [this, answer, job = std::optional<Job>(std::move(job))]() mutable {
            Outcome<T> outcome = run_job(*job, answer->task());
            job.reset();  // the job's captures go before its answer
            post_continuation([answer = std::move(answer), outcome = std::move(outcome)]() mutable {
                answer->deliver(std::move(outcome));
            });
        };
        answer.reset();
        post_job(item);
    }

  private:
    using Item = std::move_only_function<void()>;

    template <class Job>
    static auto run_job(Job& job, const std::string& task)
        -> Outcome<std::remove_cvref_t<std::invoke_result_t<Job&>>> {
        using R = std::remove_cvref_t<std::invoke_result_t<Job&>>;
        try {
            return Outcome<R>(std::invoke(job));
        } catch (const FatalError& e) {
            return std::unexpected(detail::fatal_failure(task, e));
        } catch (...) {
            return std::unexpected(detail::stray_failure(task, std::current_exception()));
        }
    }

    // Both take the item over, or drop it (and so cancel it) on the calling
    // thread, outside the runtime's locks, once shutdown has begun.
    void post_task(Item& item) EXCLUDES(mutex_);
    void post_job(Item& item) EXCLUDES(mutex_);
    // Always queued: continuations of jobs that ran are answers, not new work.
    void post_continuation(Item item) EXCLUDES(mutex_);
    void worker_loop(std::size_t index) EXCLUDES(mutex_);
    void blocking_loop(std::size_t index) EXCLUDES(mutex_);
    bool on_own_thread() const;

    RuntimeOptions options_;
    Mutex shutdown_mutex_ ACQUIRED_BEFORE(mutex_);  // serialises shutdown
    bool stopped_ GUARDED_BY(shutdown_mutex_) = false;

    Mutex mutex_;  // guards the queues, the threads and the flags below
    bool closing_ GUARDED_BY(mutex_) = false;
    bool workers_stop_ GUARDED_BY(mutex_) = false;
    std::deque<Item> tasks_ GUARDED_BY(mutex_);  // tasks and continuations
    CondVar tasks_cv_;
    std::vector<std::thread> workers_ GUARDED_BY(mutex_);
    std::deque<Item> jobs_ GUARDED_BY(mutex_);
    CondVar jobs_cv_;
    std::vector<std::thread> blocking_ GUARDED_BY(mutex_);
    std::size_t idle_blocking_ GUARDED_BY(mutex_) = 0;
};

}  // namespace webshell::rt
