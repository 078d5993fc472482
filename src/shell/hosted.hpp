// The run-time capability of the hosted app: what the server's origin is
// granted once its address is accepted.
//
// Thread safety: the lists are constant; `hosted_capability` is a pure
// function and may run on any thread.
#pragma once

#include <span>
#include <string_view>

#include "platform/acl/capability.hpp"
#include "platform/url/url.hpp"

namespace tarvex::shell {

// The commands of the command table granted to the hosted app, in the order
// in which the capability names their permissions.
std::span<const std::string_view> hosted_commands();

// The device-feature modules' permissions granted to the hosted app, in
// order; they follow the commands' permissions.
std::span<const std::string_view> hosted_module_permissions();

// The capability "hosted-app" for the origin of `server`, in window "main",
// with the commands' permissions and then the modules'; built but not added.
webshell::acl::CapabilityBuilder hosted_capability(const webshell::url::Url& server);

}  // namespace tarvex::shell
