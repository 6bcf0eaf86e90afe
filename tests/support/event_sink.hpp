#pragma once
// An application handle that keeps every event it is given, with waits on
// them, for tests of background work that reports through events.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/app_handle.hpp"

namespace vorn::test {

struct SentEvent {
  std::string name;
  std::string payload;  // JSON text as sent
};

class EventSink {
 public:
  AppHandle handle(std::shared_ptr<StateRegistry> states) {
    auto paths = std::make_shared<AppPaths>();
    return AppHandle(states, paths, [this](std::string_view name, std::string payload) {
      {
        std::lock_guard<std::mutex> g(mutex_);
        events_.push_back({std::string(name), std::move(payload)});
      }
      changed_.notify_all();
    });
  }

  std::vector<SentEvent> all() {
    std::lock_guard<std::mutex> g(mutex_);
    return events_;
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
  // Waits until the named event was sent; false after `limit`.
  bool wait_for(const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> g(mutex_);
    return changed_.wait_for(g, limit, [&] {
      for (auto& e : events_)
        if (e.name == name) return true;
      return false;
    });
  }
  // The payload of the first event of that name; empty when none was sent.
  std::string payload(const std::string& name) {
    for (auto& e : all())
      if (e.name == name) return e.payload;
    return {};
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SentEvent> events_;
};

}  // namespace vorn::test
