/*
 * Lets any thread drive a shell that belongs to the loop thread. A call from elsewhere is queued
 * as a task, and the caller waits on a future that the task fulfils; a call on the loop thread
 * goes straight through. The shell pointer and the list of open message boxes share one lock, and
 * detaching clears both in one step. After that, calls find no shell and fall back to an empty
 * answer, an error or no action.
 */
#include "webview_recovery/shell_host.hpp"

#include <chrono>
#include <future>
#include <list>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "manifest/window_spec.hpp"
#include "platform/message_box.hpp"
#include "webview_recovery/policy.hpp"

namespace vorn::webview_recovery {

namespace {

// How long a call from another thread waits for the loop.
constexpr std::chrono::seconds LOOP_CALL_TIMEOUT{15};

class ShellHost final : public WindowHost, public std::enable_shared_from_this<ShellHost> {
 public:
  // The constructing thread is remembered as the loop thread, and later calls are told apart by
  // it.
  ShellHost(platform::Shell& shell, std::vector<manifest::MainWindowConfig> configs, Dialogs dialogs)
      : shell_(&shell), loop_thread_(std::this_thread::get_id()), configs_(std::move(configs)), dialogs_(dialogs) {}

  // Emptying the list under the lock makes a later `take` return false, so no promise is set
  // twice, which would throw. The waiting threads are answered after the lock is released.
  void detach() {
    std::list<std::shared_ptr<std::promise<MessageBoxAnswer>>> boxes;
    {
      std::lock_guard<std::recursive_mutex> l(mutex_);
      shell_ = nullptr;
      boxes.swap(boxes_);
    }
    for (auto& p : boxes) p->set_value(std::nullopt);
  }

  std::vector<manifest::MainWindowConfig> window_configs() const override { return configs_; }

  bool has_window(std::string_view label) override {
    // The label is copied into a string because the queued task may outlive the caller's view of
    // it. No answer from the loop reads as no window.
    return on_loop<bool>([l = std::string(label)](platform::Shell& s) { return s.has_window(l); }).value_or(false);
  }

  Result<void> destroy_window(std::string_view label) override {
    return on_loop<Result<void>>([l = std::string(label)](platform::Shell& s) -> Result<void> {
             s.destroy_window(l);
             return {};
           })
        .value_or(err("the application loop has ended"));
  }

  Result<void> create_window(const manifest::MainWindowConfig& config) override {
    platform::WindowSpec spec = manifest::window_spec_from(config);
    return on_loop<Result<void>>([spec](platform::Shell& s) { return s.create_window(spec); })
        .value_or(err("the application loop has ended"));
  }

  Result<void> reload(std::string_view label) override {
    return on_loop<Result<void>>([l = std::string(label)](platform::Shell& s) { return s.reload(l); })
        .value_or(err("the application loop has ended"));
  }

  MessageBoxAnswer message_box(const MessageBoxSpec& box) override {
    if (dialogs_ == Dialogs::Headless) return platform::headless_message_box_answer(box);
    // The box is shown by a task on the loop, so waiting for it here would block the very thread
    // that has to show it.
    if (std::this_thread::get_id() == loop_thread_) {
      VLOG_ERROR(LOG_TARGET, "a blocking message box was asked for on the loop thread \u2014 treated as closed");
      return std::nullopt;
    }
    auto promise = std::make_shared<std::promise<MessageBoxAnswer>>();
    auto future = promise->get_future();
    {
      // Check, registration and queueing share one lock: either `detach` finds this box in the
      // list and answers it, or the shell is already null here.
      std::lock_guard<std::recursive_mutex> l(mutex_);
      if (!shell_) return std::nullopt;
      boxes_.push_back(promise);
      auto self = shared_from_this();
      shell_->run_on_loop([self, box, promise] {
        platform::show_gtk_message_box(box, [self, promise](MessageBoxAnswer answer) {
          // Whoever removes the promise from the list is the one who sets it.
          if (self->take(promise)) promise->set_value(answer);
        });
      });
    }
    // Waits without a time limit, as the user may take any time; an answer or `detach` ends it.
    return future.get();
  }

  void exit(int code) override {
    // Held across the call so that the shell cannot be detached between the test and its use.
    std::lock_guard<std::recursive_mutex> l(mutex_);
    if (shell_) shell_->exit(code);
  }

  void request_restart() override {
    std::lock_guard<std::recursive_mutex> l(mutex_);
    if (shell_) shell_->request_restart();
  }

  bool loop_ended() override {
    std::lock_guard<std::recursive_mutex> l(mutex_);
    return shell_ == nullptr;
  }

 private:
  // Removes a pending box; false when detach already answered it.
  bool take(const std::shared_ptr<std::promise<MessageBoxAnswer>>& p) {
    std::lock_guard<std::recursive_mutex> l(mutex_);
    for (auto it = boxes_.begin(); it != boxes_.end(); ++it)
      if (*it == p) {
        boxes_.erase(it);
        return true;
      }
    return false;
  }

  // Runs `f` on the loop thread and returns its result, or none when the shell is gone, the wait
  // times out or the task is dropped. After a timeout the queued task may still run, so none does
  // not prove that nothing happened.
  template <class R>
  std::optional<R> on_loop(std::function<R(platform::Shell&)> f) {
    if (std::this_thread::get_id() == loop_thread_) {
      std::lock_guard<std::recursive_mutex> l(mutex_);
      if (!shell_) return std::nullopt;
      return f(*shell_);
    }
    auto promise = std::make_shared<std::promise<std::optional<R>>>();
    auto future = promise->get_future();
    {
      std::lock_guard<std::recursive_mutex> l(mutex_);
      if (!shell_) return std::nullopt;
      // Keeps the host alive until the queued task has run or been discarded.
      auto self = shared_from_this();
      shell_->run_on_loop([self, f, promise] {
        std::optional<R> out;
        {
          std::lock_guard<std::recursive_mutex> l(self->mutex_);
          // Tested again because `detach` may have come between queueing and running.
          if (self->shell_) out = f(*self->shell_);
        }
        promise->set_value(std::move(out));
      });
    }
    // The lock is already released here, since the task needs it on the loop thread before it can
    // answer.
    if (future.wait_for(LOOP_CALL_TIMEOUT) != std::future_status::ready) return std::nullopt;
    try {
      return future.get();
    } catch (const std::future_error&) {
      return std::nullopt;  // the loop dropped the task
    }
  }

  // Guards `shell_` and `boxes_`; the other members stay unchanged after construction and are read
  // without it. Recursive, so a shell call made under it may lead back into the host on the same
  // thread.
  std::recursive_mutex mutex_;
  platform::Shell* shell_;
  std::thread::id loop_thread_;
  std::vector<manifest::MainWindowConfig> configs_;
  Dialogs dialogs_;
  std::list<std::shared_ptr<std::promise<MessageBoxAnswer>>> boxes_;
};

}  // namespace

std::shared_ptr<WindowHost> attach_shell_host(const AppHandle& app, platform::Shell& shell,
                                              std::vector<manifest::MainWindowConfig> configs, Dialogs dialogs) {
  auto host = std::make_shared<ShellHost>(shell, std::move(configs), dialogs);
  app.states().manage(std::make_shared<WindowHostState>(WindowHostState{host}));
  return host;
}

void detach_shell_host(const AppHandle& app) {
  // A host of another type is left alone. The state stays registered, so later callers still find
  // the host, now without a shell.
  if (auto state = app.try_state<WindowHostState>())
    if (auto host = std::dynamic_pointer_cast<ShellHost>(state->host)) host->detach();
}

}  // namespace vorn::webview_recovery
