#pragma once
// Browser controllers: Node.js processes running the controller script, each
// driving one Chromium through Playwright. The application speaks to a
// controller over its stdin and stdout, one JSON object per line:
//   request  {"action":"navigate","id":2,"params":{...}}   (keys in this order)
//   reply    {"id":2,"result":{...}}  or  {"id":2,"error":"..."}
// Each action is always sent with the same id (open 1, navigate 2, ...).
//
// Every running controller is kept in BROWSER_INSTANCES under a name: the
// plain browser under "default", a recipe session under its session id. A
// browser command holds the map's lock for its whole run, so exchanges with
// controllers happen one at a time in the whole application.
//
// The script is written to the private temporary folder (never the shared
// /tmp) and `node` resolves playwright-core only from the application's
// bundled modules (NODE_PATH, loaded by absolute path). The browser is
// Debian's `chromium`, found on PATH and handed to the script as its
// executable (VORN_CHROMIUM_PATH).
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/guarded.hpp"
#include "base/result.hpp"

namespace vorn::commands::browser {

inline constexpr std::string_view CONTROLLER_SCRIPT_FILE = "vorn-playwright-controller.js";
inline constexpr const char* TARGET = "app_lib::commands::browser";

// One running controller. Dropping it kills the controller with its whole
// process tree (the browser included).
class BrowserInstance;
struct BrowserInstanceDrop {
  void operator()(BrowserInstance* instance) const;
};
using BrowserInstancePtr = std::unique_ptr<BrowserInstance, BrowserInstanceDrop>;
using BrowserInstances = std::map<std::string, BrowserInstancePtr>;

// BROWSER_INSTANCES: created on first use, never destroyed.
Guarded<BrowserInstances>& browser_instances();

// The map's lock, or "Lock error: {}".
Result<Guarded<BrowserInstances>::Lock> lock_browser_instances();

// Writes the script to CONTROLLER_SCRIPT_FILE in the private temporary folder
// (a fresh file renamed over the old one) and answers its path; fails with
// "Failed to write Playwright controller script: {}".
Result<std::filesystem::path> write_controller_script();

// The folder of the bundled packages: <resources>/browser-controller/node_modules.
std::filesystem::path controller_modules_dir(const std::filesystem::path& resources);

// Starts a controller under `name` in the locked map: an instance already
// there is killed and dropped first; then the script is written and `node`
// started with it. Fails with the script's error or "Failed to spawn
// Playwright controller: {}" (then no instance is left under `name`).
Result<void> start_controller(BrowserInstances& instances, const std::string& name,
                              const std::filesystem::path& modules_dir);

// The instance under `name`, or null.
BrowserInstance* find_instance(BrowserInstances& instances, const std::string& name);

// Takes the instance under `name` out of the map (null when there is none).
BrowserInstancePtr take_instance(BrowserInstances& instances, const std::string& name);

// "{"action":...,"id":...,"params":...}" on one line.
std::string request_text(std::string_view action, std::uint64_t id, const nlohmann::json& params);

// Sends one request line and answers the controller's reply line, trimmed.
// Blank lines are skipped; so are replies that carry another request's id
// and late replies to earlier requests of this id that timed out, so a reply
// is never taken for the wrong request. Errors: "Playwright controller stdin
// not available", "Failed to write to controller: {}", "Failed to write
// newline: {}", "Playwright controller stdout not available", "Failed to
// read from controller: {}", "Playwright controller closed stdout",
// "Playwright controller timed out after {}ms".
Result<std::string> controller_request(BrowserInstance& instance, std::string_view request, std::uint64_t id,
                                       std::uint64_t timeout_ms);

// The exit step: empties the map and kills every controller's tree (no
// "close" request); logs "app exit: stopped {} browser controller
// process(es)" when there was one. Harmless when repeated.
void kill_browser_instance();

// For tests: the controller's process id under `name`.
std::optional<int> browser_instance_pid(const std::string& name);

}  // namespace vorn::commands::browser
