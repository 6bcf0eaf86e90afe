/*
 * Takes a shell command from its full name to an answer, or to a split name that the backend must
 * serve. `route_common` leads: it asks the permission check first, then splits the name, tries the
 * modules common to all backends, and finally handles start-up links and vets a link to be opened.
 * The helpers keep no state; the locale is read from the environment on each call.
 */
#include "platform/shell_plugins.hpp"

#include <cstdlib>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/text/ascii.hpp"

namespace vorn::platform::plugins {

std::optional<CommandName> split(std::string_view full_name) {
  constexpr std::string_view prefix = "plugin:";
  if (!full_name.starts_with(prefix)) return std::nullopt;
  std::string_view rest = full_name.substr(prefix.size());
  auto bar = rest.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  std::string_view command = rest.substr(bar + 1);
  // A further bar ends the command: "plugin:window|title|x" gives "title". The permission check
  // has seen the full name, with the tail.
  if (auto more = command.find('|'); more != std::string_view::npos) command = command.substr(0, more);
  return CommandName{std::string(rest.substr(0, bar)), std::string(command)};
}

std::string not_found_text(const CommandName& name) {
  return fmt::format("Command {} not found", name.command);
}

std::string unavailable_text(std::string_view full_name) {
  return fmt::format("{} is not available on Linux", full_name);
}

std::string not_allowed_text(std::string_view full_name) {
  return fmt::format("Command {} not allowed by ACL", full_name);
}

std::optional<std::string> user_locale_tag() {
  const char* raw = nullptr;
  // The first variable that is set and not empty decides, even if it yields no tag: LC_ALL=C hides
  // LANG=de_DE.UTF-8.
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) {
      raw = v;
      break;
    }
  }
  if (!raw) return std::nullopt;
  std::string s(raw);
  // Drop ".codeset" and "@modifier".
  if (auto cut = s.find_first_of(".@"); cut != std::string::npos) s.resize(cut);
  // Tested after the cut, so "C.UTF-8" counts as the C locale too.
  if (s.empty() || s == "C" || s == "POSIX") return std::nullopt;
  for (char& c : s)
    if (c == '_') c = '-';
  return s;
}

std::vector<std::string> links_in_arguments(const std::vector<std::string>& argv,
                                            const std::vector<std::string>& schemes) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    auto colon = arg.find(':');
    // Skips arguments with no colon, with nothing after it, or with control characters. "demo:" is
    // no link, "demo:x" may be one.
    if (colon == std::string::npos || colon + 1 == arg.size() || has_control_characters(arg)) continue;
    std::string scheme = ascii_lowercase(std::string_view(arg).substr(0, colon));
    for (const auto& s : schemes)
      if (ascii_lowercase(s) == scheme) {
        out.push_back(arg);
        // One match is enough; a scheme listed twice does not add the link twice.
        break;
      }
  }
  return out;
}

bool url_may_be_opened(std::string_view url) {
  auto lower_prefix = [&](std::string_view p) {
    // The text must be longer than the prefix, so a bare "mailto:" is refused.
    return url.size() > p.size() && starts_with_ignoring_ascii_case(url, p);
  };
  if (has_control_characters(url)) return false;
  if (lower_prefix("http://") || lower_prefix("https://")) {
    // A host must follow the slashes.
    std::string_view rest = url.substr(url.find("//") + 2);
    return !rest.empty() && rest.front() != '/';
  }
  return lower_prefix("mailto:");
}

std::optional<Result<std::string>> answer_common(const CommandName& name, const nlohmann::json&,
                                                 const AppInfo& app) {
  if (name.module == "app") {
    if (name.command == "name") return nlohmann::json(app.name).dump();
    if (name.command == "version") return nlohmann::json(app.version).dump();
    if (name.command == "identifier") return nlohmann::json(app.identifier).dump();
    // Not installed from a package that the program could name.
    if (name.command == "bundle_type") return std::string("null");
    if (name.command == "supports_multiple_windows") return std::string("true");
    // Other "app" commands are left to the backend, not rejected here.
    return std::nullopt;
  }
  if (name.module == "os" && name.command == "locale") {
    auto tag = user_locale_tag();
    return tag ? nlohmann::json(*tag).dump() : std::string("null");
  }
  return std::nullopt;
}

Routed route_common(std::string_view full_name, std::string_view window_label, const nlohmann::json& args,
                    const ShellConfig& config) {
  // Without a permission check everything is refused. Asking before the split means that a
  // malformed name also meets the refusal first.
  auto refusal = config.acl ? config.acl(full_name, window_label) : std::optional(not_allowed_text(full_name));
  if (refusal) return err(std::move(*refusal));
  auto name = split(full_name);
  if (!name) return errf("Command {} not found", full_name);
  if (auto common = answer_common(*name, args, config.app)) return std::move(*common);
  if (name->module == "deep-link" && name->command == "get_current") {
    auto links = links_in_arguments(config.argv, config.deep_link_schemes);
    return links.empty() ? std::string("null") : nlohmann::json(links).dump();
  }
  if (name->module == "shell" && name->command == "open") {
    std::string path = args.is_object() && args.contains("path") && args["path"].is_string()
                           ? args["path"].get<std::string>()
                           : std::string();
    // A missing or non-string path is empty and is refused here. An accepted link is not opened
    // here: the split name goes on to the backend.
    if (!url_may_be_opened(path)) return err("plugin:shell|open: only http, https and mailto links can be opened");
  }
  return std::move(*name);
}

}  // namespace vorn::platform::plugins
