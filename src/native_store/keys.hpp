// Queue keys and entry file names.
//
// A key is 1 to 200 bytes of ASCII letters, digits, "-", "_" and ".", not "."
// and not beginning with ".."; its entry file is "<key>.entry" directly in the
// queue directory. Keys are taken as given: no trimming, no case folding.
//
// Thread safety: pure functions; any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarvex::native_store {

inline constexpr std::size_t kMaxKeyBytes = 200;

// The key itself (not copied) when accepted, or one of three fixed messages.
[[nodiscard]] std::expected<std::string_view, std::string> safe_key(std::string_view key);

// `dir` / "<key>.entry" for an accepted key, or the message of `safe_key`.
// Touches no file.
[[nodiscard]] std::expected<std::filesystem::path, std::string> entry_path(
    const std::filesystem::path& dir, std::string_view key);

}  // namespace tarvex::native_store
