// Program entry of vorn-studio. Until the window shell exists this runs the
// headless start: the application is assembled with its managed states and
// the process waits until SIGTERM or SIGINT arrives or its standard input
// ends, then exits with code 0.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <string_view>

#include "lib/app.hpp"
#include "lib/crash_guard.hpp"
#include "lib/exit_cleanup.hpp"
#include "lib/panic.hpp"
#include "lib/runtime.hpp"
#include "lib/setup_hook.hpp"

int main(int argc, char** argv) {
  vorn::set_current_thread_name("main");
  vorn::install_panic_log_hook();
  std::signal(SIGPIPE, SIG_IGN);

  // Block the ending signals in every thread (threads inherit the mask) and
  // take them here with sigwait.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGUSR1);  // sent by the input reader at end of input
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);

  // Crash guard: classify this start, then arm this run's marker.
  vorn::HeadlessOptions options;
  bool restarted = false;
  for (int i = 0; i < argc; ++i) restarted = restarted || std::string_view(argv[i]) == "--restarted-after-crash";
  if (auto folder = vorn::local_app_data_dir_for(vorn::BUNDLE_IDENTIFIER)) {
    options.states.start_mode = vorn::evaluate_startup_crash_state(*folder, restarted);
    vorn::arm_crash_marker(*folder / std::string(vorn::CRASH_MARKER_FILE));
  }
  vorn::HeadlessApp app = vorn::build_headless_app(std::move(options));
  if (auto setup = vorn::setup_app(app.handle, vorn::BootServices::defaults()); !setup) {
    std::fprintf(stderr, "Failed to setup app: %s\n", setup.error().c_str());
    return 101;
  }

  std::thread input([] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    ::kill(::getpid(), SIGUSR1);
  });
  input.detach();

  int sig = 0;
  sigwait(&ending, &sig);
  vorn::run_exit_cleanup(app.handle);
  vorn::runtime().shutdown();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
