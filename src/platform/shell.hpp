#pragma once
// The webview application shell: windows by label, the application's own
// origin serving the embedded web interface, the IPC bridge from the page to
// native commands, events from native code to every view, and the run loop
// with its events. Two backends implement it: GTK + WebKitGTK
// (shell_gtk/) and a headless one (shell_headless/) that keeps windows as
// records, for the IPC harness and tests that need no display.
//
// Threads: `run` owns the calling thread (the loop thread) until the loop
// ends. `exit`, `request_restart`, `run_on_loop`, `end_with_setup_error`,
// `emit` and `emit_to` may be called from any thread. Every handler of
// ShellConfig runs on the loop thread, except `invoke`, which runs on the
// shell's IPC worker pool.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/shell_call.hpp"
#include "base/result.hpp"

namespace vorn::platform {

// The settings of one window that the shell honours.
struct WindowSpec {
  std::string label = "main";
  // A path inside the application's assets ("index.html"), or an absolute URL.
  std::string url = "index.html";
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<double> x;
  std::optional<double> y;
  bool center = false;
  bool resizable = true;
  bool maximized = false;
  bool fullscreen = false;
  bool visible = true;
  bool decorations = true;
  bool focus = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool dark = false;  // theme: dark when true, the system's otherwise
  bool zoom_hotkeys_enabled = false;
  std::optional<bool> devtools;
  std::optional<std::string> user_agent;
};

// One answer of the application's own origin.
struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
  std::string body;
};

// Answers a request of the application's origin. `path` is the request URL
// after the authority: path, query and fragment as the view sent them
// ("/index.html?x=1"; "/" for the root).
using AssetHandler = std::function<AssetResponse(std::string_view path)>;

enum class PageLoadEvent { Started, Finished };
// "started" or "finished".
std::string_view page_load_event_name(PageLoadEvent event);

enum class WindowEventKind { CloseRequested, Destroyed };
struct WindowEvent {
  std::string label;
  WindowEventKind kind;
};

// One event of the run loop. An exit request may be prevented by the handler.
class RunEvent {
 public:
  enum class Kind { Ready, ExitRequested, Exit };
  RunEvent(Kind kind, std::optional<int> code) : kind_(kind), code_(code) {}
  Kind kind() const { return kind_; }
  // The exit code asked for (ExitRequested from `exit`, and Exit).
  std::optional<int> code() const { return code_; }
  void prevent_exit() { prevented_ = true; }
  bool exit_prevented() const { return prevented_; }

 private:
  Kind kind_;
  std::optional<int> code_;
  bool prevented_ = false;
};

// Refusal check for the shell's own commands ("plugin:..."): the error text
// when the calling window may not call the command, nothing when it may.
using AclCheck =
    std::function<std::optional<std::string>(std::string_view command, std::string_view window_label)>;

// What "plugin:app|name", "|version" and "|identifier" answer.
struct AppInfo {
  std::string name;
  std::string version;
  std::string identifier;
};

// The view's failure kinds as the recovery understands them.
inline constexpr int WEB_PROCESS_EXITED = 1;        // crashed or killed (memory limit included)
inline constexpr int WEB_PROCESS_UNRESPONSIVE = 2;  // stopped answering

class Shell;

struct ShellConfig {
  // The custom scheme of the application's origin: "<scheme>://localhost".
  std::string scheme = "vorn-app";
  // Created in order when the loop is ready, before `setup` runs.
  std::vector<WindowSpec> windows;
  AssetHandler assets;
  // Application commands (names not starting with "plugin:") from the
  // application's own content; runs on the IPC worker pool, never on the
  // loop thread. The message's reply may be used from any thread, once.
  std::function<void(platform::InvokeMessage)> invoke;
  // The shell's own commands are checked here first; without a check every
  // one of them is refused.
  AclCheck acl;
  AppInfo app;
  std::function<void(std::string_view label, PageLoadEvent event)> on_page_load;
  // Runs once, after the windows exist; an error ends the start.
  std::function<Result<void>(Shell& shell)> setup;
  std::function<void(const WindowEvent& event)> on_window_event;
  std::function<void(RunEvent& event)> on_run_event;
  std::function<void(std::string_view label, int kind)> on_web_process_failed;
  // The program's arguments, the program path first (used by a restart).
  std::vector<std::string> argv;
  // The URL schemes of the application's links: an argument that is a link
  // of one of them is what "deep-link|get_current" answers (the desktop
  // starts the program with the link it opens).
  std::vector<std::string> deep_link_schemes;
  // Where the views keep their storage (local storage, caches); nothing
  // keeps it in memory only for the run.
  std::optional<std::string> web_data_dir;
  // Lets a WebDriver (WebKitWebDriver) take control of the views, for the
  // end-to-end tests. Off unless the program was started with
  // AUTOMATION_FLAG. When on, storage is kept in memory only
  // (web_data_dir is ignored), the driver's session gets the window "main",
  // and the end of the session ends the application.
  bool automation = false;
};

// The program argument that turns `ShellConfig::automation` on.
inline constexpr std::string_view AUTOMATION_FLAG = "--automation";

class Shell {
 public:
  virtual ~Shell() = default;

  // Runs the loop until the application exits; returns the exit code. A
  // failure of the windows or of the set-up hook ends it with the error
  // "Failed to setup app: {}".
  virtual Result<int> run() = 0;

  // Asks the application to exit with `code`: the run handler sees an exit
  // request (which it may prevent), then every window is destroyed, the run
  // handler sees the exit, and `run` returns `code`.
  virtual void exit(int code) = 0;

  // Exits as `exit(0)` does, then starts the program again with the same
  // arguments in place of this process.
  virtual void request_restart() = 0;

  // Runs `task` on the loop thread.
  virtual void run_on_loop(std::function<void()> task) = 0;
  // Ends the run as a failed set-up hook does, for a hook that finishes its
  // work after `setup` returned: every window is destroyed and `run` answers
  // "Failed to setup app: {error}". Nothing happens once an exit has begun.
  virtual void end_with_setup_error(std::string error) = 0;

  // Sends an event to every view (to the view of `label` for emit_to).
  // Events wait until the page has said that it is ready.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  virtual void emit_to(std::string_view label, std::string_view event, std::string payload_json) = 0;

  // Windows. Call these on the loop thread.
  virtual Result<void> create_window(const WindowSpec& spec) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  virtual void destroy_window(std::string_view label) = 0;
  virtual Result<void> reload(std::string_view label) = 0;

  // The application's own origin, "<scheme>://localhost".
  virtual std::string origin() const = 0;

  // Runs `function_body` as an async function in the top frame of the view
  // of `label` and hands its awaited result as JSON text (or the error) to
  // `done` on the loop thread. Diagnostics and tests; the headless backend
  // has no page and answers an error.
  virtual void evaluate_script(std::string_view label, std::string function_body,
                               std::function<void(Result<std::string>)> done) = 0;
};

std::unique_ptr<Shell> make_gtk_shell(ShellConfig config);
std::unique_ptr<Shell> make_headless_shell(ShellConfig config);

}  // namespace vorn::platform
