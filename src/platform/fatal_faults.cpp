#include "platform/fatal_faults.hpp"

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>

namespace vorn::platform {

namespace {

constexpr int FAULT_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t ALT_STACK_BYTES = 64 * 1024;

std::atomic<FatalFaultCallback> g_callback{nullptr};
struct sigaction g_previous[5];
std::terminate_handler g_previous_terminate = nullptr;
// Set once the first fault is being reported, so a fault inside the report
// (or terminate followed by abort) reports only once.
std::atomic<bool> g_reported{false};
alignas(16) char g_alt_stack[ALT_STACK_BYTES];

int index_of(int signo) {
  for (int i = 0; i < 5; ++i)
    if (FAULT_SIGNALS[i] == signo) return i;
  return -1;
}

void report(std::uint32_t code) noexcept {
  if (g_reported.exchange(true)) return;
  if (auto cb = g_callback.load()) cb(code);
}

void on_fault(int signo, siginfo_t*, void*) {
  report(fatal_fault_code(signo));
  // Die as before: put the earlier disposition back and raise the signal
  // again. It stays blocked until this handler returns; a hardware fault
  // also recurs when the faulting instruction runs again.
  int i = index_of(signo);
  if (i >= 0) sigaction(signo, &g_previous[i], nullptr);
  raise(signo);
}

[[noreturn]] void on_terminate() noexcept {
  report(fatal_fault_code(SIGABRT));
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

}  // namespace

std::uint32_t fatal_fault_code(int signo) {
  switch (signo) {
    case SIGSEGV: return 0xC0000005u;
    case SIGILL: return 0xC000001Du;
    case SIGFPE: return 0xC0000094u;
    case SIGBUS: return 0xC0000006u;
    case SIGABRT: return 0xC0000409u;
    default: return 0;
  }
}

void install_fatal_fault_handler(FatalFaultCallback callback) {
  g_callback.store(callback);
  static std::once_flag once;
  std::call_once(once, [] {
    stack_t ss{};
    ss.ss_sp = g_alt_stack;
    ss.ss_size = sizeof g_alt_stack;
    ss.ss_flags = 0;
    sigaltstack(&ss, nullptr);
    for (int i = 0; i < 5; ++i) {
      struct sigaction sa {};
      sa.sa_sigaction = on_fault;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
      sigaction(FAULT_SIGNALS[i], &sa, &g_previous[i]);
    }
    g_previous_terminate = std::set_terminate(on_terminate);
  });
}

}  // namespace vorn::platform
