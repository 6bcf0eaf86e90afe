#pragma once
// The window host over the running application shell. Calls from other
// threads are carried onto the loop and waited for; calls on the loop thread
// run at once. Once the loop has ended (`detach`), every call does nothing
// and a waiting message box reads as closed.
#include <memory>
#include <vector>

#include "ipc/app_handle.hpp"
#include "manifest/window_config.hpp"
#include "platform/shell.hpp"
#include "webview_recovery/window_host.hpp"

namespace vorn::webview_recovery {

// How the host asks the user: GTK message dialogs, or the headless answers
// of the test setting (platform/message_box.hpp).
enum class Dialogs { Gtk, Headless };

// Registers the host for `shell` with `app` (as WindowHostState). Call on the
// thread that then runs the shell's loop, before `run`; `configs` are the
// application's configured windows.
std::shared_ptr<WindowHost> attach_shell_host(const AppHandle& app, platform::Shell& shell,
                                              std::vector<manifest::MainWindowConfig> configs, Dialogs dialogs);

// The loop has ended: the shell must no longer be reached.
void detach_shell_host(const AppHandle& app);

}  // namespace vorn::webview_recovery
