#pragma once
// The IPC harness (vorn-ipc) run as the interface would run the program: its
// own start-up, in a temporary home, talked to line by line on its standard
// input and output. At the end of its input it runs the exit clean-up.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/unique_fd.hpp"
#include "platform/process/process.hpp"
#include "support/studio_home.hpp"
#include "support/patience.hpp"

namespace vorn::test {

class IpcHarnessTest : public TempHomeTest {
 protected:
  using Stop = std::function<bool(const nlohmann::json&)>;

  // Starts the harness in `home_` (studio_env, headless) with `extra_env`
  // laid over that environment and `args` after the program; its stderr goes
  // nowhere.
  void start(const EnvOverlay& extra_env = {}, const std::vector<std::string>& args = {});

  // Writes `request` and a line break to the harness's input.
  void send(const nlohmann::json& request);

  // Output lines until one satisfies `stop` (that one included); fails the
  // test after `read_limit_`. While `stop` looks at a line, `pending_line_`
  // holds it as the harness wrote it.
  std::vector<std::string> read_until(const Stop& stop);

  // The answer to the call of `id`, and the event of that name.
  static Stop answer(int id);
  static Stop event(const std::string& name);

  std::chrono::milliseconds read_limit_ = kPatience;
  platform::Child harness_;
  UniqueFd in_;
  UniqueFd out_;
  std::string pending_;
  std::string pending_line_;
};

}  // namespace vorn::test
