// The configuration record of the TARVEX shell, fixed at build time.
#pragma once

#include <string>
#include <string_view>

#include "platform/app/context.hpp"
#include "src/server/server.hpp"

namespace tarvex::shell {

inline constexpr std::string_view kProductName = "TARVEX";
inline constexpr std::string_view kVersion = "0.1.0";

// The content security policy of the built-in pages: twelve directives joined
// by "; ". The platform completes it per page with hashes and nonces.
//
// A policy source cannot name an IPv6 host, and this engine drops the listed
// "http://[::1]:*". So for a server on plain http at [::1] alone, connect-src
// ends with "http://*:<the server's port>", the narrowest source that lets the
// launcher check that server; for every other address the policy is the same.
std::string content_security_policy(const server::Result& server);

// Built from literal values over the platform's defaults; the policy is the
// one for `server`, the address this run opens.
webshell::app::Config configuration(const server::Result& server);

}  // namespace tarvex::shell
