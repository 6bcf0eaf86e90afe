/*
 * Turns escaped exceptions into reports through one process-wide hook. run_guarded catches what a
 * body throws, panic_info_from flattens it into a PanicInfo, and run_panic_hook hands that to the
 * installed hook. The hook slot is shared by all threads under one mutex, and an empty slot stands
 * for default_panic_hook.
 */
#include "base/panic.hpp"

#include <cstdio>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/log.hpp"

namespace vorn {
namespace {

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
// Callers hold hook_mutex() while they touch this slot. As a function-local static it is built on
// first use, whatever the order of static initialisation.
PanicHook& hook_slot() {
  static PanicHook h;
  return h;
}
thread_local std::string t_thread_name;

}  // namespace

std::string current_thread_name() { return t_thread_name.empty() ? "<unnamed>" : t_thread_name; }
void set_current_thread_name(std::string name) { t_thread_name = std::move(name); }

std::string panic_location_text(const PanicInfo& info) {
  return fmt::format("{}:{}:{}", info.file, info.line, info.column);
}

std::string panic_payload_text(const PanicInfo& info) {
  return info.message ? *info.message : std::string("<non-string panic payload>");
}

void default_panic_hook(const PanicInfo& info) {
  std::string text = fmt::format("thread '{}' panicked at {}:\n{}\n", current_thread_name(),
                                 panic_location_text(info), panic_payload_text(info));
  // A single write of the finished text keeps the reports of two threads from mixing mid-line.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

PanicHook set_panic_hook(PanicHook hook) {
  std::lock_guard<std::mutex> g(hook_mutex());
  PanicHook previous = hook_slot() ? hook_slot() : PanicHook(default_panic_hook);
  hook_slot() = std::move(hook);
  return previous;
}

void run_panic_hook(const PanicInfo& info) noexcept {
  PanicHook hook;
  {
    std::lock_guard<std::mutex> g(hook_mutex());
    // The copy is called after the lock is released, so a hook may itself call set_panic_hook
    // without deadlock, and a swap cannot destroy the hook while it runs.
    hook = hook_slot();
  }
  try {
    if (hook) {
      hook(info);
    } else {
      default_panic_hook(info);
    }
  } catch (...) {
    // A hook that fails itself has nowhere left to report to.
  }
}

void panic(const std::string& message, std::source_location where) { throw Panic(message, where); }

PanicInfo panic_info_from(std::exception_ptr error) {
  PanicInfo info;
  info.file = "<unknown>";
  try {
    // A null error skips the rethrow and leaves "<unknown>", 0:0 and no message. Panic is caught
    // ahead of std::exception because it derives from it.
    if (error) std::rethrow_exception(error);
  } catch (const Panic& p) {
    info.file = p.where().file_name();
    info.line = p.where().line();
    info.column = p.where().column();
    info.message = p.what();
  } catch (const std::exception& e) {
    info.message = e.what();
  } catch (...) {
  }
  return info;
}

bool run_guarded(const std::function<void()>& body) noexcept {
  try {
    body();
    return true;
  } catch (...) {
    run_panic_hook(panic_info_from(std::current_exception()));
    return false;
  }
}

PanicHook make_panic_log_hook(PanicHook previous) {
  if (!previous) previous = default_panic_hook;
  return [previous = std::move(previous)](const PanicInfo& info) {
    VLOG_ERROR("app_lib", "PANIC at {}: {}", panic_location_text(info), panic_payload_text(info));
    previous(info);
  };
}

void install_panic_log_hook() {
  // set_panic_hook hands back the hook installed so far; wrap it and put the
  // wrapper in its place.
  std::lock_guard<std::mutex> g(hook_mutex());
  // The lock spans both the read and the replacement, so a hook set in between cannot be lost.
  // Calling set_panic_hook here would lock the same non-recursive mutex twice.
  PanicHook previous = hook_slot() ? hook_slot() : PanicHook(default_panic_hook);
  hook_slot() = make_panic_log_hook(std::move(previous));
}

std::thread spawn_thread(std::string name, std::function<void()> body) {
  return std::thread([name = std::move(name), body = std::move(body)]() mutable {
    set_current_thread_name(std::move(name));
    // An exception leaving a thread's function would end the process through std::terminate, so
    // the body runs guarded.
    run_guarded(body);
  });
}

}  // namespace vorn
