#include "support/shell_driver.hpp"

#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <thread>

namespace vorn::test {

Result<int> drive_shell(platform::Shell& shell, const std::function<void(platform::Shell&)>& body,
                        std::function<Result<void>(platform::Shell&)>& setup_slot) {
  auto previous = setup_slot;
  std::thread worker;
  setup_slot = [&, previous](platform::Shell& s) -> Result<void> {
    if (previous)
      if (auto r = previous(s); !r) return r;
    worker = std::thread([&s, &body] {
      int code = 0;
      try {
        body(s);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "test body threw: %s\n", e.what());
        code = 99;
      }
      s.exit(code);
    });
    return {};
  };
  auto result = shell.run();
  if (worker.joinable()) worker.join();
  return result;
}

void on_loop(platform::Shell& shell, const std::function<void()>& task) {
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  shell.run_on_loop([task, done] {
    task();
    done->set_value();
  });
  f.wait();
}

Result<nlohmann::json> eval_js(platform::Shell& shell, std::string_view label, const std::string& function_body,
                               std::chrono::milliseconds timeout) {
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto future = promise->get_future();
  std::string l(label);
  shell.run_on_loop([&shell, l, function_body, promise] {
    shell.evaluate_script(l, function_body, [promise](Result<std::string> r) { promise->set_value(std::move(r)); });
  });
  if (future.wait_for(timeout) != std::future_status::ready) return err("script timed out");
  auto r = future.get();
  if (!r) return err(r.error());
  auto j = nlohmann::json::parse(*r, nullptr, false);
  if (j.is_discarded()) return err("script result is not JSON: " + *r);
  return j;
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

}  // namespace vorn::test
