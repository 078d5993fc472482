// The notification module (identifier "notification"): desktop notifications
// through the notification service of the session bus (the freedesktop
// org.freedesktop.Notifications interface).
//
// Commands (page script calls them as "module:notification/<command>"):
//   is_permission_granted  {}                       -> true or false
//   request_permission     {}                       -> "granted" or "denied"
//   notify                 {title, body?}           -> null
// The desktop has no per-application permission prompt: permission stands
// granted while a notification service answers on the session bus (its name
// has an owner or can be started by the bus). `notify` hands the title and
// the body to that service and answers once the service has taken the
// notification.
//
// Starting the module connects to the session bus; it fails when no session
// bus is reachable.
//
// Thread safety: commands may arrive on any thread; the bus connection is
// thread-safe and its replies are handled on the main loop.
#pragma once

#include <memory>

#include "platform/app/module.hpp"

namespace webshell::modules::notification {

// A new module, to be added with `App::add_module`.
[[nodiscard]] std::unique_ptr<app::Module> init();

}  // namespace webshell::modules::notification
