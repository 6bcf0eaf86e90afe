/*
 * Registers the three recipe commands with the arguments each one takes. Most of these are plain
 * strings, so descriptors must keep the order of the handler's parameters: swapping two would
 * still compile.
 */
#include "commands/browser_recipe/rows.hpp"

#include <nlohmann/json.hpp>

#include "commands/browser_recipe/recipe.hpp"

namespace vorn::commands::browser_recipe {

std::vector<ipc::Command> rows() {
  using namespace ipc;
  return {
      sync("browser_recipe_close", browser_recipe_close, Req<Str>{"sessionId"}),
      sync("browser_recipe_open", browser_recipe_open, Req<Str>{"sessionId"}, Req<Str>{"profileName"},
           Req<Bool>{"headless"}, AppParam{}),
      sync("browser_recipe_step", browser_recipe_step, Req<Str>{"sessionId"}, Req<Str>{"stepJson"},
           Req<Str>{"guardsJson"}),
  };
}

}  // namespace vorn::commands::browser_recipe
