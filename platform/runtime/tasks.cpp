#include "platform/runtime/tasks.hpp"

#include <typeinfo>

namespace webshell::rt {

namespace {

// The runtime whose thread this is, if any.
thread_local const Runtime* tls_runtime = nullptr;

}  // namespace

JobFailure JobFailure::cancelled(std::string task) {
    return JobFailure(Kind::Cancelled, std::move(task), std::nullopt);
}

JobFailure JobFailure::fatal_error(std::string task, std::optional<std::string> message) {
    return JobFailure(Kind::FatalError, std::move(task), std::move(message));
}

namespace detail {

JobFailure fatal_failure(const std::string& task, const FatalError& error) {
    std::optional<std::string> message;
    if (auto t = error.payload().text()) message = std::string(*t);
    return JobFailure::fatal_error(task, std::move(message));
}

JobFailure stray_failure(const std::string& task, std::exception_ptr error) noexcept {
    std::string text = "uncaught exception";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        text += ": ";
        text += e.what();
    } catch (...) {
    }
    try {
        fatal(std::move(text));
    } catch (const FatalError& e) {
        return fatal_failure(task, e);
    } catch (...) {
    }
    return JobFailure::fatal_error(task, std::nullopt);
}

void call_guarded(std::move_only_function<void()>& fn) noexcept {
    try {
        fn();
    } catch (const FatalError&) {
        // Already reported by the hook on this thread.
    } catch (...) {
        (void)stray_failure("(answer)", std::current_exception());
    }
    try {
        fn = nullptr;
    } catch (...) {
    }
}

}  // namespace detail

Runtime::Runtime(RuntimeOptions options) : options_(std::move(options)) {
    if (options_.workers == 0) options_.workers = 1;
    if (options_.max_blocking == 0) options_.max_blocking = 1;
    MutexLock lock(mutex_);
    workers_.reserve(options_.workers);
    for (std::size_t i = 0; i < options_.workers; ++i) {
        workers_.emplace_back([this, i] { worker_loop(i); });
    }
}

Runtime::~Runtime() {
    shutdown();
}

bool Runtime::on_own_thread() const {
    return tls_runtime == this;
}

void Runtime::post_task(Item& item) {
    {
        MutexLock lock(mutex_);
        if (!closing_) {
            tasks_.push_back(std::move(item));
            tasks_cv_.notify_one();
            return;
        }
    }
    item = nullptr;  // cancelled: its answer runs here, outside the lock
}

void Runtime::post_continuation(Item item) {
    MutexLock lock(mutex_);
    // Workers stop only after every pool thread has been joined, and only
    // pool threads queue continuations, so the queue is still served.
    tasks_.push_back(std::move(item));
    tasks_cv_.notify_one();
}

void Runtime::post_job(Item& item) {
    {
        MutexLock lock(mutex_);
        if (!closing_) {
            jobs_.push_back(std::move(item));
            if (jobs_.size() > idle_blocking_ && blocking_.size() < options_.max_blocking) {
                try {
                    std::size_t index = blocking_.size();
                    blocking_.emplace_back([this, index] { blocking_loop(index); });
                } catch (const std::system_error&) {
                    // No new thread: the job waits for a busy one. With none
                    // at all it stays queued until shutdown cancels it.
                }
            }
            jobs_cv_.notify_one();
            return;
        }
    }
    item = nullptr;
}

void Runtime::worker_loop(std::size_t index) {
    tls_runtime = this;
    set_thread_name(options_.name + "-worker-" + std::to_string(index));
    for (;;) {
        Item item;
        {
            MutexLock lock(mutex_);
            while (tasks_.empty() && !workers_stop_) tasks_cv_.wait(mutex_);
            if (tasks_.empty()) return;
            item = std::move(tasks_.front());
            tasks_.pop_front();
        }
        detail::call_guarded(item);
    }
}

void Runtime::blocking_loop(std::size_t index) {
    tls_runtime = this;
    set_thread_name(options_.name + "-blocking-" + std::to_string(index));
    for (;;) {
        Item item;
        {
            MutexLock lock(mutex_);
            ++idle_blocking_;
            while (jobs_.empty() && !closing_) jobs_cv_.wait(mutex_);
            --idle_blocking_;
            if (jobs_.empty()) return;
            item = std::move(jobs_.front());
            jobs_.pop_front();
        }
        detail::call_guarded(item);
    }
}

void Runtime::shutdown() {
    if (on_own_thread()) fatal("the task runtime cannot be shut down from one of its own threads");
    MutexLock once(shutdown_mutex_);
    if (stopped_) return;

    std::deque<Item> unstarted;
    std::vector<std::thread> pool;
    {
        MutexLock lock(mutex_);
        closing_ = true;  // no new tasks or jobs, no new pool threads
        unstarted.swap(jobs_);
        pool.swap(blocking_);
    }
    jobs_cv_.notify_all();
    unstarted.clear();  // cancelled: their answers run here
    for (auto& t : pool) t.join();

    std::vector<std::thread> workers;
    {
        MutexLock lock(mutex_);
        workers_stop_ = true;  // the workers drain the queue, then end
        workers.swap(workers_);
    }
    tasks_cv_.notify_all();
    for (auto& t : workers) t.join();
    stopped_ = true;
}

}  // namespace webshell::rt
