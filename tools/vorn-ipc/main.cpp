// vorn-ipc: drives the application's IPC commands without a window.
//
// It is the program itself with the headless shell: the same start-up as
// vorn-studio (panic hook, crash guard and its marker, profile migration, the
// set-up hook with the project registry, the journal and the background
// services), its requests go through the shell's routing as a page's calls do
// (one call at a time, the application's commands are handed over on the input
// thread; with --concurrent on the shell's worker pool, as the window does, so
// a long body never holds up the lines after it), and the exit clean-up runs
// at the end. With --bare it only assembles the
// application (the managed states and the folders) and calls the dispatcher
// directly: no start-up, no set-up hook, no crash marker.
//
// Input, one JSON object a line on stdin:
//   {"id":N,"cmd":"name","args":{...}}      a call with named arguments
//   {"id":N,"cmd":"name","bytes":"<base64>"} a call with a raw-bytes payload
// Output, one JSON object a line on stdout:
//   {"id":N,"ok":value} or {"id":N,"err":value}   the answer of a call
//   {"event":"name","payload":value}             every event the application emits
// A line that is not a valid request is answered {"id":...,"err":"invalid request: ..."};
// a request nested deeper than 512 levels is refused unparsed, and one that is
// not valid UTF-8 is answered with its id where the id can be read.
// The data folders come from HOME, LOCALAPPDATA and APPDATA (XDG_* as fallbacks).
// Calls are sent in input order and each is answered before the next line is
// read, so a script runs deterministically; with --concurrent every call is
// sent as soon as its line is read. Answers and events are written out
// whenever the input has no more lines waiting, and never later than a few
// milliseconds after they came: an answer is not held back while the input
// thread runs the body of a later call. At the end of the input it
// waits until every call has been answered, runs the exit clean-up, then
// exits (0 after an orderly run).
//
//   vorn-ipc --list-unimplemented   prints the commands still without a body, one a line.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/app.hpp"
#include "lib/exit_cleanup.hpp"
#include "lib/ipc/dispatch.hpp"
#include "base/panic.hpp"
#include "base/runtime.hpp"
#include "lib/startup.hpp"
#include "base/text/base64.hpp"
#include "base/text/json_document.hpp"
#include "base/text/json_nesting.hpp"
#include "base/text/utf8.hpp"
#include "platform/shell.hpp"
#include "platform/shell_headless/shell_headless.hpp"
#include "platform/shell_pool.hpp"

using nlohmann::json;

namespace {

constexpr std::size_t BLOCK_BYTES = 64 * 1024;

std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// Standard output, buffered while lines of input are being handled: what is
// buffered goes out when the buffer is full, before the input is waited for,
// and at the latest HOLD after the first line of it came (a thread of its own
// writes it then, whatever the input thread is doing: a long body of a later
// call does not hold back the answers before it). While the harness waits
// (for input, for a call that answers later, or after the end of the input)
// every line goes out at once.
class Output {
 public:
  static constexpr auto HOLD = std::chrono::milliseconds(2);

  Output() { std::thread([this] { flusher(); }).detach(); }

  void line(std::string_view text) {
    std::lock_guard<std::mutex> g(mutex_);
    bool was_empty = buffer_.empty();
    buffer_.append(text);
    buffer_.push_back('\n');
    if (direct_ || buffer_.size() >= BLOCK_BYTES) {
      write_out();
    } else if (was_empty) {
      held_since_ = std::chrono::steady_clock::now();
      held_.notify_one();
    }
  }

  // The harness is about to wait (`waiting`), or goes on handling input.
  void set_waiting(bool waiting) {
    std::lock_guard<std::mutex> g(mutex_);
    direct_ = waiting;
    if (waiting) write_out();
  }

 private:
  // Lives as long as the process (the object is never destroyed).
  void flusher() {
    std::unique_lock<std::mutex> l(mutex_);
    for (;;) {
      held_.wait(l, [&] { return !buffer_.empty(); });
      auto due = held_since_ + HOLD;
      // Woken early only by a new first line, after the buffer went out.
      if (held_.wait_until(l, due, [&] { return buffer_.empty() || held_since_ + HOLD != due; })) continue;
      write_out();
    }
  }

