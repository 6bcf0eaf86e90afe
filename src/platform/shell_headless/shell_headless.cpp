// The headless backend of the shell: the same run loop, run events, window
// records and IPC routing as the GTK backend, without a display.
#include "platform/shell_headless/shell_headless.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/panic.hpp"
#include "base/text/json_document.hpp"
#include "base/text/json_nesting.hpp"
#include "platform/shell_backend.hpp"
#include "platform/shell_plugins.hpp"
#include "platform/shell_pool.hpp"

namespace vorn::platform {

using nlohmann::json;
using headless::EventSink;

namespace {

// Runs queued tasks on the thread that called `run`, which owns the window records. Other threads
// reach those records by posting a task. Application commands bypass the queue and go to the
// worker pool, or run on the caller.
class HeadlessShell final : public Shell {
 public:
  explicit HeadlessShell(ShellConfig config)
      : config_(std::move(config)), pool_(std::make_unique<IpcWorkerPool>(4)) {}
  // The pool goes first because its destructor still runs queued jobs, and those use `config_` and
  // may post to the queue. In plain member order it would outlive `mutex_`, `cv_` and `tasks_`,
  // which are declared after it.
  ~HeadlessShell() override { pool_.reset(); }

  Result<int> run() override {
    // Start-up is itself a task, so anything posted before `run` is ahead of it in the queue.
    post([this] { start(); });
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return !tasks_.empty() || quit_; });
        if (tasks_.empty() && quit_) break;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // The task runs without the lock, since tasks post further tasks and call `quit`, which both
      // take `mutex_`.
      run_guarded(task);
      std::lock_guard<std::mutex> lock(mutex_);
      // Once a task has called `quit`, the loop ends here and whatever is still queued is left
      // unrun.
      if (quit_) break;
    }
    return end_.result(config_);
  }

  // The exit is queued even when called on the loop thread, so the current task finishes first.
  void exit(int code) override {
    post([this, code] { begin_exit(code); });
  }

  void request_restart() override {
    // The restart is noted before the exit is queued, so that it is already recorded when
    // `begin_exit` runs.
    end_.request_restart();
    exit(0);
  }

  void run_on_loop(std::function<void()> task) override { post(std::move(task)); }

  void end_with_setup_error(std::string error) override {
    post([this, error = std::move(error)]() mutable {
      // An error that arrives once the exit is under way is dropped and does not replace the
      // outcome of that exit.
      if (!end_.exiting()) fail_setup(std::move(error));
    });
  }

  void emit(std::string_view event, std::string payload_json) override { emit_to("", event, std::move(payload_json)); }

  void emit_to(std::string_view label, std::string_view event, std::string payload_json) override {
    // The sink is copied under the lock and called outside it, so a sink that emits, posts or
    // replaces itself does not deadlock on `mutex_`.
    EventSink sink;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sink = sink_;
    }
    if (sink) sink(label, event, payload_json);
  }

  Result<void> create_window(const WindowSpec& spec) override {
    // A duplicate label is refused before anything changes: the first record stays and no
    // page-load event is sent.
    if (windows_.contains(spec.label)) return errf("a window with the label `{}` already exists", spec.label);
    windows_.emplace(spec.label, spec);
    if (config_.on_page_load) {
      // With no page to load, both events follow at once. The record is already stored, so a
      // handler that asks for the window finds it.
      config_.on_page_load(spec.label, PageLoadEvent::Started);
      config_.on_page_load(spec.label, PageLoadEvent::Finished);
    }
    return {};
  }

  bool has_window(std::string_view label) const override { return windows_.contains(std::string(label)); }

  std::vector<std::string> window_labels() const override {
    std::vector<std::string> out;
    for (auto& [label, w] : windows_) out.push_back(label);
    return out;
  }

  // An unknown label is ignored without an event. The record goes before the event, so the handler
  // no longer sees the window. Losing the last window starts an exit without a code, unless the
  // handler has already begun one.
  void destroy_window(std::string_view label) override {
    if (windows_.erase(std::string(label)) == 0) return;
    if (config_.on_window_event) config_.on_window_event(WindowEvent{std::string(label), WindowEventKind::Destroyed});
    if (windows_.empty() && !end_.exiting()) begin_exit(std::nullopt);
  }

  Result<void> reload(std::string_view label) override {
    if (!has_window(label)) return errf("no window with the label `{}`", label);
    if (config_.on_page_load) {
      config_.on_page_load(label, PageLoadEvent::Started);
      config_.on_page_load(label, PageLoadEvent::Finished);
    }
    return {};
  }

  std::string origin() const override { return config_.scheme + "://localhost"; }

  void evaluate_script(std::string_view, std::string, std::function<void(Result<std::string>)> done) override {
    // The callback runs before this function returns, on the calling thread.
    done(err("the headless shell has no page"));
  }

  void set_sink(EventSink sink) {
    std::lock_guard<std::mutex> lock(mutex_);
    sink_ = std::move(sink);
  }

  void invoke(platform::InvokeMessage message, bool on_caller = false) {
    // Shell commands are queued for the loop thread even when `on_caller` is set; the flag matters
    // for application commands alone.
    if (message.command.starts_with("plugin:")) {
      // The permission check and the window records belong to the loop thread.
      post([this, m = std::make_shared<platform::InvokeMessage>(std::move(message))] { plugin(*m); });
      return;
    }
    if (!config_.invoke) {
      // Rejections are JSON texts, so the message is dumped as a JSON string, quotes included.
      message.reply.reject(json(fmt::format("Command {} not found", message.command)).dump());
      return;
    }
    if (on_caller) return config_.invoke(std::move(message));
    pool_->post([this, m = std::move(message)]() mutable { config_.invoke(std::move(m)); });
  }

 private:
  void post(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    cv_.notify_one();
  }

  void start() {
    if (auto r = start_shell(*this, config_); !r) fail_setup(r.error());
  }

  // Ends the run without the Destroyed events that `begin_exit` sends: the records are simply
  // cleared, and `run` then takes its result from `end_`.
  void fail_setup(std::string text) {
    end_.fail_setup(std::move(text));
    windows_.clear();
    quit();
  }

  void quit() {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
    cv_.notify_all();
  }

  void begin_exit(std::optional<int> code) {
    // When `begin` returns false nothing is touched: the windows stay and the loop goes on.
    if (!end_.begin(config_, code)) return;
    // The first record is looked up afresh each round because a Destroyed handler may change the
    // map. The label is copied out first, since erasing the record destroys its key.
    while (!windows_.empty()) {
      std::string label = windows_.begin()->first;
      windows_.erase(windows_.begin());
      if (config_.on_window_event) config_.on_window_event(WindowEvent{label, WindowEventKind::Destroyed});
    }
    end_.finish(config_);
    quit();
  }

  // Answers one shell command on the loop thread. Arguments come from the parsed value if there is
  // one, otherwise from the JSON text; a call with a byte payload keeps the empty object.
  void plugin(platform::InvokeMessage& m) {
    auto reject = [&](std::string_view text) { m.reply.reject(json(std::string(text)).dump()); };
    json args = json::object();
    if (m.payload_args && !m.payload_bytes) {
      args = std::move(m.payload_args->value);
    } else if (!m.payload_bytes) {
      // Depth is checked on the raw text, before the parser builds nested values from it.
      if (json_nests_deeper_than(m.payload_json))
        return reject(fmt::format("malformed IPC message: {}", TOO_DEEP_TEXT));
      auto doc = parse_json_document(m.payload_json);
      // Text that does not parse becomes a discarded value. It is not an object, so the lookups
      // below treat its fields as missing.
      args = doc ? std::move(doc->value) : json(json::value_t::discarded);
    }
    auto routed = plugins::route_common(m.command, m.window_label, args, config_);
    // A Result means the call is already answered or refused; a CommandName means this backend
    // must serve it.
    if (auto* answer = std::get_if<Result<std::string>>(&routed)) {
      if (*answer) m.reply.resolve(**answer);
      else reject(answer->error());
      return;
    }
    const auto& name = std::get<plugins::CommandName>(routed);
    const std::string& mod = name.module;
    const std::string& cmd = name.command;
    // A missing or non-string field reads as an empty string, so `emit_to` without a `target`
    // addresses all views, as `emit` does.
    auto text = [&](const char* key) {
      return args.is_object() && args.contains(key) && args[key].is_string() ? args[key].get<std::string>()
                                                                            : std::string();
    };
    if (mod == "event") {
      if (cmd == "listen") {
        if (!args.is_object() || !args.contains("handler")) return reject("missing field `handler`");
        // No listener is recorded, because events go to the sink regardless. The caller's handler
        // id comes back as the event id: handler 7 is answered with 7.
        return m.reply.resolve(args["handler"].dump());
      }
      if (cmd == "unlisten") return m.reply.resolve("null");
      std::string payload = args.is_object() && args.contains("payload") ? args["payload"].dump() : "null";
      if (cmd == "emit") {
        emit(text("event"), payload);
        return m.reply.resolve("null");
      }
      if (cmd == "emit_to") {
        emit_to(text("target"), text("event"), payload);
        return m.reply.resolve("null");
      }
    }
    if (mod == "window") {
      if (cmd == "get_all_windows") return m.reply.resolve(json(window_labels()).dump());
      // Decided before the window lookup, so the answer is the same for an unknown label.
      if (cmd == "activity_name" || cmd == "scene_identifier") return reject(plugins::not_found_text(name));
      // Without a label the command concerns the window that sent it.
      std::string label = text("label").empty() ? m.window_label : text("label");
      auto it = windows_.find(label);
      if (it == windows_.end()) return reject("window not found");
      const WindowSpec& w = it->second;
      if (cmd == "title") return m.reply.resolve(json(w.title).dump());
      // A record has no frame, so inner and outer size are the same figures.
      if (cmd == "inner_size" || cmd == "outer_size")
        return m.reply.resolve(json{{"width", w.width}, {"height", w.height}}.dump());
      if (cmd == "theme") return m.reply.resolve(json(w.dark ? "dark" : "light").dump());
      if (cmd == "is_resizable" || cmd == "is_maximizable") return m.reply.resolve(w.resizable ? "true" : "false");
      if (cmd == "is_maximized") return m.reply.resolve(w.maximized ? "true" : "false");
      if (cmd == "is_fullscreen") return m.reply.resolve(w.fullscreen ? "true" : "false");
      if (cmd == "is_decorated") return m.reply.resolve(w.decorations ? "true" : "false");
      if (cmd == "is_visible") return m.reply.resolve(w.visible ? "true" : "false");
      if (cmd == "scale_factor") return m.reply.resolve("1.0");
    }
    if (mod == "process" && cmd == "restart") {
      // The reply is given before the exit is queued, while the loop is still running.
      m.reply.resolve("null");
      return request_restart();
    }
    // Reached by commands of other modules and by unknown commands of the modules above.
    reject(plugins::unavailable_text(m.command));
  }

  ShellConfig config_;
  std::unique_ptr<IpcWorkerPool> pool_;
  // Guards `tasks_`, `quit_` and `sink_`. `windows_` is read and changed without it and so belongs
  // to the loop thread.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool quit_ = false;
  EventSink sink_;
  std::map<std::string, WindowSpec> windows_;
  RunEnd end_;
};

}  // namespace

std::unique_ptr<Shell> make_headless_shell(ShellConfig config) {
  return std::make_unique<HeadlessShell>(std::move(config));
}

namespace headless {

void set_event_sink(Shell& shell, EventSink sink) {
  if (auto* h = dynamic_cast<HeadlessShell*>(&shell)) h->set_sink(std::move(sink));
}

void invoke(Shell& shell, platform::InvokeMessage message) {
  auto* h = dynamic_cast<HeadlessShell*>(&shell);
  if (!h) {
    // The raw string keeps its inner quotes, which make it a valid JSON string like the other
    // rejections.
    message.reply.reject(R"("not a headless shell")");
    return;
  }
  h->invoke(std::move(message));
}

void invoke_on_caller(Shell& shell, platform::InvokeMessage message) {
  auto* h = dynamic_cast<HeadlessShell*>(&shell);
  if (!h) {
    message.reply.reject(R"("not a headless shell")");
    return;
  }
  h->invoke(std::move(message), true);
}

}  // namespace headless

}  // namespace vorn::platform
