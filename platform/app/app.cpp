// The application handle: what needs no engine, served from the backend's
// record; windows, asked of the backend.

#include "platform/app/app.hpp"

#include "platform/acl/authority.hpp"
#include "platform/app/backend.hpp"
#include "platform/app/module.hpp"
#include "platform/app/window.hpp"
#include "platform/runtime/fatal.hpp"
#include "platform/runtime/mutex.hpp"

namespace webshell::app {

// ---- App ----------------------------------------------------------------------

const StateMap& App::state_map() const {
    return core_->state;
}

void App::missing_state(const std::type_info& type) {
    // Reached from state<T>() when no value of T is managed; rt::fatal does not return.
    rt::fatal("no state of type " + type_name(type) + " is under management");
}

const Context& App::context() const {
    return core_->context;
}
const Config& App::config() const {
    return core_->context.config;
}
const PackageInfo& App::package_info() const {
    return core_->context.package_info;
}
const CommandHandler& App::command_handler() const {
    return core_->handler;
}
const std::filesystem::path& App::data_dir() const {
    return core_->data_dir;
}
const std::filesystem::path& App::cache_dir() const {
    return core_->cache_dir;
}

std::expected<void, std::string> App::add_module(std::unique_ptr<Module> module) {
    if (!module) return std::unexpected("no module was given");
    std::string id(module->id());
    if (id.empty()) return std::unexpected("a module needs an identifier");
    {
        // This first check avoids starting a module whose identifier is already taken.
        rt::MutexLock lock(core_->modules_mutex);
        if (core_->modules.contains(id))
            return std::unexpected("a module with the identifier \"" + id +
                                   "\" is already in service");
    }
    // The module is started without the lock held, so start may call back into this App, module()
    // included, which takes the same lock. A module whose start fails is not stored and is
    // destroyed on return.
    if (auto started = module->start(*this); !started)
        return std::unexpected("the module \"" + id + "\" did not start: " + started.error());
    rt::MutexLock lock(core_->modules_mutex);
    // Checked again because another call may have added the same identifier while this module was
    // starting; in that case the started module is dropped here without being stored.
    if (!core_->modules.emplace(id, std::move(module)).second)
        return std::unexpected("a module with the identifier \"" + id + "\" is already in service");
    return {};
}

Module* App::module(std::string_view id) const {
    rt::MutexLock lock(core_->modules_mutex);
    auto it = core_->modules.find(id);
    return it == core_->modules.end() ? nullptr : it->second.get();
}

std::expected<void, std::string> App::add_capability(const acl::CapabilityBuilder& capability) {
    // The context may carry no access-control state; the capability is then refused rather than
    // dereferencing null.
    if (!core_->context.acl)
        return std::unexpected(
            "the application has no access-control state to add the capability \"" +
            capability.capability().identifier + "\" to");
    return core_->context.acl->add_capability(capability);
}

std::optional<Window> App::window(std::string_view label) const {
    // An absent window gives no handle; a found one is moved into a Window.
    if (auto w = core_->find_window(label)) return Window(std::move(w));
    return std::nullopt;
}

std::vector<std::string> App::window_labels() const {
    std::vector<std::string> labels;
    // Labels are copied, so the list stays valid after windows close.
    for (const auto& w : core_->open_windows()) labels.push_back(w->label);
    return labels;
}

}  // namespace webshell::app
