#pragma once
// Managed states registered by type, and the application handle through which
// commands and background work reach those states, the data folders and the
// event channel to the web interface.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vorn {

// Readable name of a type, used in the registry's texts.
std::string demangled_type_name(const std::type_info& info);

// Process-wide registry of managed states: one instance per type.
class StateRegistry {
 public:
  // Registers `state` under T. Registering a type twice is a fatal error with
  // the text "state for type '{}' is already being managed".
  template <class T>
  void manage(std::shared_ptr<T> state) {
    manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(state)));
  }

  // The state of type T, or null when it was never registered.
  template <class T>
  std::shared_ptr<T> try_get() const {
    return std::static_pointer_cast<T>(get_erased(typeid(T)));
  }

  // The state of type T, registered on first use (made with T's default
  // constructor, under the registry's lock: every caller gets the same one).
  // How a subject keeps the object holding its own flags, maps and limiters
  // without a central list of states.
  template <class T>
  std::shared_ptr<T> obtain() {
    return std::static_pointer_cast<T>(
        obtain_erased(typeid(T), [] { return std::static_pointer_cast<void>(std::make_shared<T>()); }));
  }

  // Readable type names of the registered states, in registration order.
  std::vector<std::string> registration_order() const;

 private:
  void manage_erased(const std::type_info& type, std::shared_ptr<void> state);
  std::shared_ptr<void> get_erased(const std::type_info& type) const;
  std::shared_ptr<void> obtain_erased(const std::type_info& type, const std::function<std::shared_ptr<void>()>& make);

  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  std::vector<std::string> order_;
};

// The folders the application works in (Linux forms of the platform folders).
struct AppPaths {
  std::optional<std::filesystem::path> local_data;  // local profile folder ("com.vorn.app")
  std::filesystem::path config;                     // roaming configuration folder
  std::filesystem::path log;                        // log folder
  std::filesystem::path resources;                  // companion scripts and other resources
};

// Receives every event with its payload as compact JSON text.
using EventEmitter = std::function<void(std::string_view event, std::string payload_json)>;

// Cheap to copy; every copy refers to the same application.
class AppHandle {
 public:
  AppHandle() = default;
  AppHandle(std::shared_ptr<StateRegistry> states, std::shared_ptr<const AppPaths> paths,
            EventEmitter emitter)
      : states_(std::move(states)), paths_(std::move(paths)), emitter_(std::move(emitter)) {}

  StateRegistry& states() const { return *states_; }

  template <class T>
  std::shared_ptr<T> try_state() const {
    return states_ ? states_->try_get<T>() : nullptr;
  }

  // The state of type T, registered on first use (StateRegistry::obtain); a
  // handle without a registry (default-constructed) answers a fresh one.
  template <class T>
  std::shared_ptr<T> obtain_state() const {
    return states_ ? states_->obtain<T>() : std::make_shared<T>();
  }

  const AppPaths& paths() const { return *paths_; }

  // Sends a named event with a JSON payload to every view. nlohmann::json
  // keeps object keys sorted: a payload with a documented key order goes
  // through emit_json_text.
  void emit(std::string_view event, const nlohmann::json& payload) const;
  // The same with the payload already written as JSON text.
  void emit_json_text(std::string_view event, std::string payload_json) const {
    if (emitter_) emitter_(event, std::move(payload_json));
  }

 private:
  std::shared_ptr<StateRegistry> states_;
  std::shared_ptr<const AppPaths> paths_;
  EventEmitter emitter_;
};

}  // namespace vorn
