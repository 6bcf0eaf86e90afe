#include "lib/startup_shell.hpp"

#include <algorithm>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "ipc/app.hpp"
#include "platform/process/process.hpp"
#include "platform/shell_headless/shell_headless.hpp"
#include "lib/boot_services.hpp"
#include "lib/exit_cleanup.hpp"
#include "lib/setup_hook.hpp"
#include "lib/setup_run.hpp"
#include "manifest/assets/serve.hpp"
#include "lib/ipc/dispatch.hpp"
#include "base/log.hpp"
#include "manifest/deep_links.hpp"
#include "base/panic.hpp"
#include "ipc/states.hpp"
#include "startup_watchdog/watchdog.hpp"
#include "webview_recovery/recovery.hpp"
#include "manifest/window_spec.hpp"
#include "webview_recovery/shell_host.hpp"

namespace vorn::startup {

void invoke_application_command(const AppHandle& app, platform::InvokeMessage message) {
  // A command may need what the set-up hook registers: it waits for the hook.
  wait_for_setup(app);
  ipc::invoke(app, std::move(message));
}

namespace {

// The set-up hook with this build's services; without the registration of
// the URL scheme when `register_url_scheme` is false. With `page_first`, the
// brain engine starts once the window's first page has loaded.
std::function<Result<void>(const AppHandle&, platform::Shell&, const StartupValues&)> setup_hook(
    bool register_url_scheme, bool page_first) {
  return [register_url_scheme, page_first](const AppHandle& app, platform::Shell& shell,
                                           const StartupValues& values) -> Result<void> {
    BootOptions options;
    options.register_url_scheme = register_url_scheme;
    options.page_first = page_first;
    options.migration = values.migration;
    start_setup_off_loop(app, shell, boot_service_list(options));
    return {};
  };
}

}  // namespace

AppHooks AppHooks::defaults() {
  AppHooks h;
  h.invoke = invoke_application_command;
  // The hook runs on its own thread while the window's page loads
  // (lib/setup_run.hpp); the events below that act on its outcome are put
  // off until it has finished.
  h.setup = setup_hook(true, false);
  h.run_event = [](const AppHandle& app, platform::RunEvent& e) {
    if (e.kind() == platform::RunEvent::Kind::ExitRequested) {
      const int code = e.code().value_or(0);
      if (defer_until_setup_finished(app, [code](platform::Shell& shell) { shell.exit(code); })) {
        e.prevent_exit();
        return;
      }
    }
    ExitEvent kind = e.kind() == platform::RunEvent::Kind::ExitRequested ? ExitEvent::ExitRequested
                     : e.kind() == platform::RunEvent::Kind::Exit        ? ExitEvent::Exit
                                                                         : ExitEvent::Other;
    if (on_run_event(app, kind)) e.prevent_exit();
  };
  h.window_event = [](const AppHandle& app, const platform::WindowEvent& e) {
    if (e.kind != platform::WindowEventKind::Destroyed) return;
    auto destroyed = [app, label = e.label](platform::Shell&) { on_main_window_destroyed(app, label); };
    if (!defer_until_setup_finished(app, destroyed)) on_main_window_destroyed(app, e.label);
  };
  h.page_loaded = [](const AppHandle&, std::string_view label, platform::PageLoadEvent e) {
    startup_watchdog::on_main_page_loaded(label, e == platform::PageLoadEvent::Finished);
  };
  h.web_process_failed = [](const AppHandle& app, std::string_view label, int kind) {
    auto failed = [app, label = std::string(label), kind](platform::Shell&) {
      webview_recovery::on_webview_process_failed(app, label, kind);
    };
    if (!defer_until_setup_finished(app, failed)) webview_recovery::on_webview_process_failed(app, label, kind);
  };
  return h;
}

ShellParts shell_parts_from_manifest(std::shared_ptr<const manifest::ApplicationManifest> m) {
  ShellParts parts;
  parts.identifier = m->config.identifier;
  parts.app = platform::AppInfo{m->package_info.name, m->package_info.version.to_string(), m->config.identifier};
  for (const auto& w : m->config.app.windows)
    if (w.create) parts.windows.push_back(manifest::window_spec_from(w));
  parts.window_configs = m->config.app.windows;
  std::string origin = std::string(APP_SCHEME) + "://localhost";
  parts.assets = [m, origin](std::string_view path) {
    assets::ServeOptions options;
    options.table = &m->assets.table();
    options.policy = m->config.app.security.csp.value_or("");
    options.origin = origin;
    assets::Response r = assets::serve(options, path);
    platform::AssetResponse out;
    out.status = r.status;
    out.content_type = r.content_type;
    for (auto& h : r.headers)
      if (h.first != "Content-Type") out.headers.push_back(h);
    out.body.assign(r.body.begin(), r.body.end());
    return out;
  };
  parts.acl = [m](std::string_view command, std::string_view label) -> std::optional<std::string> {
    // The bridge lets only the application's own content call: a local caller.
    auto r = m->permissions.authorize(command, label, label, manifest::CallerOrigin{true, {}});
    if (r) return std::nullopt;
    return r.error();
  };
  return parts;
}

namespace {

int g_signal_pipe_write = -1;
std::atomic<platform::Shell*> g_shell{nullptr};
std::atomic<bool> g_exit_requested{false};

// Ends the run in order once the shell exists (at once if it does).
void request_exit() {
  g_exit_requested.store(true);
  if (platform::Shell* shell = g_shell.load()) shell->exit(0);
}

void on_exit_signal(int sig) {
  int saved = errno;
  char byte = static_cast<char>(sig);
  if (g_signal_pipe_write >= 0 && ::write(g_signal_pipe_write, &byte, 1) == 1) {
    // A second signal while the orderly exit runs ends the program at once.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(sig, &dfl, nullptr);
  }
  errno = saved;
}

// SIGTERM, SIGINT and SIGHUP end the run in order, with its exit clean-up:
// the handler writes one byte to a pipe and a thread of ours acts on it.
void install_exit_signals() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  g_signal_pipe_write = fds[1];
  struct sigaction sa {};
  sa.sa_handler = on_exit_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &sa, nullptr);
  int read_fd = fds[0];
  std::thread([read_fd] {
    char byte;
    while (::read(read_fd, &byte, 1) == 1) request_exit();
  }).detach();
}

}  // namespace

