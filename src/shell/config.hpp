// The configuration record of the TARVEX shell, fixed at build time.
#pragma once

#include <string>
#include <string_view>

#include "platform/app/context.hpp"

namespace tarvex::shell {

inline constexpr std::string_view kProductName = "TARVEX";
inline constexpr std::string_view kVersion = "0.1.0";

// The content security policy of the built-in pages: twelve directives joined
// by "; ". The platform completes it per page with hashes and nonces.
std::string content_security_policy();

// Built from literal values over the platform's defaults.
webshell::app::Config configuration();

}  // namespace tarvex::shell
