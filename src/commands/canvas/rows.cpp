/*
 * Registers the canvas load and save commands, each given the application handle first and then
 * its string arguments in parameter order.
 */
#include "commands/canvas/rows.hpp"

#include <nlohmann/json.hpp>

#include "commands/canvas/canvas_state.hpp"

namespace vorn::commands::canvas {

std::vector<ipc::Command> rows() {
  using namespace ipc;
  return {
      sync("canvas_state_load", canvas_state_load, AppParam{}, Req<Str>{"key"}),
      sync("canvas_state_save", canvas_state_save, AppParam{}, Req<Str>{"key"}, Req<Str>{"json"}),
  };
}

}  // namespace vorn::commands::canvas