AssembledApp assemble_shell(ShellParts parts, const StartupValues& values, Backend backend, AppPaths paths,
                            AppHooks hooks) {
  AssembledApp app;
  app.states = std::make_shared<StateRegistry>();
  app.paths = std::make_shared<const AppPaths>(std::move(paths));

  // The handle reaches the shell once it exists; events before that go nowhere.
  auto shell_slot = std::make_shared<std::atomic<platform::Shell*>>(nullptr);
  app.handle = AppHandle(app.states, app.paths, [shell_slot](std::string_view event, std::string payload_json) {
    if (platform::Shell* shell = shell_slot->load()) {
      shell->emit(event, std::move(payload_json));
    }
  });

  // The shell's plug-ins (deep links, dialogs, process control, opening URLs)
  // are part of the shell itself; their commands are answered there.

  ManagedStateInputs inputs;
  inputs.start_mode.mode = values.start_mode.mode;
  inputs.start_mode.consecutive = values.start_mode.consecutive;
  inputs.applied_from_version = values.applied_from;
  inputs.relay_port = values.relay_port;
  register_managed_states(*app.states, inputs);

  platform::ShellConfig config;
  config.windows = std::move(parts.windows);
  config.assets = std::move(parts.assets);
  config.acl = std::move(parts.acl);
  config.app = std::move(parts.app);
  config.argv = values.args;
  config.deep_link_schemes.assign(manifest::DEEP_LINK_SCHEMES.begin(), manifest::DEEP_LINK_SCHEMES.end());
  if (app.paths->local_data) config.web_data_dir = (*app.paths->local_data / "webview").string();
  config.automation = std::find(values.args.begin(), values.args.end(), platform::AUTOMATION_FLAG) != values.args.end();

  AppHandle handle = app.handle;
  if (hooks.page_loaded)
    config.on_page_load = [handle, f = hooks.page_loaded](std::string_view label, platform::PageLoadEvent e) {
      f(handle, label, e);
    };
  config.setup = [handle, f = hooks.setup, values](platform::Shell& shell) -> Result<void> {
    if (!f) return {};
    return f(handle, shell, values);
  };
  if (hooks.window_event)
    config.on_window_event = [handle, f = hooks.window_event](const platform::WindowEvent& e) { f(handle, e); };
  if (hooks.run_event)
    config.on_run_event = [handle, f = hooks.run_event](platform::RunEvent& e) { f(handle, e); };
  if (hooks.web_process_failed)
    config.on_web_process_failed = [handle, f = hooks.web_process_failed](std::string_view label, int kind) {
      f(handle, label, kind);
    };
  auto invoke = hooks.invoke ? hooks.invoke : AppHooks::defaults().invoke;
  config.invoke = [handle, invoke](platform::InvokeMessage m) { invoke(handle, std::move(m)); };

  app.shell = backend == Backend::Gtk ? platform::make_gtk_shell(std::move(config))
                                      : platform::make_headless_shell(std::move(config));
  shell_slot->store(app.shell.get());
  return app;
}

