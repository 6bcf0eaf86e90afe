#pragma once
// Headless-specific access to a shell made by make_headless_shell: calls come
// in through `invoke` (as a page's calls would), and emitted events go to the
// sink. Windows exist as records; there is no page, so events are never held.
#include <functional>
#include <string>
#include <string_view>

#include "platform/shell_call.hpp"
#include "platform/shell.hpp"

namespace vorn::platform::headless {

using EventSink = std::function<void(std::string_view target_label, std::string_view event,
                                     std::string_view payload_json)>;

// Receives every emitted event (target label empty for emit to all views).
// Any thread; set it before `run`.
void set_event_sink(Shell& shell, EventSink sink);

// One call as from the application's own content of `message.window_label`:
// "plugin:" commands are checked against the shell's permission check and
// answered by the shell; the rest go to the invoke handler on the worker
// pool. Any thread.
void invoke(Shell& shell, platform::InvokeMessage message);

// As `invoke`, except that an application command is handed to the invoke
// handler on the calling thread instead of the worker pool (an asynchronous
// command goes on to the runtime from there as always): for a driver that
// reads one call after the other and saves the hand-over.
void invoke_on_caller(Shell& shell, platform::InvokeMessage message);

}  // namespace vorn::platform::headless
