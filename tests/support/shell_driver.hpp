#pragma once
// Drives a shell from a test: the shell's loop runs on the test's main
// thread, the test body on a thread of its own, with helpers that run page
// scripts and wait for conditions.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/result.hpp"
#include "platform/shell.hpp"

namespace vorn::test {

// Runs `shell` until `body` returns (then exits with code 0) and returns what
// `run` returned. `body` runs on its own thread once the set-up hook ran.
// A test whose body throws ends with exit code 99.
Result<int> drive_shell(platform::Shell& shell, const std::function<void(platform::Shell&)>& body,
                        std::function<Result<void>(platform::Shell&)>& setup_slot);

// Runs `function_body` as an async function in the page of `label`; its
// awaited result as JSON, or the error.
Result<nlohmann::json> eval_js(platform::Shell& shell, std::string_view label, const std::string& function_body,
                               std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Runs `task` on the loop thread and waits for it.
void on_loop(platform::Shell& shell, const std::function<void()>& task);

// Polls `pred` every 20 ms until it holds or `timeout` passes.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace vorn::test
