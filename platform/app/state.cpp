/*
 * Keeps one shared value per type in a map keyed by type_index; the templates erase the value to
 * shared_ptr<void> and cast it back on lookup.
 */
#include "platform/app/state.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <string>

#include "platform/runtime/fatal.hpp"

namespace webshell::app {

std::string type_name(const std::type_info& type) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    // A failed demangle falls back to the raw name; freeing a null result does nothing.
    std::string name = status == 0 && demangled ? demangled : type.name();
    std::free(demangled);
    return name;
}

void StateMap::insert(const std::type_info& type, std::shared_ptr<void> value) {
    // emplace never replaces an entry, so the first value stays and a second is fatal.
    auto [it, inserted] = values_.emplace(std::type_index(type), std::move(value));
    if (!inserted)
        rt::fatal("state of type " + type_name(type) +
                  " is already managed; each type can be managed once");
}

void* StateMap::find(const std::type_info& type) const {
    auto it = values_.find(std::type_index(type));
    return it == values_.end() ? nullptr : it->second.get();
}

}  // namespace webshell::app
