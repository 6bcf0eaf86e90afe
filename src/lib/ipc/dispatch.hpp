#pragma once
// The dispatcher of IPC commands. Every shell (the GTK window, the headless
// shell, the IPC harness, tests) hands each call to `invoke`:
//
//   vorn::ipc::invoke(app, std::move(message));
//
// which runs `dispatch_ipc_command` and, for a name that is not one of the
// 159 commands, rejects the call with "Command {} not found". Every call is
// answered exactly once through the message's reply: synchronous commands and
// the dispatcher's own arms before `invoke` returns, asynchronous commands
// later from the runtime (base/runtime.hpp).
#include <string>
#include <string_view>
#include <vector>

#include "ipc/app_handle.hpp"
#include "ipc/command.hpp"
#include "platform/shell_call.hpp"

namespace vorn::ipc {

// The table of every command, in a fixed order.
const std::vector<Command>& command_table();

// The command of that exact name (case-sensitive, nothing trimmed), or null.
const Command* find_command(std::string_view name);

// Names of the commands whose body is not built yet, in table order.
std::vector<std::string> unimplemented_commands();

// Routes one call. Returns false, without answering, when the name is unknown.
bool dispatch_ipc_command(const AppHandle& app, platform::InvokeMessage message);

// Runs one call of `command` (a table row or any other command built with
// ipc/command.hpp) by the calling convention; answers exactly once.
void dispatch_command(const Command& command, const AppHandle& app, platform::InvokeMessage message);

// dispatch_ipc_command, then the shell's "Command {} not found" for an unknown name.
void invoke(const AppHandle& app, platform::InvokeMessage message);

}  // namespace vorn::ipc
