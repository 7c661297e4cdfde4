#pragma once
// Process-wide state kept by the shell and handed out by type.
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace korvelle {

class ManagedState {
 public:
  // Registers the one instance of T. A second registration of the same type is ignored
  // and answers false.
  template <typename T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return values_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  // The registered instance of T, or null when none is registered.
  template <typename T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace korvelle
