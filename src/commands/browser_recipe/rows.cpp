#include "commands/browser_recipe/rows.hpp"

#include <nlohmann/json.hpp>


namespace vorn::commands::browser_recipe {

std::vector<ipc::Command> rows() {
  using namespace ipc;
  return {
      sync("browser_recipe_close", NOT_YET, Req<Str>{"sessionId"}),
      sync("browser_recipe_open", NOT_YET, Req<Str>{"sessionId"}, Req<Str>{"profileName"}, Req<Bool>{"headless"}),
      sync("browser_recipe_step", NOT_YET, Req<Str>{"sessionId"}, Req<Str>{"stepJson"}, Req<Str>{"guardsJson"}),
  };
}

}  // namespace vorn::commands::browser_recipe
