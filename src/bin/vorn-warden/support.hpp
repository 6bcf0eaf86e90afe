#pragma once
// Small helpers of the daemon: its log lines, system error texts, UTF-8
// checks and the environment. The daemon links none of the application's
// code, so these stand on their own.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::warden {

// Writes "[vorn-warden] " + text + a line end to standard error in one write.
void log_line(std::string_view text);

// "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

bool is_valid_utf8(std::string_view text);

// Reads one variable of the environment; nothing when it is unset.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_env(const char* name);

// True when a process with this id exists (zombies included).
bool process_exists(int pid);

}  // namespace vorn::warden
