#pragma once
// An application handle that keeps every event it is given, with waits on
// them, for tests of background work that reports through events.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/app_handle.hpp"
#include "support/patience.hpp"

namespace vorn::test {

struct SentEvent {
  std::string name;
  std::string payload;  // JSON text as sent
};

class EventSink {
 public:
  // Background threads may still emit while the test object goes away: the
  // events live as long as the last copy of the handle.
  AppHandle handle(std::shared_ptr<StateRegistry> states,
                   std::shared_ptr<AppPaths> paths = std::make_shared<AppPaths>()) {
    return AppHandle(std::move(states), std::move(paths), [store = store_](std::string_view name, std::string payload) {
      {
        std::lock_guard<std::mutex> g(store->mutex);
        store->events.push_back({std::string(name), std::move(payload)});
      }
      store->changed.notify_all();
    });
  }

  std::vector<SentEvent> all() {
    std::lock_guard<std::mutex> g(store_->mutex);
    return store_->events;
  }
  // The events whose name ends in "/{run}".
  std::vector<SentEvent> of(const std::string& run) {
    std::vector<SentEvent> out;
    for (auto& e : all()) {
      auto slash = e.name.rfind('/');
      if (slash != std::string::npos && e.name.substr(slash + 1) == run) out.push_back(e);
    }
    return out;
  }
  // The events of that exact name.
  std::vector<SentEvent> named(const std::string& name) {
    std::vector<SentEvent> out;
    for (auto& e : all())
      if (e.name == name) out.push_back(e);
    return out;
  }
  // The first event that satisfies `match`, waiting up to `limit` for it.
  std::optional<SentEvent> wait_until(const std::function<bool(const SentEvent&)>& match,
                                      std::chrono::milliseconds limit = kPatience) {
    std::unique_lock<std::mutex> g(store_->mutex);
    std::optional<SentEvent> found;
    store_->changed.wait_for(g, limit, [&] {
      for (auto& e : store_->events) {
        if (match(e)) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Waits until the named event was sent; false after `limit`.
  bool wait_for(const std::string& name, std::chrono::milliseconds limit = kPatience) {
    return wait_until([&](const SentEvent& e) { return e.name == name; }, limit).has_value();
  }
  // Forgets every event kept so far.
  void clear() {
    std::lock_guard<std::mutex> g(store_->mutex);
    store_->events.clear();
  }
  // The payload of the first event of that name; empty when none was sent.
  std::string payload(const std::string& name) {
    for (auto& e : all())
      if (e.name == name) return e.payload;
    return {};
  }

 private:
  struct Store {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<SentEvent> events;
  };
  std::shared_ptr<Store> store_ = std::make_shared<Store>();
};

}  // namespace vorn::test