  void write_out() {
    std::size_t done = 0;
    while (done < buffer_.size()) {
      ssize_t n = ::write(STDOUT_FILENO, buffer_.data() + done, buffer_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // nobody reads any more: the output is dropped
      done += static_cast<std::size_t>(n);
    }
    buffer_.clear();
  }

  std::mutex mutex_;
  std::condition_variable held_;
  std::chrono::steady_clock::time_point held_since_;
  std::string buffer_;
  bool direct_ = false;
};

// An answer or event value as a line carries it. Both are JSON text by the
// shell's contract (ipc::Reply, Shell::emit) and are copied as they are; text
// that spans lines is written on one, and text that is no JSON at all goes
// out as a JSON string.
std::string value_text(std::string text) {
  if (text.find_first_of("\r\n") == std::string::npos) return text;
  if (!vorn::json_nests_deeper_than(text)) {
    auto v = json::parse(text, nullptr, false);
    if (!v.is_discarded()) return dump(v);
  }
  return dump(json(std::move(text)));
}

std::string answer_line(const std::string& id, const char* key, std::string value) {
  std::string v = value_text(std::move(value));
  std::string line;
  line.reserve(id.size() + v.size() + 16);
  line.append("{\"id\":").append(id).append(",\"").append(key).append("\":").append(v).append("}");
  return line;
}

std::string event_line(std::string_view event, std::string payload) {
  std::string p = value_text(std::move(payload));
  std::string name = dump(json(std::string(event)));
  std::string line;
  line.reserve(name.size() + p.size() + 24);
  line.append("{\"event\":").append(name).append(",\"payload\":").append(p).append("}");
  return line;
}

// Reads the scalar value of the top-level key "id" from the start of a
// request, as far as the request can be read: the reading stops at the first
// fault, at a nesting deeper than the limit, or once the id is found.
class LeadingId {
 public:
  json id = nullptr;

  bool null() { return scalar(nullptr); }
  bool boolean(bool v) { return scalar(v); }
  bool number_integer(json::number_integer_t v) { return scalar(v); }
  bool number_unsigned(json::number_unsigned_t v) { return scalar(v); }
  bool number_float(json::number_float_t v, const json::string_t&) { return scalar(v); }
  bool string(json::string_t& v) { return scalar(v); }
  bool binary(json::binary_t&) { return scalar(nullptr); }
  bool start_object(std::size_t) { return open(); }
  bool start_array(std::size_t) { return open(); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& k) {
    at_id_ = depth_ == 1 && k == "id";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }

