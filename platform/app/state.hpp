// Managed state: one value per type, looked up by type.
//
// Thread safety: values are added before the application runs (on the thread
// that builds it) and only looked up afterwards, from any thread; the map
// itself is then immutable. A value's own members are that type's concern.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>

namespace webshell::app {

// The readable (demangled) name of a type, for messages.
std::string type_name(const std::type_info& type);

class StateMap {
  public:
    // Puts `value` under management. A second value of one type is a fatal
    // error.
    template <class T>
    void manage(T value) {
        insert(typeid(T), std::make_shared<T>(std::move(value)));
    }
    // Constructs the value in place, for types that cannot move (locks).
    template <class T, class... Args>
    void emplace(Args&&... args) {
        insert(typeid(T), std::make_shared<T>(std::forward<Args>(args)...));
    }
    // The value of type T, or null when none is under management.
    template <class T>
    T* get() const {
        return static_cast<T*>(find(typeid(T)));
    }

  private:
    void insert(const std::type_info& type, std::shared_ptr<void> value);
    void* find(const std::type_info& type) const;
    std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace webshell::app
