/*
 * Drives recipe sessions through the controller instances shared with the plain browser commands.
 * Opening prepares the profile folder, starts a controller and sends it "openPersistent"; a later
 * step finds that instance by session id and sends "runStep", so a step without a successful open
 * fails. Each command holds the instance lock from the lookup until the controller has answered or
 * the wait has run out, which keeps the instance pointer valid but makes other users of the lock
 * wait. A secret named by a step is put in just before sending and masked in the reply's error or
 * result.
 */
#include "commands/browser_recipe/recipe.hpp"

#include <cstdlib>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/os_error.hpp"
#include "base/private_temp_dir.hpp"
#include "base/text/utf8.hpp"
#include "commands/browser/controller.hpp"
#include "commands/browser/reply.hpp"
#include "platform/process/process.hpp"

namespace vorn::commands::browser_recipe {

namespace browser = commands::browser;

namespace {

constexpr std::uint64_t OPEN_TIMEOUT_MS = 30'000;
constexpr std::uint64_t CLOSE_TIMEOUT_MS = 5'000;
constexpr std::uint64_t DEFAULT_STEP_WAIT_MS = 15'000;
// Added to a step's own timeout, so the wait here outlasts the one the controller was given and
// leaves it time to report the step's outcome.
constexpr std::uint64_t STEP_WAIT_MARGIN_MS = 5'000;
constexpr const char* REDACTED = "[redacted]";

// Plain ASCII ranges, independent of the locale. Dots and slashes are left out, so a name built
// from these characters can neither climb to a parent folder nor add a path level.
bool is_profile_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A "timeoutMs" of 20000 gives 25000 and 0 gives the default. The JSON reader stores whole numbers
// without a sign as unsigned, so -1, 2.5 and "20000" in quotes also fall through to the default.
std::uint64_t wait_for_timeout(const nlohmann::json& step) {
  if (step.is_object()) {
    auto t = step.find("timeoutMs");
    if (t != step.end() && t->is_number_unsigned()) {
      const auto ms = t->get<std::uint64_t>();
      if (ms >= 1) {
        // Compared before adding, because an unsigned sum past the maximum would wrap round to a
        // very short wait; such a value is held at the maximum instead.
        return ms > std::numeric_limits<std::uint64_t>::max() - STEP_WAIT_MARGIN_MS
                   ? std::numeric_limits<std::uint64_t>::max()
                   : ms + STEP_WAIT_MARGIN_MS;
      }
    }
  }
  return DEFAULT_STEP_WAIT_MS;
}

// Every occurrence of `secret` in the strings of `value` masked. The search
// goes on after the marker it put in: a secret that the marker holds is
// masked once, never again inside the marker.
void mask_secret(nlohmann::json& value, const std::string& secret) {
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    const std::string_view marker = REDACTED;
    // The secret must not be empty: an empty text is found at every position, so the loop would
    // insert markers without end. The callers check this first.
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + marker.size())) {
      text.replace(at, secret.size(), marker);
    }
    value = std::move(text);
  } else if (value.is_structured()) {
    for (auto& member : value) mask_secret(member, secret);
  }
}

}  // namespace

std::string profile_folder_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    // The limit counts kept characters, not those read: "My Shop/1" becomes "MyShop1". Names that
    // differ only in dropped characters share one folder, and so one profile.
    if (out.size() == MAX_PROFILE_NAME) break;
    if (is_profile_char(c)) out.push_back(c);
  }
  return out.empty() ? std::string("default") : out;
}

std::optional<std::string> app_env(const char* name) {
  std::optional<std::string> value;
  // The loop runs to the end, so the last overlay entry for a name wins. The process's own
  // environment is asked only when the overlay has no entry; an overlay entry with an empty value
  // still counts as found.
  for (const auto& [key, v] : platform::child_env_overlay()) {
    if (key == name) value = v;
  }
  if (value) return value;
  return real_env(name);
}

std::filesystem::path profile_dir(std::string_view profile_name, const EnvReader& env) {
  std::filesystem::path base;
  // A value that is not valid UTF-8 is treated like an unset one and leads to the private
  // temporary folder.
  if (auto config = env("VORN_APP_CONFIG_DIR"); config && !config->empty() && utf8_valid(*config)) {
    base = *config;
  } else {
    // Never the shared /tmp, where another user could lay a profile out first.
    base = private_temp_dir_path();
  }
  return base / "browser-profiles" / profile_folder_name(profile_name);
}

std::uint64_t step_wait_ms(const std::string& step_json) {
  // With exceptions turned off, bad JSON comes back as a discarded value, which gets the default
  // wait here instead of an error.
  nlohmann::json step = nlohmann::json::parse(step_json, nullptr, false);
  return step.is_discarded() ? DEFAULT_STEP_WAIT_MS : wait_for_timeout(step);
}

