#pragma once
// Drives a shell from a test: the shell's loop runs on the test's main
// thread, the test body on a thread of its own, with helpers that run page
// scripts and wait for conditions.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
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

// The GTK shell's windows, read and changed on the loop thread (from the
// test body's thread).
struct WindowSize {
  int width = 0;
  int height = 0;
};
std::string window_title(platform::Shell& shell, std::string_view label);
WindowSize window_size(platform::Shell& shell, std::string_view label);
// Asks for a new size; the window manager and the window's minimum decide.
void resize_window(platform::Shell& shell, std::string_view label, int width, int height);
// Takes a picture of the window of `label`, saves it as PNG at `png_path`
// and answers how many colours a grid of every `step`-th pixel shows (0 while
// there is no picture).
std::size_t window_colours(platform::Shell& shell, std::string_view label, const std::string& png_path, int step);

// A loopback HTTP server (127.0.0.1, a free port) for pages that report back:
// serves `pages` (path to HTML) and keeps the body of every POST to "/report".
class ReportServer {
 public:
  explicit ReportServer(std::map<std::string, std::string> pages);
  ~ReportServer();
  ReportServer(const ReportServer&) = delete;
  ReportServer& operator=(const ReportServer&) = delete;

  int port() const;  // not above 0 when binding failed
  // "http://127.0.0.1:<port><path>"
  std::string url(std::string_view path) const;
  std::vector<std::string> reports() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::test
