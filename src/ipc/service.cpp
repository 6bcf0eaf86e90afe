/*
 * Starts the services in list order, remembers those that succeeded and stops them in reverse.
 * StartedServices::start adds a service to the shared list only after its start has succeeded, and
 * a failure undoes the earlier ones. The mutex guards that list alone: starts and stops run
 * without it, the stops on a copy.
 */
#include "ipc/service.hpp"

#include <exception>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "base/runtime.hpp"

namespace vorn {

namespace {

constexpr const char* TARGET = "app_lib";

}  // namespace

void stop_services(const ServiceList& services, const AppHandle& app) {
  // Services A, B, C stop as C, B, A, so a service can still rely on those started before it while
  // it stops.
  for (auto it = services.rbegin(); it != services.rend(); ++it) {
    if (it->stop) run_guarded([&] { it->stop(app); });
  }
}

ServiceRuntime ServiceRuntime::real() {
  ServiceRuntime r;
  r.after = [](std::chrono::seconds delay, std::function<void()> start) {
    runtime().run_after(std::chrono::duration_cast<std::chrono::milliseconds>(delay), std::move(start));
  };
  // Nobody joins a detached thread, so the body must own, or otherwise keep alive, whatever it
  // uses.
  r.spawn_thread = [](std::function<void()> body) { vorn::spawn_thread("", std::move(body)).detach(); };
  return r;
}

void ServiceContext::after_deferral(std::function<void()> start) const {
  // Wrapped before the branch, so the immediate call and the delayed one are guarded alike.
  auto guarded = [start = std::move(start)]() mutable { run_guarded(start); };
  // A ServiceRuntime not made by real() may have no timer, and calling an empty std::function
  // would throw; the start then runs at once.
  if (deferral_secs == 0 || !runtime.after) {
    guarded();
    return;
  }
  runtime.after(std::chrono::seconds(deferral_secs), std::move(guarded));
}

Result<void> StartedServices::start(ServiceList services, ServiceContext& context) {
  for (auto& service : services) {
    // Stays a success when the service has no start, so a stop-only service is still recorded and
    // later stopped.
    Result<void> started;
    if (service.start) {
      try {
        started = service.start(context);
      } catch (const std::exception& e) {
        started = err(e.what());
      } catch (...) {
        started = err("unknown exception");
      }
    }
    if (!started) {
      auto before = snapshot();
      VLOG_ERROR(TARGET, "set-up: {} failed to start ({}) \u2014 stopping the {} service(s) started before it",
                 service.name, started.error(), before.size());
      stop_services(before, context.app);
      {
        std::lock_guard<std::mutex> l(mutex_);
        // Emptied so that a later stop_all does not stop the same services again.
        started_.clear();
      }
      return started;
    }
    std::lock_guard<std::mutex> l(mutex_);
    started_.push_back(std::move(service));
  }
  return {};
}

void StartedServices::stop_all(const AppHandle& app) { stop_services(snapshot(), app); }

std::vector<std::string> StartedServices::started() const {
  std::lock_guard<std::mutex> l(mutex_);
  std::vector<std::string> out;
  for (const auto& s : started_) out.push_back(s.name);
  return out;
}

std::vector<Service> StartedServices::snapshot() const {
  std::lock_guard<std::mutex> l(mutex_);
  // The copy is made under the lock, which is released on return; a stop that calls started()
  // therefore cannot deadlock on this non-recursive mutex.
  return started_;
}

}  // namespace vorn
