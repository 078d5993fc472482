// Device-feature modules, added to a running application.
//
// A module is made by its own initialiser, which takes no arguments
// (`std::unique_ptr<Module> notification::init()`), and added with
// `App::add_module`. Page script reaches a module's commands through the
// command bridge, which hands each call addressed to a module in service to
// its `handle`.
//
// Thread safety: `start` runs on the main thread; `handle` may run on any
// thread the command bridge delivers calls on, several at once.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace webshell::acl {
struct Manifest;
}

namespace webshell::app {

class App;
class Invoke;

class Module {
  public:
    virtual ~Module() = default;
    // The module's identifier, also the prefix of its permissions
    // ("notification" for "notification:allow-notify").
    virtual std::string_view id() const = 0;
    // The module's permission manifest.
    virtual const acl::Manifest& manifest() const = 0;
    // Called once when the module is added; an error keeps it out of service.
    [[nodiscard]] virtual std::expected<void, std::string> start(App& app) = 0;
    // One of the module's commands (the call names the command without the
    // module's prefix); false when the module has no such command.
    [[nodiscard]] virtual bool handle(Invoke& call) = 0;
};

}  // namespace webshell::app