 private:
  bool scalar(json v) {
    if (!at_id_) return true;
    id = std::move(v);
    return false;
  }
  bool open() {
    if (at_id_) return false;  // an array or object as the id is not read
    return ++depth_ <= vorn::MAX_MESSAGE_NESTING;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  bool at_id_ = false;
};

json leading_id(std::string_view text) {
  LeadingId reader;
  json::sax_parse(text, &reader, json::input_format_t::json, false);
  return reader.id;
}

// Calls that were sent and not yet answered.
class Pending {
 public:
  void add() {
    std::lock_guard<std::mutex> g(mutex_);
    ++open_;
  }
  void done() {
    std::lock_guard<std::mutex> g(mutex_);
    if (--open_ == 0) cv_.notify_all();
  }
  bool idle() {
    std::lock_guard<std::mutex> g(mutex_);
    return open_ == 0;
  }
  void wait_all() {
    std::unique_lock<std::mutex> l(mutex_);
    cv_.wait(l, [&] { return open_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t open_ = 0;
};

using Send = std::function<void(vorn::platform::InvokeMessage)>;

// Reads the requests from standard input, in large blocks, and sends each
// call through `send`; returns at the end of the input once every call has
// been answered.
class Server {
 public:
  Server(Output& out, bool concurrent, Send send) : out_(out), concurrent_(concurrent), send_(std::move(send)) {}

  void serve() {
    std::string pending_text;
    std::vector<char> block(BLOCK_BYTES);
    for (;;) {
      out_.set_waiting(true);
      ssize_t n = ::read(STDIN_FILENO, block.data(), block.size());
      out_.set_waiting(false);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending_text.append(block.data(), static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t nl; (nl = pending_text.find('\n', start)) != std::string::npos; start = nl + 1)
        handle(std::string_view(pending_text).substr(start, nl - start));
      pending_text.erase(0, start);
    }
    if (!pending_text.empty()) handle(pending_text);
    pending_.wait_all();
    out_.set_waiting(true);
  }

 private:
  void refuse(const json& id, std::string_view why) {
    std::string line = "{\"id\":" + dump(id) + ",\"err\":" + dump(json("invalid request: " + std::string(why))) + "}";
    out_.line(line);
  }

  void handle(std::string_view text) {
    if (text.find_first_not_of(" \t\r") == std::string_view::npos) return;
    // Refused before parsing: copying or writing a value nested that deep
    // would run out of stack.
    if (vorn::json_nests_deeper_than(text)) return refuse(leading_id(text), vorn::TOO_DEEP_TEXT);
    // Read as the window's bridge reads a page's message: the arguments keep
    // the keys an object repeats, which the record readers refuse.
    auto document = vorn::parse_json_document(text);
    if (!document && !vorn::utf8_valid(text)) return refuse(leading_id(vorn::utf8_lossy(text)), "not valid UTF-8");
    if (!document || !document->value.is_object()) return refuse(nullptr, "not a JSON object");
    json& req = document->value;
    json id = nullptr;
    if (auto it = req.find("id"); it != req.end()) id = std::move(*it);
    auto cmd = req.find("cmd");
    if (cmd == req.end() || !cmd->is_string()) return refuse(id, "\"cmd\" must be a string");

    vorn::platform::InvokeMessage msg;
    msg.command = std::move(cmd->get_ref<std::string&>());
    if (auto bytes_field = req.find("bytes"); bytes_field != req.end()) {
      std::optional<std::vector<std::uint8_t>> bytes;
      if (bytes_field->is_string()) bytes = vorn::decode_base64(bytes_field->get_ref<const std::string&>());
      if (!bytes) return refuse(id, "\"bytes\" must be Base64 text");
      msg.payload_bytes = std::move(*bytes);
    } else if (req.contains("args")) {
      msg.payload_args = std::make_shared<vorn::JsonDocument>(document->take_member("args"));
    }
    pending_.add();
    // One of the two replies is called, once; it ends the call.
    auto* call = new OpenCall{this, dump(id)};
    msg.reply.resolve = [call](std::string v) { call->answer("ok", std::move(v)); };
    msg.reply.reject = [call](std::string v) { call->answer("err", std::move(v)); };
    send_(std::move(msg));
    if (!concurrent_ && !pending_.idle()) {
      // A call that answers later: what comes meanwhile (its events) goes out at once.
      out_.set_waiting(true);
      pending_.wait_all();
      out_.set_waiting(false);
    }
  }

  struct OpenCall {
    Server* server;
    std::string id;
    void answer(const char* key, std::string value) {
      server->out_.line(answer_line(id, key, std::move(value)));
      server->pending_.done();
      delete this;
    }
  };

  Output& out_;
  bool concurrent_;
  Send send_;
  Pending pending_;
};

// Today's assembly without the start-up: states and folders only, calls
// straight to the dispatcher.
[[noreturn]] void run_bare(Output& out, bool concurrent) {
  vorn::set_current_thread_name("main");
  vorn::install_panic_log_hook();
  vorn::HeadlessOptions options;
  options.on_event = [&out](const vorn::RecordedEvent& e) { out.line(event_line(e.name, e.payload_json)); };
  vorn::HeadlessApp app = vorn::build_headless_app(std::move(options));
  {
    // With --concurrent the calls run on a worker pool, as in the window.
    std::optional<vorn::platform::IpcWorkerPool> pool;
    if (concurrent) pool.emplace();
    Server(out, concurrent, [&app, &pool](vorn::platform::InvokeMessage m) {
      if (!pool) return vorn::ipc::invoke(app.handle, std::move(m));
      pool->post([&app, m = std::move(m)]() mutable { vorn::ipc::invoke(app.handle, std::move(m)); });
    }).serve();
  }
  vorn::run_exit_cleanup(app.handle);
  vorn::runtime().shutdown();
  out.set_waiting(true);
  // Work started without a caller (detached bodies) may still run on pool
  // threads: end the process without running static destructors under them.
  std::_Exit(0);
}

// The program's own start-up with the headless shell, driven by the input.
[[noreturn]] void run_program(Output& out, bool concurrent, const char* program) {
  vorn::startup::HeadlessIo io;
  // The "vorn" links belong to vorn-studio: the harness leaves the user's
  // desktop entries and default handlers as they are.
  io.register_url_scheme = false;
  io.events = [&out](std::string_view, std::string_view event, std::string_view payload) {
    out.line(event_line(event, std::string(payload)));
  };
  io.drive = [&out, concurrent](vorn::platform::Shell& shell) {
    Server(out, concurrent, [&shell, concurrent](vorn::platform::InvokeMessage m) {
      if (concurrent) return vorn::platform::headless::invoke(shell, std::move(m));
      vorn::platform::headless::invoke_on_caller(shell, std::move(m));
    }).serve();
  };
  int code = vorn::startup::program_main({program}, vorn::startup::Backend::Headless, std::move(io));
  out.set_waiting(true);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  bool concurrent = false;
  bool bare = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--concurrent") {
      concurrent = true;
      continue;
    }
    if (a == "--bare") {
      bare = true;
      continue;
    }
    if (a == "--list-unimplemented") {
      for (const auto& name : vorn::ipc::unimplemented_commands()) std::printf("%s\n", name.c_str());
      return 0;
    }
    std::fprintf(stderr,
                 "vorn-ipc: unknown argument %s\nusage: vorn-ipc [--concurrent] [--bare] [--list-unimplemented]\n",
                 a.c_str());
    return 2;
  }
  // Lives until the process ends: pool threads may still write events.
  static Output out;
  if (bare) run_bare(out, concurrent);
  run_program(out, concurrent, argv[0]);
}
