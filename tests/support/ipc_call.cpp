/*
 * Sends an IPC command through the dispatcher and turns its callback answer into a return value.
 * Both entry points fill a message and pass it to send, which waits on a slot that the reply
 * callbacks fill.
 */
#include "support/ipc_call.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "lib/ipc/dispatch.hpp"

namespace vorn::testing {

std::string IpcOutcome::error() const {
  // Parsing without exceptions gives a non-string value for malformed text, which is then returned
  // unchanged; "\"boom\"" becomes boom.
  auto v = nlohmann::json::parse(json, nullptr, false);
  return v.is_string() ? v.get<std::string>() : json;
}

namespace {

struct Slot {
  std::mutex m;
  std::condition_variable cv;
  IpcOutcome out;
  int answers = 0;
};

IpcOutcome send(const AppHandle& app, platform::InvokeMessage msg, std::chrono::milliseconds wait) {
  // The callbacks share ownership of the slot, so an answer after the wait has ended still writes
  // to live memory.
  auto slot = std::make_shared<Slot>();
  auto answer = [slot](bool ok, std::string text) {
    std::lock_guard<std::mutex> g(slot->m);
    // Only the first answer is kept; later ones are just counted.
    if (slot->answers++ == 0) slot->out = IpcOutcome{true, ok, std::move(text)};
    slot->cv.notify_all();
  };
  msg.reply.resolve = [answer](std::string t) { answer(true, std::move(t)); };
  msg.reply.reject = [answer](std::string t) { answer(false, std::move(t)); };
  ipc::invoke(app, std::move(msg));
  std::unique_lock<std::mutex> l(slot->m);
  slot->cv.wait_for(l, wait, [&] { return slot->answers > 0; });
  return slot->out;
}

}  // namespace

IpcOutcome ipc_call(const AppHandle& app, const std::string& command, const std::string& payload_json,
                    std::chrono::milliseconds wait) {
  platform::InvokeMessage msg;
  msg.command = command;
  msg.payload_json = payload_json;
  return send(app, std::move(msg), wait);
}

IpcOutcome ipc_call_bytes(const AppHandle& app, const std::string& command, std::vector<std::uint8_t> bytes,
                          std::chrono::milliseconds wait) {
  platform::InvokeMessage msg;
  msg.command = command;
  msg.payload_bytes = std::move(bytes);
  return send(app, std::move(msg), wait);
}

}  // namespace vorn::testing
