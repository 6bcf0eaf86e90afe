#pragma once
// What both backends of the shell do the same way around their run loop: the
// start (windows, set-up hook, ready event) and starting the program again
// after a restart.
#include <string>
#include <vector>

#include "lib/result.hpp"
#include "platform/shell.hpp"

namespace vorn::platform {

// Creates the configured windows in order, then runs the set-up hook (a throw
// becomes its error), then hands the ready event to the run handler. The
// first failure ends the start and is returned.
Result<void> start_shell(Shell& shell, const ShellConfig& config);

// Starts the program again with `argv` (the program path first; nothing to
// do when empty). A failure is logged.
void start_program_again(const std::vector<std::string>& argv);

}  // namespace vorn::platform