int run(const std::vector<std::string>& args, Backend backend, const StartupServices& services, HeadlessIo io) {
  // 1. Fatal-error hook. A write to a closed pipe or socket must fail with
  //    EPIPE rather than end the program, from the first moment on.
  install_panic_log_hook();
  platform::ignore_sigpipe();

  // 2. Restart registration: Linux has no restart facility for a crashed
  //    program, so this always takes the failure path.
  VLOG_WARN("app_lib", "RegisterApplicationRestart failed (crash auto-relaunch unavailable): {}",
            os_error_text(ENOTSUP));

  // 3. The manifest, on its own 8 MiB thread.
  auto manifest = std::make_shared<const manifest::ApplicationManifest>(
      build_on_manifest_thread<manifest::ApplicationManifest>(
          [] { return manifest::manifest_thread_main(assets::embedded_table()); }));
  ShellParts parts = shell_parts_from_manifest(std::move(manifest));

  // 4. - 10.
  auto values = prepare(args, parts.identifier, services);
  if (!values) return 0;  // handed over to the staged installer

  // 11. The shell and its loop.
  auto window_configs = parts.window_configs;
  AppHooks hooks = AppHooks::defaults();
  hooks.setup = setup_hook(io.register_url_scheme, backend == Backend::Gtk);
  const bool driven = backend == Backend::Headless && io.drive;
  if (driven) {
    // A driver takes the place of the page: it starts once the set-up hook
    // has run, and its end ends the run.
    hooks.run_event = [inner = hooks.run_event, drive = io.drive](const AppHandle& app, platform::RunEvent& e) {
      inner(app, e);
      if (e.kind() != platform::RunEvent::Kind::Ready) return;
      platform::Shell* shell = g_shell.load();
      std::thread([drive, shell, app] {
        set_current_thread_name("headless-input");
        // The hook goes on on its own thread after the ready event.
        wait_for_setup(app);
        run_guarded([&] { drive(*shell); });
        request_exit();
      }).detach();
    };
  }
  AssembledApp app = assemble_shell(std::move(parts), *values, backend, app_paths_from_env(), std::move(hooks));
  if (backend == Backend::Headless && io.events) platform::headless::set_event_sink(*app.shell, io.events);
  if (services.manage_states) services.manage_states(app.handle);
  // The view recovery and the startup watchdog reach the windows through the
  // host while the loop runs; a relaunch first runs this instance's exit
  // clean-up.
  webview_recovery::default_recovery_deps().exit_cleanup = [](const AppHandle& handle) { run_exit_cleanup(handle); };
  webview_recovery::attach_shell_host(
      app.handle, *app.shell, std::move(window_configs),
      backend == Backend::Gtk ? webview_recovery::Dialogs::Gtk : webview_recovery::Dialogs::Headless);
  g_shell.store(app.shell.get());
  if (g_exit_requested.load()) app.shell->exit(0);
  if (backend == Backend::Headless && !driven) {
    // Without a window the program is driven by its input: its end ends the run.
    std::thread([] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
      }
      request_exit();
    }).detach();
  }
  auto code = app.shell->run();
  join_setup_thread(app.handle);
  g_shell.store(nullptr);
  webview_recovery::detach_shell_host(app.handle);
  if (!code) {
    std::fprintf(stderr, "vorn-studio: error while running the application: %s\n", code.error().c_str());
    return 101;
  }
  return *code;
}

int program_main(const std::vector<std::string>& args, Backend backend, HeadlessIo io) {
  return program_main(args, backend, StartupServices::defaults(), std::move(io));
}

int program_main(const std::vector<std::string>& args, Backend backend, const StartupServices& services,
                 HeadlessIo io) {
  set_current_thread_name("main");
  keep_crypto_state_until_exit();
  // SIGPIPE is ignored by `run`'s first step.
  install_exit_signals();
  return run(args, backend, services, std::move(io));
}

void desktop_main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  const char* headless = std::getenv("VORN_HEADLESS");
  Backend backend = headless && std::string_view(headless) == "1" ? Backend::Headless : Backend::Gtk;
  int code = program_main(args, backend);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(code);
}

}  // namespace vorn::startup
