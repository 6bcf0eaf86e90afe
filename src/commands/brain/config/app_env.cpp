/*
 * Looks a variable up through a replaceable reader, or else in the child overlay and then the real
 * environment.
 */
#include "commands/brain/config/app_env.hpp"

#include <mutex>

#include "platform/process/process.hpp"

namespace vorn::commands::brain::config {

namespace {

std::mutex reader_mutex;
EnvReader test_reader;

std::optional<std::string> overlay_then_inherited(const char* name) {
  for (const auto& [key, value] : platform::child_env_overlay()) {
    if (key == name) return value;
  }
  return real_env(name);
}

}  // namespace

std::optional<std::string> app_env_var(const char* name) {
  EnvReader reader;
  {
    std::lock_guard<std::mutex> l(reader_mutex);
    reader = test_reader;
  }
  // Runs on a copy with the mutex already released, so a slow reader holds up no other lookup or
  // replacement.
  if (reader) return reader(name);
  return overlay_then_inherited(name);
}

EnvReader set_app_env_reader_for_test(EnvReader reader) {
  std::lock_guard<std::mutex> l(reader_mutex);
  EnvReader previous = std::move(test_reader);
  test_reader = std::move(reader);
  return previous;
}

}  // namespace vorn::commands::brain::config
