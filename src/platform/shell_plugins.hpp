#pragma once
// The parts of the shell's own commands ("plugin:<module>|<command>") that do
// not depend on the backend: splitting the name, the application-information
// and operating-system modules, and the texts of refusals.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "platform/shell.hpp"

namespace vorn::platform::plugins {

struct CommandName {
  std::string module;   // between "plugin:" and the first "|"
  std::string command;  // after that "|", up to any further "|"
};

// Splits "plugin:window|title" into {"window", "title"}; nothing when the
// name does not begin with "plugin:" or has no "|".
std::optional<CommandName> split(std::string_view full_name);

// "Command {} not found" for an admitted command that no module serves; the
// placeholder holds the command's name after the "|".
std::string not_found_text(const CommandName& name);

// The answer of a granted command that this platform does not provide.
std::string unavailable_text(std::string_view full_name);

// The refusal of a command the permission table does not grant.
std::string not_allowed_text(std::string_view full_name);

// Modules answered the same way by every backend: "app" and "os". Returns
// the JSON text of the result, an error text, or nothing when the command is
// not one of theirs.
std::optional<Result<std::string>> answer_common(const CommandName& name, const nlohmann::json& args,
                                                 const AppInfo& app);

// The first steps every backend takes with one of the shell's own commands:
// the permission check for the calling window, the name, the modules of
// `answer_common`, "deep-link|get_current" (the links the program was started
// with, or null), and the
// refusal of a link that "shell|open" may not open. Either the call is
// answered here (the JSON text of the result, or the error text), or the
// backend goes on with the split name.
using Routed = std::variant<CommandName, Result<std::string>>;
Routed route_common(std::string_view full_name, std::string_view window_label, const nlohmann::json& args,
                    const ShellConfig& config);

// The links among the program's arguments (after the program path) whose
// scheme is one of `schemes` (compared without regard to case), in order.
std::vector<std::string> links_in_arguments(const std::vector<std::string>& argv,
                                            const std::vector<std::string>& schemes);

// The BCP-47 tag of the user's locale from LC_ALL / LC_MESSAGES / LANG
// ("de_DE.UTF-8" -> "de-DE"); nothing for the C and POSIX locales.
std::optional<std::string> user_locale_tag();

// Whether the shell may open `url` with the desktop's handler: absolute
// http, https and mailto URLs only.
bool url_may_be_opened(std::string_view url);

}  // namespace vorn::platform::plugins