Result<std::string> browser_recipe_open(const std::string& session_id, const std::string& profile_name,
                                        bool headless, const AppHandle& app) {
  const auto dir = profile_dir(profile_name, app_env);
  // Two parents up from the profile folder is its base, so equality means that the private
  // temporary folder was chosen and has to be made first.
  if (dir.parent_path().parent_path() == private_temp_dir_path()) {
    // The private folder is made (0700, ours) before anything goes in it.
    if (auto made = private_temp_dir(); !made) {
      return errf("Failed to create profile dir: {}", os_error_text(made.error()));
    }
  }
  // A folder that already exists is no error, which lets a later run open the same profile again.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return errf("Failed to create profile dir: {}", os_error_text(ec.value()));

  auto lock = browser::lock_browser_instances();
  if (!lock) return err(lock.error());
  if (auto started = browser::start_controller(**lock, session_id, browser::controller_modules_dir(app.paths().resources));
      !started) {
    return err(started.error());
  }
  // Looked up afresh because starting the controller reports only success or failure. The pointer
  // is used only while the lock is held.
  browser::BrowserInstance* instance = browser::find_instance(**lock, session_id);
  if (!instance) return err("Failed to get recipe session state");
  // The path may hold bytes that are not UTF-8, and the JSON library by default throws when it
  // writes such a string, so they are replaced first.
  const nlohmann::json params = {{"headless", headless}, {"userDataDir", utf8_lossy(dir.string())}};
  auto line = browser::controller_request(*instance, browser::request_text("openPersistent", 1, params), 1,
                                          OPEN_TIMEOUT_MS);
  if (!line) return err(line.error());
  auto reply = browser::parse_reply(*line, "Failed to parse controller response: ");
  if (!reply) return err(reply.error());
  if (auto e = reply->find("error"); e != reply->end()) return err("Recipe browser open failed: " + e->dump());
  return std::string("Recipe browser session opened");
}

Result<std::string> browser_recipe_step(const std::string& session_id, const std::string& step_json,
                                        const std::string& guards_json) {
  // Both texts are parsed before the environment is read or the lock taken, so malformed input
  // fails without touching the session.
  nlohmann::json step;
  try {
    step = nlohmann::json::parse(step_json);
  } catch (const nlohmann::json::exception& e) {
    return errf("Invalid step JSON: {}", e.what());
  }
  nlohmann::json guards;
  try {
    guards = nlohmann::json::parse(guards_json);
  } catch (const nlohmann::json::exception& e) {
    return errf("Invalid guards JSON: {}", e.what());
  }

  std::optional<std::string> secret;
  if (step.is_object()) {
    auto var = step.find("secretEnvVar");
    if (var != step.end() && var->is_string()) {
      const std::string name = var->get<std::string>();
      // Only variables set aside for recipes are read: a recipe must not be
      // able to type (and so send to a page) any other secret the
      // application's environment holds.
      if (!std::string_view(name).starts_with(RECIPE_SECRET_PREFIX)) {
        return errf("Environment variable '{}' is not available to recipes: only variables whose name starts with "
                    "{} are read",
                    name, RECIPE_SECRET_PREFIX);
      }
      // A C string ends at its first NUL, so a name with one inside would pass the prefix check
      // and then read the variable named by its front part. Such a name is reported as not set.
      auto value = name.find('\0') == std::string::npos ? app_env(name.c_str()) : std::nullopt;
      if (!value || !utf8_valid(*value)) return errf("Environment variable '{}' is not set", name);
      // The value goes in as the step's "value", replacing one already there, and the variable's
      // name is removed. The copy into the step comes before the move into `secret`, which keeps
      // the text for masking the reply.
      step["value"] = *value;
      step.erase("secretEnvVar");
      secret = std::move(*value);
    }
  }
  const std::uint64_t wait_ms = wait_for_timeout(step);

  auto lock = browser::lock_browser_instances();
  if (!lock) return err(lock.error());
  browser::BrowserInstance* instance = browser::find_instance(**lock, session_id);
  if (!instance) return err("Recipe session not open. Call browser_recipe_open first.");
  nlohmann::json params = {{"guards", guards}, {"step", step}};
  // Sent only when a secret was filled in, even an empty one; other steps carry no such member.
  if (secret) params["secret"] = true;
  auto line = browser::controller_request(*instance, browser::request_text("runStep", 2, params), 2, wait_ms);
  if (!line) return err(line.error());
  auto reply = browser::parse_reply(*line, "Failed to parse response: ");
  if (!reply) return err(reply.error());
  if (auto e = reply->find("error"); e != reply->end()) {
    nlohmann::json error = *e;
    // Masked in the JSON value before it is written out as text. Writing escapes quotes and
    // backslashes, so a secret such as a"b would no longer be found in the finished text.
    if (secret && !secret->empty()) mask_secret(error, *secret);
    return err("Recipe step transport failed: " + error.dump());
  }
  auto found = reply->find("result");
  // A reply without "result" is answered as the JSON text null.
  nlohmann::json result = found == reply->end() ? nlohmann::json() : *found;
  if (secret) {
    if (!secret->empty()) mask_secret(result, *secret);
    // Masking works on text and cannot reach what a picture shows, so the screenshot is dropped
    // whenever the step used a secret.
    if (result.is_object() && result.contains("screenshotBase64")) result["screenshotBase64"] = nullptr;
  }
  return result.dump();
}

Result<std::string> browser_recipe_close(const std::string& session_id) {
  auto lock = browser::lock_browser_instances();
  if (!lock) return err(lock.error());
  // The session ends whether or not the controller answers within the close timeout, since its
  // reply is ignored and the instance is released afterwards. A session id that is not open gives
  // the same success text, so closing twice is harmless.
  if (auto instance = browser::take_instance(**lock, session_id)) {
    (void)browser::controller_request(*instance, browser::request_text("close", 3, nlohmann::json::object()), 3,
                                      CLOSE_TIMEOUT_MS);
    instance.reset();
  }
  return std::string("Recipe browser session closed");
}

}  // namespace vorn::commands::browser_recipe
