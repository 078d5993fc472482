// Content security policy of the built-in pages: the nonce placeholders a
// page may carry and the completion of the configured policy per page.
//
// A built-in page that wants a nonce writes the placeholder where the nonce
// goes, for example `<style nonce="__WEBSHELL_STYLE_NONCE__">`. Each time the
// page is served, every occurrence is replaced by its own fresh random
// unsigned 64-bit number (decimal), and the policy's style-src (or
// script-src) lists each of them as 'nonce-N'.
//
// Thread safety: pure functions; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app/context.hpp"

namespace webshell::app::csp {

inline constexpr std::string_view kScriptNoncePlaceholder = "__WEBSHELL_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__WEBSHELL_STYLE_NONCE__";

// A fresh random unsigned 64-bit number from the system's cryptographic
// source (getrandom). Raises a fatal error when the source fails.
std::uint64_t random_nonce();

// Replaces every occurrence of `placeholder` in `text` by its own fresh
// nonce; returns the nonces in order of occurrence.
std::vector<std::uint64_t> replace_placeholder(std::string& text, std::string_view placeholder);

// Completes `policy` for one page: for script-src and then style-src, when at
// least one nonce or hash applies, the directive gets 'self' when it lacks it,
// then each nonce as 'nonce-N', then each hash. A directive the policy lacks
// is added at its end. Other directives stay as written.
std::string complete_policy(std::string_view policy, std::span<const std::uint64_t> script_nonces,
                            std::span<const std::uint64_t> style_nonces,
                            std::span<const PolicyHash> hashes);

}  // namespace webshell::app::csp
