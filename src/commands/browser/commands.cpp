/*
 * Turns each interface command into one request to the controller named "default" and its reply
 * into a text. Open starts the controller and then asks it to launch the browser; the actions in
 * between go through run_action, which needs a controller that is already in the map; close takes
 * it out and ends it. Failures of the lock, the exchange, the parsing and the script all come back
 * as error texts.
 */
#include "commands/browser/commands.hpp"

#include <nlohmann/json.hpp>

#include "commands/browser/controller.hpp"
#include "commands/browser/reply.hpp"

namespace vorn::commands::browser {

namespace {

// controller_request applies a limit once to writing the request and again to waiting for the
// reply, so a command can take up to twice its value.
constexpr std::uint64_t OPEN_TIMEOUT_MS = 30'000;
constexpr std::uint64_t NAVIGATE_TIMEOUT_MS = 30'000;
constexpr std::uint64_t ACTION_TIMEOUT_MS = 15'000;
constexpr std::uint64_t CLOSE_TIMEOUT_MS = 5'000;

// The fixed parts of one kind of request. The id must differ from that of every other action,
// including 1 for open and 7 for close, because late replies are recognised and counted by id.
struct Action {
  const char* name;
  std::uint64_t id;
  std::uint64_t timeout_ms;
  const char* not_open;  // the text when the browser is not open
  const char* failed;    // the prefix of an error reply
};

constexpr Action NAVIGATE{"navigate", 2, NAVIGATE_TIMEOUT_MS, "Browser not open. Call browser_open first.",
                          "Navigation failed: "};
constexpr Action CLICK{"click", 3, ACTION_TIMEOUT_MS, "Browser not open", "Click failed: "};
constexpr Action FILL{"fill", 4, ACTION_TIMEOUT_MS, "Browser not open", "Fill failed: "};
constexpr Action SCREENSHOT{"screenshot", 5, ACTION_TIMEOUT_MS, "Browser not open", "Screenshot failed: "};
constexpr Action SNAPSHOT{"snapshot", 6, ACTION_TIMEOUT_MS, "Browser not open", "Snapshot failed: "};

// Runs one action on the plain browser; answers the reply's "result" member
// (null when it has none).
Result<nlohmann::json> run_action(const Action& action, const nlohmann::json& params) {
  auto lock = lock_browser_instances();
  if (!lock) return err(lock.error());
  // A borrowed pointer into the map. It stays valid because the lock is held until this function
  // returns.
  BrowserInstance* instance = find_instance(**lock, DEFAULT_INSTANCE);
  if (!instance) return err(action.not_open);
  auto line = controller_request(*instance, request_text(action.name, action.id, params), action.id, action.timeout_ms);
  if (!line) return err(line.error());
  auto reply = parse_reply(*line, "Failed to parse response: ");
  if (!reply) return err(reply.error());
  // The mere presence of "error" makes the reply a failure, even beside a "result". The value is
  // dumped as JSON, so a string keeps its quotes: Click failed: "no such element".
  if (auto e = reply->find("error"); e != reply->end()) return err(action.failed + e->dump());
  auto result = reply->find("result");
  return result == reply->end() ? nlohmann::json() : *result;
}

}  // namespace

// Does not use run_action, which refuses to work without a running controller. The lock is held
// from the start of the process to its first reply, so no other command can reach a controller
// whose browser is not open yet.
Result<std::string> browser_playwright_open(bool headless, const AppHandle& app) {
  auto lock = lock_browser_instances();
  if (!lock) return err(lock.error());
  if (auto started = start_controller(**lock, DEFAULT_INSTANCE, controller_modules_dir(app.paths().resources));
      !started) {
    return err(started.error());
  }
  BrowserInstance* instance = find_instance(**lock, DEFAULT_INSTANCE);
  if (!instance) return err("Failed to get browser state");
  auto line = controller_request(*instance, request_text("open", 1, {{"headless", headless}}), 1, OPEN_TIMEOUT_MS);
  if (!line) return err(line.error());
  auto reply = parse_reply(*line, "Failed to parse controller response: ");
  if (!reply) return err(reply.error());
  // An error reply leaves the new controller in the map; the next open replaces it and a close
  // ends it.
  if (auto e = reply->find("error"); e != reply->end()) return err("Playwright open failed: " + e->dump());
  return std::string("Browser opened");
}

Result<std::string> browser_playwright_navigate(const std::string& url) {
  auto result = run_action(NAVIGATE, {{"url", url}});
  if (!result) return err(result.error());
  // A reply without a "result" comes out as the text "null".
  return result->dump();
}

Result<std::string> browser_playwright_click(const std::optional<std::string>& selector,
                                             const std::optional<std::string>& text,
                                             const std::optional<std::string>& ref_id) {
  // Starts as an explicit object: a default json value is null, and with no argument given the
  // request would carry "params":null instead of {}.
  nlohmann::json params = nlohmann::json::object();
  if (selector) params["selector"] = *selector;
  if (text) params["text"] = *text;
  if (ref_id) params["ref"] = *ref_id;
  auto result = run_action(CLICK, params);
  if (!result) return err(result.error());
  return std::string("Clicked");
}

Result<std::string> browser_playwright_fill(const std::string& selector, const std::string& value) {
  auto result = run_action(FILL, {{"selector", selector}, {"value", value}});
  if (!result) return err(result.error());
  return std::string("Filled");
}

Result<std::string> browser_playwright_screenshot(bool full_page) {
  auto result = run_action(SCREENSHOT, {{"full_page", full_page}});
  if (!result) return err(result.error());
  return result->dump();
}

Result<std::string> browser_playwright_snapshot() {
  auto result = run_action(SNAPSHOT, nlohmann::json::object());
  if (!result) return err(result.error());
  // A missing result, a result that is no object and a "snapshot" that is no string all give an
  // empty text, not an error.
  if (result->is_object()) {
    if (auto s = result->find("snapshot"); s != result->end() && s->is_string()) return s->get<std::string>();
  }
  return std::string();
}

Result<std::string> browser_playwright_close() {
  auto lock = lock_browser_instances();
  if (!lock) return err(lock.error());
  // Taken out of the map before the request is sent, so no entry is left behind even when the
  // exchange fails or times out.
  if (auto instance = take_instance(**lock, DEFAULT_INSTANCE)) {
    // Whatever comes back (or nothing), the controller is ended next.
    (void)controller_request(*instance, request_text("close", 7, nlohmann::json::object()), 7, CLOSE_TIMEOUT_MS);
    // Dropped while the lock is still held, so an open that waits for the lock starts after the
    // old process tree has been killed.
    instance.reset();
  }
  return std::string("Browser closed");
}

}  // namespace vorn::commands::browser
