/*
 * Builds one index over the command table on first use and runs each call against it. A call found
 * by name is first bound to its arguments and states by prepare; then its body runs on the calling
 * thread, or on the blocking pool for the async kind, and a Replier turns the Answer into resolve
 * or reject. A body runs only if its preparation succeeded. Exceptions caught in prepare and
 * run_body become error replies, so a throwing command rejects its own call.
 */
#include "lib/ipc/dispatch.hpp"

#include <memory>
#include <stdexcept>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/json_document.hpp"
#include "lib/ipc/command_table.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"
#include "base/runtime.hpp"

namespace vorn::ipc {

namespace {

struct Table {
  std::vector<Command> commands;
  // Keys and values refer to rows inside `commands`, so that vector must not grow, shrink or be
  // copied once the index is filled.
  std::unordered_map<std::string_view, const Command*> by_name;
};

const Table& the_table() {
  static const Table t = [] {
    Table t;
    t.commands = assemble_command_table();
    for (const auto& c : t.commands) {
      if (!t.by_name.emplace(c.name, &c).second) {
        throw std::logic_error(fmt::format("command {} is declared twice", c.name));
      }
    }
    // The return builds the table in place or moves it; either way the rows keep their addresses,
    // and the indexed pointers stay valid.
    return t;
  }();
  return t;
}

// The one-shot reply of a call.
class Replier {
 public:
  explicit Replier(platform::Reply reply) : reply_(std::move(reply)) {}
  void answer(const Answer& a) {
    if (a) {
      if (reply_.resolve) reply_.resolve(a->text);
    } else {
      reject(a.error());
    }
  }
  void reject(std::string_view error) {
    if (reply_.reject) reply_.reject(error_json_text(error));
  }

 private:
  platform::Reply reply_;
};

// Runs a bound body; an escaping exception is a panic of this call only.
Answer run_body(const std::string& command, const BoundBody& body) {
  try {
    return body();
  } catch (...) {
    PanicInfo info = panic_info_from(std::current_exception());
    run_panic_hook(info);
    return errf("{}: command panicked: {}", command, panic_payload_text(info));
  }
}

Result<BoundBody> prepare(const Command& cmd, const Call& call) {
  try {
    return cmd.prepare(call);
  } catch (...) {
    PanicInfo info = panic_info_from(std::current_exception());
    run_panic_hook(info);
    return errf("{}: command panicked: {}", cmd.name, panic_payload_text(info));
  }
}

void run_async(const Command& command, std::shared_ptr<Call> call, std::shared_ptr<Replier> replier) {
  // Table rows live for the whole run; a copy keeps any other command alive
  // until its task has answered.
  const Command* row = find_command(command.name);
  // The test compares addresses, not names, so a command built elsewhere under a row's name is
  // still copied. For a real row the pointer has an empty owner and frees nothing.
  std::shared_ptr<const Command> keep =
      row == &command ? std::shared_ptr<const Command>(std::shared_ptr<const Command>(), row)
                      : std::make_shared<const Command>(command);
  // The whole call goes straight to the blocking pool: its preparation is
  // quick, and its body may block.
  runtime().spawn_blocking([keep, call, replier] {
    const Command& cmd = *keep;
    auto bound = prepare(cmd, *call);
    if (!bound) {
      replier->reject(bound.error());
      return;
    }
    switch (cmd.form) {
      case AsyncForm::Blocking: {
        Answer slot = err("");
        Result<void> joined = run_job_here([&slot, &bound] { slot = (*bound)(); });
        // The slot is sent only after a good join, so its starting error is not used as a reply; a
        // failed job is rejected with the join text.
        if (!joined) {
          replier->reject(join_failure_text(keep->name, joined.error()));
        } else {
          replier->answer(slot);
        }
        return;
      }
      case AsyncForm::Detached: {
        // Without this case a command with no body would look like a success: null would go out
        // first, and an error from it would reach only the log.
        if (!cmd.implemented) {
          replier->answer((*bound)());
          return;
        }
        replier->answer(answer_null());
        Answer a = (*bound)();
        if (!a) VLOG_WARN("app_lib", "{}: {}", cmd.name, a.error());
        return;
      }
      case AsyncForm::InTask:
      case AsyncForm::None:
        // Our bodies block while they wait (a chat stream holds its task for
        // the whole conversation): the pool's threads are there for that.
        replier->answer(run_body(keep->name, *bound));
        return;
    }
  });
}

}  // namespace

const std::vector<Command>& command_table() { return the_table().commands; }

const Command* find_command(std::string_view name) {
  const auto& t = the_table();
  auto it = t.by_name.find(name);
  return it == t.by_name.end() ? nullptr : it->second;
}

std::vector<std::string> unimplemented_commands() {
  std::vector<std::string> out;
  for (const auto& c : command_table()) {
    if (!c.implemented) out.push_back(c.name);
  }
  return out;
}

bool dispatch_ipc_command(const AppHandle& app, platform::InvokeMessage message) {
  const Command* cmd = find_command(message.command);
  if (!cmd) return false;
  dispatch_command(*cmd, app, std::move(message));
  return true;
}

void dispatch_command(const Command& command, const AppHandle& app, platform::InvokeMessage message) {
  const Command* cmd = &command;
  auto replier = std::make_shared<Replier>(std::move(message.reply));
  bool bytes = message.payload_bytes.has_value();
  // Ready-made arguments are moved in only when the call carries no bytes. Otherwise Call gets
  // payload_json and the flag, so a message with both counts as a bytes call.
  auto call = message.payload_args && !bytes
                  ? std::make_shared<Call>(std::move(message.command), std::move(*message.payload_args), app)
                  : std::make_shared<Call>(std::move(message.command), message.payload_json, bytes, app);
  if (cmd->kind == Kind::Async) {
    run_async(*cmd, std::move(call), std::move(replier));
    return;
  }
  auto bound = prepare(*cmd, *call);
  if (!bound) {
    replier->reject(bound.error());
  } else {
    replier->answer(run_body(cmd->name, *bound));
  }
}

void invoke(const AppHandle& app, platform::InvokeMessage message) {
  // Both are copied before the message is moved away, because an unknown name must still be
  // rejected. For a known name the copied reply stays unused, which keeps the answer single.
  std::string name = message.command;
  platform::Reply reply = message.reply;
  if (!dispatch_ipc_command(app, std::move(message))) {
    if (reply.reject) reply.reject(error_json_text(fmt::format("Command {} not found", name)));
  }
}

}  // namespace vorn::ipc
