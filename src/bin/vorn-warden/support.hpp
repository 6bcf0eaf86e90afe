#pragma once
// Small helpers of the daemon: its log lines, and the names it takes from the
// core it shares with the application (system error texts, the UTF-8 check,
// the environment reader).
#include <string_view>

#include "base/env.hpp"
#include "base/os_error.hpp"
#include "base/text/utf8.hpp"

namespace vorn::warden {

// Writes "[vorn-warden] " + text + a line end to standard error in one write.
void log_line(std::string_view text);

using vorn::EnvReader;

}  // namespace vorn::warden
