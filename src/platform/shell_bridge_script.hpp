#pragma once
// The script that the shell injects at document start into the top frame of
// the application's own pages: `window.__VORN_IPC__` with invoke, listen and
// ready. The per-run token stays inside the script's closure; the message
// handler refuses every message without it, so a frame that did not get this
// script (an iframe, another origin) cannot call a command.
#include <string>
#include <string_view>

namespace vorn::platform {

// Name of the script message handler.
inline constexpr std::string_view IPC_HANDLER_NAME = "vornIpc";

// The refusal of an answer that is not JSON text, from the shell or the page.
inline constexpr const char* NOT_JSON_TEXT = "the command's answer is not valid JSON";

// With `with_heartbeat` (runs with automation only) the object also has
// heartbeat(reset), which answers the loop's heartbeat (shell_gtk.hpp).
std::string bridge_script(std::string_view token, bool with_heartbeat = false);

}  // namespace vorn::platform
