// The answer of the app lock's status check.
//
// Every status is built by one of the two constructors, so `reason` is present
// exactly when the lock is unavailable, and the method is "none" then.
//
// Thread safety: a value type; distinct objects may be used on distinct
// threads, one object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/writer.hpp"

namespace tarvex::app_lock {

class AppLockStatus {
  public:
    // The lock is available by `method`, a fixed text of the program (a
    // string literal: the record refers to it and does not own it).
    template <std::size_t N>
    static AppLockStatus available(const char (&method)[N]) {
        return AppLockStatus(true, std::string_view(method, N - 1), std::nullopt);
    }
    // The lock is unavailable; `reason` is kept unchanged, an empty one too.
    static AppLockStatus unavailable(std::string reason) {
        return AppLockStatus(false, "none", std::move(reason));
    }

    bool is_available() const { return available_; }
    std::string_view method() const { return method_; }
    const std::optional<std::string>& reason() const { return reason_; }

    // {"available":…,"method":…,"reason":… or null}, compact, in this order.
    void write(webshell::json::Writer& out) const;
    std::string to_json() const;

    bool operator==(const AppLockStatus&) const = default;

  private:
    AppLockStatus(bool available, std::string_view method, std::optional<std::string> reason)
        : available_(available), method_(method), reason_(std::move(reason)) {}
    bool available_;
    std::string_view method_;
    std::optional<std::string> reason_;
};

}  // namespace tarvex::app_lock
