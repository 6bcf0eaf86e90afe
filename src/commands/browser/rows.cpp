/*
 * Binds the browser command names to their handlers, with one descriptor for each argument in the
 * order of the handler's parameters. A parameter added to a handler needs its descriptor here too,
 * and the name in braces is the argument's name as the caller sends it.
 */
#include "commands/browser/rows.hpp"

#include <nlohmann/json.hpp>

#include "commands/browser/commands.hpp"

namespace vorn::commands::browser {

std::vector<ipc::Command> rows() {
  using namespace ipc;
  return {
      sync("browser_playwright_click", browser_playwright_click, Opt<Str>{"selector"}, Opt<Str>{"text"},
           Opt<Str>{"refId"}),
      sync("browser_playwright_close", browser_playwright_close),
      sync("browser_playwright_fill", browser_playwright_fill, Req<Str>{"selector"}, Req<Str>{"value"}),
      sync("browser_playwright_navigate", browser_playwright_navigate, Req<Str>{"url"}),
      sync("browser_playwright_open", browser_playwright_open, Req<Bool>{"headless"}, AppParam{}),
      arm("browser_playwright_screenshot", browser_playwright_screenshot, Req<Bool>{"fullPage"}),
      sync("browser_playwright_snapshot", browser_playwright_snapshot),
  };
}

}  // namespace vorn::commands::browser
