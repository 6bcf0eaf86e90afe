#pragma once
// The parts of the command table, one function per group of commands
// (command_table_*.cpp). Only dispatch.cpp puts them together.
#include <vector>

#include "lib/ipc/command.hpp"

namespace vorn::ipc::table {

std::vector<Command> journal_project_file_commands();
std::vector<Command> git_and_tool_commands();
std::vector<Command> agent_chat_browser_commands();
std::vector<Command> brain_commands();
std::vector<Command> teams_updater_app_commands();

}  // namespace vorn::ipc::table
