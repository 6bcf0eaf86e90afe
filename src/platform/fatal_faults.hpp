#pragma once
// Fatal faults of the process: SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT
// (std::terminate ends in SIGABRT too). An installed callback runs on the
// thread that faulted, on an alternate signal stack, before the process dies
// exactly as it would have without it (the previous disposition is restored
// and the signal raised again).
//
// The callback runs in a process in an undefined state: it may only use
// async-signal-safe calls, take no lock and allocate nothing.
#include <cstdint>

namespace vorn::platform {

// Receives the Windows exception code that corresponds to the fault.
using FatalFaultCallback = void (*)(std::uint32_t code) noexcept;

// SEGV -> 0xC0000005, ILL -> 0xC000001D, FPE -> 0xC0000094, BUS -> 0xC0000006,
// ABRT -> 0xC0000409; 0 for any other signal.
std::uint32_t fatal_fault_code(int signo);

// Installs the handlers once (later calls only replace the callback) and
// gives the calling thread an alternate signal stack.
void install_fatal_fault_handler(FatalFaultCallback callback);

}  // namespace vorn::platform
