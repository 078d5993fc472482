// Where the platform serves an application's built-in pages.
//
// Built-in pages live on the asset scheme: `webshell://localhost/<path>`. A
// page's origin, as the engine reports it in `Origin` headers, is
// `webshell://localhost`. Where built-in pages would be served over http or
// https, they use the reserved asset host `webshell.localhost`; this backend
// does not serve them that way (`kPagesOnAssetHost` is false), and the
// engine resolves that host to this machine, so an address on it reaches
// whatever local service listens there, never a built-in page.
#pragma once

#include <string_view>

namespace webshell::app {

inline constexpr std::string_view kAssetScheme = "webshell";
// The host of every asset-scheme address the platform makes.
inline constexpr std::string_view kAssetSchemeHost = "localhost";
// "webshell://localhost"
inline constexpr std::string_view kAssetOrigin = "webshell://localhost";
// The reserved host of the http/https form of the asset origin.
inline constexpr std::string_view kAssetHost = "webshell.localhost";
// Whether this backend serves built-in pages on the asset host over http and
// https.
inline constexpr bool kPagesOnAssetHost = false;

}  // namespace webshell::app
