#pragma once
// Checks that a test leaves no process behind. The test process becomes a
// child subreaper, so a grandchild whose parent ended is re-parented to it
// (not to init) and still counts as left behind.
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/process.hpp"

namespace vorn::test {

void become_subreaper();

// Live (not zombie) descendants of this process.
std::vector<int> live_descendants();

// Reaps zombie children of this process that nobody else waits for.
void reap_stray_zombies();

// True when `pid` is alive (exists and is not a zombie).
bool process_alive(int pid);

// The value of `key` in a /proc status file ("/proc/<pid>/status",
// "/proc/thread-self/status"), blanks after the colon removed; empty when absent.
std::string proc_status_field(const std::string& status_path, const std::string& key);

// Waits until every descendant has ended (reaping strays); answers those
// still alive after `timeout`.
std::vector<int> wait_for_no_descendants(std::chrono::milliseconds timeout);

// Reads "name pid" lines from the child's stdout (taking it) until a line
// "ready" or a silence of the tests' patience; answers the pids by name. The form printed
// by tests/fakes/process_tree.sh.
std::map<std::string, int> read_named_pids(vorn::platform::Child& child);

// Path of a file under tests/fakes.
std::string fake_path(const std::string& name);

// Base fixture: a subreaper in SetUp, and in TearDown a failure for every
// process left behind (which is then killed, so one test cannot spoil the
// next).
class NoLeftoverProcesses : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

}  // namespace vorn::test
