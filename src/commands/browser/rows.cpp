#include "commands/browser/rows.hpp"

#include <nlohmann/json.hpp>


namespace vorn::commands::browser {

std::vector<ipc::Command> rows() {
  using namespace ipc;
  return {
      sync("browser_playwright_click", NOT_YET, Opt<Str>{"selector"}, Opt<Str>{"text"}, Opt<Str>{"refId"}),
      sync("browser_playwright_close", NOT_YET),
      sync("browser_playwright_fill", NOT_YET, Req<Str>{"selector"}, Req<Str>{"value"}),
      sync("browser_playwright_navigate", NOT_YET, Req<Str>{"url"}),
      sync("browser_playwright_open", NOT_YET, Req<Bool>{"headless"}),
      arm("browser_playwright_screenshot", NOT_YET, Req<Bool>{"fullPage"}),
      sync("browser_playwright_snapshot", NOT_YET),
  };
}

}  // namespace vorn::commands::browser
