#pragma once
// GTK-specific access to a shell made by make_gtk_shell, for code that must
// reach the native window (tests of geometry and screenshots). Returns the
// GtkWindow* of the window `label` as void* (null when there is none, or when
// `shell` is not a GTK shell). Loop thread only.
#include <string_view>

#include "platform/loop_heartbeat.hpp"
#include "platform/shell.hpp"

namespace vorn::platform::gtk {

void* native_window(Shell& shell, std::string_view label);

// The per-run token that the bridge script carries (tests of refusals).
std::string_view bridge_token(Shell& shell);

// The heartbeat of the loop (a timer every LOOP_HEARTBEAT_PERIOD while `run`
// runs): the longest gap between beats since the start or the last reset.
// Any thread. A page of a run with automation reads the same figures through
// `window.__VORN_IPC__.heartbeat(reset)`.
LoopHeartbeatReading loop_heartbeat(Shell& shell, bool reset = false);

}  // namespace vorn::platform::gtk
