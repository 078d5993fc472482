// Locks the compiler checks: a mutex, a reader-writer mutex, their scoped
// guards and a condition variable, over the standard library's, annotated
// for clang's thread-safety analysis (see thread_annotations.hpp).
//
// Members a lock guards carry GUARDED_BY(lock); functions called with it held
// carry REQUIRES(lock). The guards lock in their constructor and unlock in
// their destructor; `ReaderLock` may also let go early.
//
// Thread safety: as the standard types they wrap; a lock is let go on the
// thread that took it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "platform/runtime/thread_annotations.hpp"

namespace webshell::rt {

class CAPABILITY("mutex") Mutex {
  public:
    constexpr Mutex() noexcept = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }

  private:
    friend class MutexLock;
    friend class CondVar;
    std::mutex mutex_;
};

// Holds a `Mutex` from construction to destruction.
class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.mutex_.lock(); }
    ~MutexLock() RELEASE() { mutex_.mutex_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

  private:
    Mutex& mutex_;
};

// Waits on a `Mutex` the caller holds. Wake-ups may be spurious, so callers
// wait in a loop that tests their condition.
class CondVar {
  public:
    CondVar() = default;
    CondVar(const CondVar&) = delete;
    CondVar& operator=(const CondVar&) = delete;

    // Lets go of `mutex` until notified, and holds it again on return.
    void wait(Mutex& mutex) REQUIRES(mutex) {
        std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
        cv_.wait(lock);
        lock.release();  // still held: the caller's guard lets go of it
    }
    // The same, waking at `deadline` at the latest; false once it has passed.
    template <class Clock, class Duration>
    bool wait_until(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline)
        REQUIRES(mutex) {
        std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
        const bool woken = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
        lock.release();
        return woken;
    }
    void notify_one() noexcept { cv_.notify_one(); }
    void notify_all() noexcept { cv_.notify_all(); }

  private:
    std::condition_variable cv_;
};

// Many readers or one writer.
class CAPABILITY("mutex") SharedMutex {
  public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    void lock_shared() ACQUIRE_SHARED() { mutex_.lock_shared(); }
    void unlock_shared() RELEASE_SHARED() { mutex_.unlock_shared(); }

  private:
    friend class ReaderLock;
    friend class WriterLock;
    std::shared_mutex mutex_;
};

// Holds a `SharedMutex` shared, from construction until `unlock` or
// destruction.
class SCOPED_CAPABILITY ReaderLock {
  public:
    explicit ReaderLock(SharedMutex& mutex) ACQUIRE_SHARED(mutex) : mutex_(&mutex) {
        mutex_->mutex_.lock_shared();
    }
    ~ReaderLock() RELEASE() {
        if (mutex_) mutex_->mutex_.unlock_shared();
    }
    ReaderLock(const ReaderLock&) = delete;
    ReaderLock& operator=(const ReaderLock&) = delete;

    // Lets go before the end of the scope.
    void unlock() RELEASE() {
        mutex_->mutex_.unlock_shared();
        mutex_ = nullptr;
    }

  private:
    SharedMutex* mutex_;
};

// Holds a `SharedMutex` exclusively from construction to destruction.
class SCOPED_CAPABILITY WriterLock {
  public:
    explicit WriterLock(SharedMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.mutex_.lock(); }
    ~WriterLock() RELEASE() { mutex_.mutex_.unlock(); }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

  private:
    SharedMutex& mutex_;
};

}  // namespace webshell::rt
