#pragma once
// The log facade. Every record carries a target (the module path, such as
// "app_lib::commands::journal"), the source file and line, and a level.
// Records are discarded until a sink is installed (the logging plug-in of the
// set-up hook installs the rotating file sink); tests install a capturing one.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace vorn::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

struct Record {
  Level level;
  std::string_view target;
  const char* file;
  int line;
  std::string_view message;
};

using Sink = std::function<void(const Record&)>;

// Installs `sink` (or removes the current one when empty) and returns the one
// it replaces. `min_level` filters before the message is formatted.
Sink install(Sink sink, Level min_level = Level::Info);
bool installed();
bool enabled(Level level);
void write(Level level, std::string_view target, const char* file, int line, std::string_view message);

std::string_view level_name(Level level);

template <class... Args>
void logf(Level level, std::string_view target, const char* file, int line,
          fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level)) return;
  std::string text = fmt::format(f, std::forward<Args>(args)...);
  write(level, target, file, line, text);
}

}  // namespace vorn::log

#define VLOG_AT(level, target, ...) \
  ::vorn::log::logf((level), (target), __FILE__, __LINE__, __VA_ARGS__)
#define VLOG_TRACE(target, ...) VLOG_AT(::vorn::log::Level::Trace, target, __VA_ARGS__)
#define VLOG_DEBUG(target, ...) VLOG_AT(::vorn::log::Level::Debug, target, __VA_ARGS__)
#define VLOG_INFO(target, ...) VLOG_AT(::vorn::log::Level::Info, target, __VA_ARGS__)
#define VLOG_WARN(target, ...) VLOG_AT(::vorn::log::Level::Warn, target, __VA_ARGS__)
#define VLOG_ERROR(target, ...) VLOG_AT(::vorn::log::Level::Error, target, __VA_ARGS__)
