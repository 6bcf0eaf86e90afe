#pragma once
// What the view recovery and the startup watchdog need of the application
// shell: the main window (look up, destroy, rebuild from its configuration,
// reload), a native message box, exit and restart. The shell adapter
// (shell_host.hpp) implements it over the running shell; tests may give
// their own. Every member may be called from any thread; calls made on the
// loop thread run at once, calls from other threads are carried onto the
// loop and waited for.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/app_handle.hpp"
#include "manifest/window_config.hpp"
#include "base/result.hpp"
#include "platform/message_box.hpp"

namespace vorn::webview_recovery {

// The native message box: kind, title, text and button labels (the first
// is the affirmative one), and the chosen button's index or none.
using platform::MessageBoxAnswer;
using platform::MessageBoxKind;
using MessageBoxSpec = platform::MessageBox;

class WindowHost {
 public:
  virtual ~WindowHost() = default;

  // The application's configured windows (the manifest's records).
  virtual std::vector<manifest::MainWindowConfig> window_configs() const = 0;
  virtual bool has_window(std::string_view label) = 0;
  // Asks the window to be destroyed; the destruction may complete later.
  virtual Result<void> destroy_window(std::string_view label) = 0;
  // Builds a window with its view from `config`.
  virtual Result<void> create_window(const manifest::MainWindowConfig& config) = 0;
  virtual Result<void> reload(std::string_view label) = 0;
  // Shows a modal box with no parent window and blocks the calling thread
  // (never the loop thread) until it is answered.
  virtual MessageBoxAnswer message_box(const MessageBoxSpec& spec) = 0;
  // The normal exit path with its clean-up.
  virtual void exit(int code) = 0;
  // Ends the loop and starts the program anew.
  virtual void request_restart() = 0;
  // True once the application's loop has ended and the run is being taken
  // down: a message box open then was withdrawn, not answered.
  virtual bool loop_ended() { return false; }
};

// The host, as a managed state so handlers reach it through the handle.
struct WindowHostState {
  std::shared_ptr<WindowHost> host;
};

// The host registered with `app`, or null.
std::shared_ptr<WindowHost> window_host(const AppHandle& app);

}  // namespace vorn::webview_recovery
