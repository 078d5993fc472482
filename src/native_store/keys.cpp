#include "src/native_store/keys.hpp"

namespace tarvex::native_store {

namespace {

constexpr bool allowed(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

}  // namespace

std::expected<std::string_view, std::string> safe_key(std::string_view key) {
    // The length is known without looking at the characters, so it comes first:
    // an overlong key is refused at once whatever it holds.
    if (key.empty() || key.size() > kMaxKeyBytes) {
        return std::unexpected("a queue key must be between 1 and 200 characters");
    }
    // Every byte of a non-ASCII character is 0x80 or above, so a byte test
    // refuses exactly the keys with a character outside the set.
    for (char c : key) {
        if (!allowed(static_cast<unsigned char>(c))) {
            return std::unexpected(
                "a queue key may contain only letters, digits, dash, underscore and dot");
        }
    }
    if (key == "." || key.starts_with("..")) {
        return std::unexpected("a queue key may not be a relative path");
    }
    return key;
}

std::expected<std::filesystem::path, std::string> entry_path(const std::filesystem::path& dir,
                                                             std::string_view key) {
    auto accepted = safe_key(key);
    if (!accepted) return std::unexpected(std::move(accepted.error()));
    std::string name;
    name.reserve(accepted->size() + 6);
    name.append(*accepted).append(".entry");
    // operator/ puts one separator between the two, none extra when `dir` ends in one.
    return dir / name;
}

}  // namespace tarvex::native_store
