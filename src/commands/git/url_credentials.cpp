/*
 * Takes a password out of a remote's URL and prepares the environment through which git gets it
 * back. split_url_credential yields the stripped URL and, where possible, the credential;
 * credential_env then turns that credential into helper configuration plus the variables the
 * helper reads. A caller needs both halves, since the stripped URL alone no longer authenticates.
 */
#include "commands/git/url_credentials.hpp"

#include <algorithm>
#include <string_view>

namespace vorn::commands::git {

namespace {

// The helper script below spells these four names out in its text, so a name changed here must be
// changed there too.
constexpr const char* PROTOCOL_VAR = "VORN_GIT_CREDENTIAL_PROTOCOL";
constexpr const char* HOST_VAR = "VORN_GIT_CREDENTIAL_HOST";
constexpr const char* USERNAME_VAR = "VORN_GIT_CREDENTIAL_USERNAME";
constexpr const char* PASSWORD_VAR = "VORN_GIT_CREDENTIAL_PASSWORD";

// Run by git as `sh -c '<this> "$@"' <this> get|store|erase` with the
// request's lines on standard input. Only shell built-ins print the values,
// so they appear in no process's arguments.
constexpr const char* HELPER =
    "!f() { test \"$1\" = get || exit 0; p=; h=; "
    "while IFS= read -r l; do case \"$l\" in protocol=*) p=${l#protocol=};; host=*) h=${l#host=};; esac; done; "
    "if [ \"$p\" = \"$VORN_GIT_CREDENTIAL_PROTOCOL\" ] && [ \"$h\" = \"$VORN_GIT_CREDENTIAL_HOST\" ]; then "
    "printf 'username=%s\\npassword=%s\\n' \"$VORN_GIT_CREDENTIAL_USERNAME\" \"$VORN_GIT_CREDENTIAL_PASSWORD\"; "
    "fi; }; f";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "%40" to "@" (4 * 16 + 0 = 64). A "%" without two hex digits after it, as in "50%" or
// "%zz", is kept as it stands, and "+" is not turned into a space.
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace

SplitUrl split_url_credential(const std::string& url) {
  SplitUrl out{url, std::nullopt};
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos || scheme_end == 0) return out;
  const std::size_t authority = scheme_end + 3;
  const std::size_t authority_end = std::min(url.find_first_of("/?#", authority), url.size());
  const std::size_t at_sign = url.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
  if (at_sign == std::string::npos || at_sign < authority) return out;
  const std::string_view user_info = std::string_view(url).substr(authority, at_sign - authority);
  const std::size_t colon = user_info.find(':');
  if (colon == std::string_view::npos) return out;  // a user name alone stays in the URL
  UrlCredential c;
  c.protocol = url.substr(0, scheme_end);
  c.host = url.substr(at_sign + 1, authority_end - at_sign - 1);
  // Split at the first colon and only then decoded, so further colons belong to the password and a
  // "%3A" in the user name does not move the split.
  c.username = percent_decoded(user_info.substr(0, colon));
  c.password = percent_decoded(user_info.substr(colon + 1));
  // The URL is stripped before the values are checked, so the password leaves it even when no
  // credential is returned, for instance when "%0A" decodes to a line feed.
  out.url = url.substr(0, authority) + url.substr(at_sign + 1);
  // Values git's credential lines cannot carry are not handed over at all.
  const auto line_safe = [](const std::string& v) { return v.find_first_of(std::string("\n\0", 2)) == std::string::npos; };
  if (line_safe(c.username) && line_safe(c.password) && line_safe(c.host)) out.credential = std::move(c);
  return out;
}

EnvPairs credential_helper_config() { return {{"credential.helper", ""}, {"credential.helper", HELPER}}; }

EnvPairs credential_helper_vars(const UrlCredential& credential) {
  return {{PROTOCOL_VAR, credential.protocol},
          {HOST_VAR, credential.host},
          {USERNAME_VAR, credential.username},
          {PASSWORD_VAR, credential.password}};
}

EnvPairs git_config_env(const EnvPairs& config) {
  EnvPairs env;
  env.emplace_back("GIT_CONFIG_COUNT", std::to_string(config.size()));
  // Numbering follows the order of `config`, so entries that repeat a key, as credential.helper
  // does, reach git in the order given.
  for (std::size_t i = 0; i < config.size(); ++i) {
    env.emplace_back("GIT_CONFIG_KEY_" + std::to_string(i), config[i].first);
    env.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(i), config[i].second);
  }
  return env;
}

EnvPairs credential_env(const UrlCredential& credential) {
  EnvPairs env = git_config_env(credential_helper_config());
  for (auto& kv : credential_helper_vars(credential)) env.push_back(std::move(kv));
  return env;
}

}  // namespace vorn::commands::git
