/*
 * Keeps one shared instance per type behind a single mutex, with type-erased pointers that the
 * header's templates cast back, and serialises event payloads for the emitter.
 */
#include "ipc/app_handle.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <stdexcept>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace vorn {

std::string demangled_type_name(const std::type_info& info) {
  int status = 0;
  char* name = abi::__cxa_demangle(info.name(), nullptr, nullptr, &status);
  std::string out = (status == 0 && name) ? name : info.name();
  // The demangler allocates its result with malloc, so it is freed here, after the copy; freeing
  // null does nothing.
  std::free(name);
  return out;
}

void StateRegistry::manage_erased(const std::type_info& type, std::shared_ptr<void> state) {
  std::lock_guard<std::mutex> g(mutex_);
  // A second registration leaves the first instance in place and the order list unchanged.
  auto [it, inserted] = states_.emplace(std::type_index(type), std::move(state));
  if (!inserted) {
    throw std::logic_error(
        fmt::format("state for type '{}' is already being managed", demangled_type_name(type)));
  }
  order_.push_back(demangled_type_name(type));
}

std::vector<std::string> StateRegistry::registration_order() const {
  std::lock_guard<std::mutex> g(mutex_);
  return order_;
}

std::shared_ptr<void> StateRegistry::get_erased(const std::type_info& type) const {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = states_.find(std::type_index(type));
  return it == states_.end() ? nullptr : it->second;
}

std::shared_ptr<void> StateRegistry::obtain_erased(const std::type_info& type,
                                                  const std::function<std::shared_ptr<void>()>& make) {
  std::lock_guard<std::mutex> g(mutex_);
  auto [it, inserted] = states_.try_emplace(std::type_index(type));
  if (inserted) {
    try {
      // This runs with the mutex held, so a state's constructor must not call this registry or it
      // would deadlock. If it throws, the empty entry is removed and a later call can try again.
      it->second = make();
    } catch (...) {
      states_.erase(it);
      throw;
    }
    order_.push_back(demangled_type_name(type));
  }
  return it->second;
}

void AppHandle::emit(std::string_view event, const nlohmann::json& payload) const {
  if (emitter_) emitter_(event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace vorn
