#pragma once
// The application's services: what the set-up hook starts, in order, and the
// exit clean-up stops, in reverse.
//
// HOW A SUBJECT PLUGS IN. A subject contributes each of its services as a
// function returning a `Service` (its name, its start, its stop), the way it
// contributes its command rows; `src/lib/service_list.cpp` lists them in the
// order they start. A service whose start fails ends the set-up: the services
// started before it are stopped, in reverse, and the error is reported.
//
// A service may have only a start (a step of the set-up, a task that ends
// with the program) or only a stop (what commands start on demand, or what
// start-up started before the shell, ended at the exit). Its place in the
// list is what orders its stop: the later it starts, the earlier it stops.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/result.hpp"
#include "ipc/app_handle.hpp"

namespace vorn {

// Time and environment of the starts; tests replace parts.
struct ServiceRuntime {
  // Blocking sleeps of the start-up threads (the brain engine's deferral).
  Clock clock = Clock::real();
  // Runs `start` once `delay` has passed, without holding a thread (the
  // runtime's timer).
  std::function<void(std::chrono::seconds delay, std::function<void()> start)> after;
  EnvReader env = real_env;
  // Starts a detached plain thread (tests may run the body inline).
  std::function<void(std::function<void()> body)> spawn_thread;

  // The runtime's timer, real threads, the process environment.
  static ServiceRuntime real();
};

// What a start is given.
struct ServiceContext {
  AppHandle app;
  // Seconds the non-critical background services wait before they start (0:
  // none). Set by the boot deferral, which starts before them.
  std::uint64_t deferral_secs = 0;
  ServiceRuntime runtime;

  // Runs `start` (guarded: an escaping exception is reported, never thrown)
  // after the deferral on `runtime.after`; at once when the deferral is 0.
  void after_deferral(std::function<void()> start) const;
};

struct Service {
  std::string name;
  // Empty: nothing to start. An error ends the set-up.
  std::function<Result<void>(ServiceContext& context)> start;
  // Empty: nothing to stop. Runs at each exit clean-up, so it must be
  // harmless when repeated; an escaping exception is reported and the next
  // stop still runs.
  std::function<void(const AppHandle& app)> stop;
};

using ServiceList = std::vector<Service>;

// Runs the stop of every service of `services`, the last first; an escaping
// exception is reported and the next stop still runs.
void stop_services(const ServiceList& services, const AppHandle& app);

// The services of one run, in start order, and how far their start went.
// The set-up hook registers it as managed state; the exit clean-up stops
// what it holds.
class StartedServices {
 public:
  // Starts each service of `services` in order. When a start fails (an
  // error, or an exception, whose text becomes the error), the services
  // started before it are stopped in reverse, the failure is logged and its
  // error answered; the failed one and those after it never count as started.
  Result<void> start(ServiceList services, ServiceContext& context);

  // Stops every started service, the last started first. Services not
  // started are never stopped. May run again (every stop is repeatable).
  void stop_all(const AppHandle& app);

  // The names of the started services, in start order.
  std::vector<std::string> started() const;

 private:
  // The started services; the lock is not held while a stop runs.
  std::vector<Service> snapshot() const;

  mutable std::mutex mutex_;
  ServiceList started_;
};

}  // namespace vorn
