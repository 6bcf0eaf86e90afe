#pragma once
// The plain browser's commands: one controller under the name "default" in
// BROWSER_INSTANCES (controller.hpp), driven step by step by the interface.
// Each command holds the map's lock for its whole run.
#include <optional>
#include <string>

#include "base/result.hpp"
#include "ipc/app_handle.hpp"

namespace vorn::commands::browser {

inline constexpr const char* DEFAULT_INSTANCE = "default";

// Starts a fresh controller (ending one already running) and opens Chromium:
// "Browser opened".
Result<std::string> browser_playwright_open(bool headless, const AppHandle& app);
// {"title","url"} as JSON text.
Result<std::string> browser_playwright_navigate(const std::string& url);
// "Clicked"; the first given of refId (a ref of the last snapshot), text and selector decides.
Result<std::string> browser_playwright_click(const std::optional<std::string>& selector,
                                             const std::optional<std::string>& text,
                                             const std::optional<std::string>& ref_id);
// "Filled".
Result<std::string> browser_playwright_fill(const std::string& selector, const std::string& value);
// A description of the page, {"bodyText","title","url"} as JSON text (never an image).
Result<std::string> browser_playwright_screenshot(bool full_page);
// The accessibility tree as indented text, interactive nodes with "[ref=eN]".
Result<std::string> browser_playwright_snapshot();
// "Browser closed", also when none was open.
Result<std::string> browser_playwright_close();

}  // namespace vorn::commands::browser
