#pragma once
// Fatal errors ("panics"). An exception that escapes the body of a thread, a
// task or a blocking job is a panic of that thread, task or job only: the
// panic hook runs on the thread where it happened, then that thread (task,
// job) ends and the rest of the program goes on.
//
// `panic_log_hook` logs "PANIC at {file}:{line}:{column}: {payload}" at error
// level under the target "app_lib" (discarded while no log sink is
// installed), then runs the hook that was installed before it.
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <thread>

namespace vorn {

struct PanicInfo {
  std::string file;        // source location; "<unknown>" when the error carries none
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::optional<std::string> message;  // the payload when it is text
};

using PanicHook = std::function<void(const PanicInfo&)>;

// The hook that runs when no other is installed: it prints
// "thread '{name}' panicked at {location}:\n{payload}" to standard error.
void default_panic_hook(const PanicInfo& info);

// Installs `hook` (the default one when empty) and returns the one it replaces.
PanicHook set_panic_hook(PanicHook hook);
// Runs the installed hook. Never throws.
void run_panic_hook(const PanicInfo& info) noexcept;

// "{file}:{line}:{column}"
std::string panic_location_text(const PanicInfo& info);
// The payload text, or "<non-string panic payload>".
std::string panic_payload_text(const PanicInfo& info);

// A panic raised on purpose, carrying its source location.
class Panic : public std::runtime_error {
 public:
  Panic(const std::string& message, std::source_location where)
      : std::runtime_error(message), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

[[noreturn]] void panic(const std::string& message,
                        std::source_location where = std::source_location::current());

// Describes a caught exception: a Panic gives its location and text, any
// other std::exception its what() text, anything else no text.
PanicInfo panic_info_from(std::exception_ptr error);

// Runs `body`; an escaping exception is reported through the panic hook.
// Returns false when the body panicked.
bool run_guarded(const std::function<void()>& body) noexcept;

// The fatal-error hook of the program: logs, then calls `previous`.
PanicHook make_panic_log_hook(PanicHook previous);
// Installs make_panic_log_hook(<the hook installed so far>).
void install_panic_log_hook();

// The name given to the current thread by spawn_thread ("main" or "<unnamed>" otherwise).
std::string current_thread_name();
void set_current_thread_name(std::string name);

// Starts a thread that runs `body` under `name`. An exception escaping the
// body is a panic of this thread only: the hook runs and the thread ends.
// Throws std::system_error when the thread cannot be created.
std::thread spawn_thread(std::string name, std::function<void()> body);

}  // namespace vorn
