// vorn-ipc: drives the application's IPC commands without a window.
//
// Input, one JSON object a line on stdin:
//   {"id":N,"cmd":"name","args":{...}}      a call with named arguments
//   {"id":N,"cmd":"name","bytes":"<base64>"} a call with a raw-bytes payload
// Output, one JSON object a line on stdout:
//   {"id":N,"ok":value} or {"id":N,"err":value}   the answer of a call
//   {"event":"name","payload":value}             every event the application emits
// A line that is not a valid request is answered {"id":...,"err":"invalid request: ..."}.
// The data folders come from HOME, LOCALAPPDATA and APPDATA (XDG_* as fallbacks).
// Calls are sent in input order and each is answered before the next line is
// read, so a script runs deterministically; with --concurrent every call is
// sent as soon as its line is read. At the end of the input it waits until
// every call has been answered, runs the exit clean-up, then exits 0.
//
//   vorn-ipc --list-unimplemented   prints the commands still without a body, one a line.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/app.hpp"
#include "lib/exit_cleanup.hpp"
#include "lib/ipc/dispatch.hpp"
#include "base/panic.hpp"
#include "base/runtime.hpp"
#include "base/text/base64.hpp"

using nlohmann::ordered_json;

namespace {

std::mutex g_out_mutex;

void print_line(const ordered_json& line) {
  std::string text = line.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  std::lock_guard<std::mutex> g(g_out_mutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

ordered_json parse_answer(const std::string& text) {
  auto v = ordered_json::parse(text, nullptr, false);
  return v.is_discarded() ? ordered_json(text) : v;
}

struct Pending {
  std::mutex m;
  std::condition_variable cv;
  std::size_t open = 0;
};

}  // namespace

int main(int argc, char** argv) {
  bool concurrent = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--concurrent") {
      concurrent = true;
      continue;
    }
    if (a == "--list-unimplemented") {
      for (const auto& name : vorn::ipc::unimplemented_commands()) std::printf("%s\n", name.c_str());
      return 0;
    }
    std::fprintf(stderr, "vorn-ipc: unknown argument %s\nusage: vorn-ipc [--concurrent] [--list-unimplemented]\n", a.c_str());
    return 2;
  }

  vorn::set_current_thread_name("main");
  vorn::install_panic_log_hook();

  vorn::HeadlessOptions options;
  options.on_event = [](const vorn::RecordedEvent& e) {
    ordered_json line;
    line["event"] = e.name;
    line["payload"] = parse_answer(e.payload_json);
    print_line(line);
  };
  vorn::HeadlessApp app = vorn::build_headless_app(std::move(options));

  Pending pending;
  std::string text;
  while (std::getline(std::cin, text)) {
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto req = ordered_json::parse(text, nullptr, false);
    ordered_json id = nullptr;
    auto refuse = [&](const std::string& why) {
      ordered_json line;
      line["id"] = id;
      line["err"] = "invalid request: " + why;
      print_line(line);
    };
    if (req.is_discarded() || !req.is_object()) {
      refuse("not a JSON object");
      continue;
    }
    if (req.contains("id")) id = req["id"];
    if (!req.contains("cmd") || !req["cmd"].is_string()) {
      refuse("\"cmd\" must be a string");
      continue;
    }
    vorn::platform::InvokeMessage msg;
    msg.command = req["cmd"].get<std::string>();
    if (req.contains("bytes")) {
      std::optional<std::vector<std::uint8_t>> bytes;
      if (req["bytes"].is_string()) bytes = vorn::decode_base64(req["bytes"].get<std::string>());
      if (!bytes) {
        refuse("\"bytes\" must be Base64 text");
        continue;
      }
      msg.payload_bytes = std::move(*bytes);
    } else if (req.contains("args")) {
      msg.payload_json = req["args"].dump();
    }
    {
      std::lock_guard<std::mutex> g(pending.m);
      ++pending.open;
    }
    auto answer = [&pending, id](const char* key, const std::string& value) {
      ordered_json line;
      line["id"] = id;
      line[key] = parse_answer(value);
      print_line(line);
      std::lock_guard<std::mutex> g(pending.m);
      --pending.open;
      pending.cv.notify_all();
    };
    msg.reply.resolve = [answer](std::string v) { answer("ok", v); };
    msg.reply.reject = [answer](std::string v) { answer("err", v); };
    vorn::ipc::invoke(app.handle, std::move(msg));
    if (!concurrent) {
      std::unique_lock<std::mutex> l(pending.m);
      pending.cv.wait(l, [&] { return pending.open == 0; });
    }
  }

  {
    std::unique_lock<std::mutex> l(pending.m);
    pending.cv.wait(l, [&] { return pending.open == 0; });
  }
  vorn::run_exit_cleanup(app.handle);
  vorn::runtime().shutdown();
  std::fflush(stdout);
  // Work started without a caller (detached bodies) may still run on pool
  // threads: end the process without running static destructors under them.
  std::_Exit(0);
}
