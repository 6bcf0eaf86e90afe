#pragma once
// Assembly of the application shell, the last stage of start-up: the managed
// states in their fixed order, the handlers (page load, set-up hook, window
// events, run events, IPC invocations), then the shell itself.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ipc/app_handle.hpp"
#include "platform/shell_call.hpp"
#include "manifest/manifest.hpp"
#include "base/result.hpp"
#include "lib/startup.hpp"
#include "platform/shell.hpp"

namespace vorn::startup {

// What the manifest gives the shell.
struct ShellParts {
  std::string identifier;
  platform::AppInfo app;
  std::vector<platform::WindowSpec> windows;  // created when the loop is ready
  // Every configured window, as the manifest records it (a rebuild of a
  // window starts from its record).
  std::vector<manifest::MainWindowConfig> window_configs;
  platform::AssetHandler assets;              // the application's origin
  platform::AclCheck acl;                     // the shell's own commands
};

// The program's handlers. Each module that owns one sets it; an empty one
// does nothing.
struct AppHooks {
  std::function<void(const AppHandle&, std::string_view label, platform::PageLoadEvent)> page_loaded;
  std::function<Result<void>(const AppHandle&, platform::Shell&, const StartupValues&)> setup;
  std::function<void(const AppHandle&, const platform::WindowEvent&)> window_event;
  std::function<void(const AppHandle&, platform::RunEvent&)> run_event;
  std::function<void(const AppHandle&, std::string_view label, int kind)> web_process_failed;
  // Every IPC invocation of an application command (on the IPC worker pool).
  std::function<void(const AppHandle&, platform::InvokeMessage)> invoke;

  static AppHooks defaults();
};

struct AssembledApp {
  std::shared_ptr<StateRegistry> states;
  std::shared_ptr<const AppPaths> paths;
  AppHandle handle;
  std::unique_ptr<platform::Shell> shell;
};

// Registers the fourteen managed states with the values of start-up, installs
// the handlers and builds the shell of `backend`. Nothing runs yet.
AssembledApp assemble_shell(ShellParts parts, const StartupValues& values, Backend backend, AppPaths paths,
                            AppHooks hooks);

// The custom scheme of the application's origin ("vorn-app://localhost"):
// not the deep-link scheme "vorn".
inline constexpr std::string_view APP_SCHEME = "vorn-app";

// What the shell takes from the manifest, which it owns from then on: the
// windows to create, the application's origin served from the embedded
// assets with the page policy, and the permission table for its own commands.
ShellParts shell_parts_from_manifest(std::shared_ptr<const manifest::ApplicationManifest> manifest);

// The application's command dispatcher with the shell's "Command {} not found".
void invoke_application_command(const AppHandle& app, platform::InvokeMessage message);

}  // namespace vorn::startup
