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

#include "lib/app.hpp"
#include "lib/panic.hpp"
#include "lib/runtime.hpp"

int main(int, char**) {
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

  vorn::HeadlessApp app = vorn::build_headless_app({});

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
  vorn::runtime().shutdown();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
