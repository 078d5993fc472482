// The permission manifests of the platform's core facilities: the umbrella
// manifest "core" and one manifest per facility ("core:app", "core:event",
// "core:image", "core:menu", "core:path", "core:resources", "core:tray",
// "core:webview", "core:window").
//
// Each facility manifest holds an allow and a deny permission per command,
// named by the naming rule, and a default set of some of its allow
// permissions; "core" holds no permissions and its default set names the nine
// facility default sets. Commands of these manifests are keyed
// "module:core:<facility>/<command>".
#pragma once

#include "platform/acl/manifest.hpp"

namespace webshell::acl {

// The ten core manifests, by identifier.
Manifests core_manifests();

}  // namespace webshell::acl
