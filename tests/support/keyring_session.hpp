#pragma once
// A private desktop session for credential-store tests: a dbus-daemon of our
// own (no service activation at all) and, optionally, a real
// gnome-keyring-daemon on it, unlocked with a password read on stdin. HOME,
// XDG_RUNTIME_DIR and the XDG folders of both point into a temporary folder
// before they start. stop() (and the destructor) ends every process started
// here; leftover_processes() finds any process that still refers to the
// temporary folder.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include "support/patience.hpp"

namespace vorn::test {

struct ProgramRun {
  int exit_code = -1;  // -1 when killed after the time-out
  std::string out;
  std::string err;
};

// Runs a program (found in PATH) to its end with exactly `env` as its
// environment and `input` on its stdin; killed after `timeout`.
ProgramRun run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       std::string_view input = {},
                       std::chrono::milliseconds timeout = kPatience);

class KeyringSession {
 public:
  struct Options {
    bool start_keyring = true;
    bool unlock = true;  // false: the daemon starts with no unlocked "login" keyring
    std::string password = "vorn-test-password";
  };

  KeyringSession();
  explicit KeyringSession(Options options);
  ~KeyringSession();
  KeyringSession(const KeyringSession&) = delete;
  KeyringSession& operator=(const KeyringSession&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const std::string& bus_address() const { return bus_address_; }
  // The environment given to the daemons and to tools run in the session.
  std::vector<std::string> env() const;
  // Points this process's session bus at the private bus. Call before any
  // GIO code of this process first asks for the session bus.
  void export_bus_address() const;

  pid_t keyring_pid() const { return keyring_pid_; }
  pid_t bus_pid() const { return bus_pid_; }
  // SIGSTOP: the daemon keeps its bus name but never answers again.
  void freeze_keyring();

  // `secret-tool lookup service com.vorn.app account <account>` in the session.
  ProgramRun secret_tool_lookup(std::string_view account) const;
  ProgramRun secret_tool_store(std::string_view account, std::string_view value) const;

  // Ends the daemons (keyring first), waits for them and removes the folder.
  void stop();
  // Processes (other than this one) whose environment or command line names
  // the session folder.
  std::vector<pid_t> leftover_processes() const;

 private:
  void start_bus();
  void start_keyring();
  bool name_has_owner(const std::string& name) const;

  Options options_;
  std::filesystem::path root_;
  std::string root_text_;
  std::string bus_address_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
  bool stopped_ = false;
};

// A test suite that shares one keyring session (unlocked gnome-keyring on a
// private bus), whose bus is this process's session bus. At the end of the
// suite the session stops, and a process of it still running fails the
// suite.
class KeyringSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  static KeyringSession* session;
};

}  // namespace vorn::test
