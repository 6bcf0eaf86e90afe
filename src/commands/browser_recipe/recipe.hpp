#pragma once
// Recipe sessions: a controller per session id in BROWSER_INSTANCES
// (commands/browser/controller.hpp), whose Chromium keeps a persistent
// profile (cookies, logins) in "browser-profiles/<name>" under the
// application's configuration folder, so one log-in serves later runs. The
// interface plays a recipe back one step at a time; a step may name an
// environment variable ("secretEnvVar") whose value the application types
// in, so credentials never pass through the interface. Only variables whose
// name starts with RECIPE_SECRET_PREFIX are read. Such a value is never
// logged or answered, and no screenshot is taken of the page it was typed
// into until that page is left (the controller's rule).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.hpp"
#include "base/result.hpp"
#include "ipc/app_handle.hpp"

namespace vorn::commands::browser_recipe {

inline constexpr std::size_t MAX_PROFILE_NAME = 64;
inline constexpr std::string_view RECIPE_SECRET_PREFIX = "VORN_RECIPE_";

// The profile's folder name: the ASCII letters, digits, "_" and "-" of
// `name` in order, at most 64 of them; "default" when none is left.
std::string profile_folder_name(std::string_view name);

// "<base>/browser-profiles/<folder name>", the base being
// VORN_APP_CONFIG_DIR when set and not empty, else the private temporary
// folder. `env` reads a variable of the application's environment.
std::filesystem::path profile_dir(std::string_view profile_name, const EnvReader& env);

// A variable of the application's environment: the value it exports to its
// children during set-up (VORN_APP_CONFIG_DIR, ...), else the process's own.
std::optional<std::string> app_env(const char* name);

Result<std::string> browser_recipe_open(const std::string& session_id, const std::string& profile_name,
                                        bool headless, const AppHandle& app);
// The step's RecipeStepResult as JSON text ("detail", "error",
// "guardTripped", "ok", "screenshotBase64").
Result<std::string> browser_recipe_step(const std::string& session_id, const std::string& step_json,
                                        const std::string& guards_json);
Result<std::string> browser_recipe_close(const std::string& session_id);

// The application's wait for a step: its "timeoutMs" plus 5000 ms when that
// is a whole number from 1 up, else 15000 ms.
std::uint64_t step_wait_ms(const std::string& step_json);

}  // namespace vorn::commands::browser_recipe
