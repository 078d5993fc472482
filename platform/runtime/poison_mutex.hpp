// A lock that remembers a holder's fatal error.
//
// When a holder's thread unwinds (a fatal error) while it holds the lock, the
// lock is poisoned for good. Later holders still obtain the value and are told
// through `Guard::poisoned()`, so a writer can skip its write and a reader can
// fall back to the record's start-up value.
//
// Thread safety: `lock` may be called from any thread; the guard must be
// released on the thread that took it.
#pragma once

#include <atomic>
#include <exception>
#include <utility>

#include "platform/runtime/mutex.hpp"

namespace webshell::rt {

template <class T>
class PoisonMutex {
  public:
    class Guard {
      public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              poisoned_(other.poisoned_),
              uncaught_(other.uncaught_) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        // The analysis cannot follow a lock handed out in a guard that moves:
        // a live guard is what holds it, so its members run unchecked.
        ~Guard() NO_THREAD_SAFETY_ANALYSIS {
            if (!owner_) return;
            if (std::uncaught_exceptions() > uncaught_) owner_->poisoned_.store(true);
            owner_->mutex_.unlock();
        }
        // True when an earlier holder failed while holding the lock.
        bool poisoned() const { return poisoned_; }
        T& operator*() const NO_THREAD_SAFETY_ANALYSIS { return owner_->value_; }
        T* operator->() const NO_THREAD_SAFETY_ANALYSIS { return &owner_->value_; }

      private:
        friend class PoisonMutex;
        explicit Guard(PoisonMutex* owner)
            : owner_(owner),
              poisoned_(owner->poisoned_.load()),
              uncaught_(std::uncaught_exceptions()) {}
        PoisonMutex* owner_;
        bool poisoned_;
        int uncaught_;
    };

    PoisonMutex() = default;
    explicit PoisonMutex(T value) : value_(std::move(value)) {}

    // The lock passes to the guard (see Guard).
    Guard lock() NO_THREAD_SAFETY_ANALYSIS {
        mutex_.lock();
        return Guard(this);
    }
    bool is_poisoned() const { return poisoned_.load(); }

  private:
    Mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_ GUARDED_BY(mutex_){};
};

}  // namespace webshell::rt
