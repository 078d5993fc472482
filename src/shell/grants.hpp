// The access-control data of the application context: the manifests map
// (the application's own manifest, the platform's core manifests and the
// device-feature modules' manifests) and the static grants, resolved from
// the capabilities in grants/.
//
// Thread safety: pure functions of built-in data; may run on any thread.
#pragma once

#include "platform/acl/grants.hpp"
#include "platform/acl/manifest.hpp"

namespace tarvex::shell {

struct AccessControlData {
    // The application's own manifest, the core's and the modules'.
    webshell::acl::Manifests manifests;
    webshell::acl::ResolvedGrants grants;  // the static grants
};

// The platform the shell runs as: iOS in the phone variant, otherwise the
// platform this program was compiled for.
webshell::acl::Platform acl_platform();

// The application's manifest: for each row of the command table its allow
// and deny permission, nothing else.
webshell::acl::Manifest app_manifest();

// The manifests map and the static grants resolved against it for
// `platform`. A fault in the built-in data is a fatal error.
//
// The context builder makes the access-control state from the two:
//   auto data = shell::access_control_data();
//   std::make_shared<webshell::acl::Authority>(std::move(data.manifests),
//                                              std::move(data.grants),
//                                              shell::acl_platform());
AccessControlData access_control_data(webshell::acl::Platform platform = acl_platform());

}  // namespace tarvex::shell
