#pragma once
// A password written into a remote's URL ("https://user:pw@host/x") never
// goes on git's command line, where every local user can read it in the
// process list, nor into a repository's configuration or an answer: the URL
// loses its user information, and git asks a credential helper of ours for
// the user name and password. The helper is a shell function given to git
// as configuration through its environment (GIT_CONFIG_COUNT, ...); it reads
// the values from variables of that environment (which only this user can
// read) and answers only for the URL's own protocol and host.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorn::commands::git {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

struct UrlCredential {
  std::string protocol;  // the URL's scheme
  std::string host;      // as git names it to a helper: host, or host:port
  std::string username;  // percent-decoded
  std::string password;  // percent-decoded
};

struct SplitUrl {
  // Without its user information when it carried a password; otherwise as
  // given (a user name alone is no secret).
  std::string url;
  std::optional<UrlCredential> credential;
};

SplitUrl split_url_credential(const std::string& url);

// The configuration entries (in order) that make git ask our helper, and
// only it, for credentials: an empty credential.helper (which drops the
// helpers of the user's own configuration) followed by ours.
EnvPairs credential_helper_config();

// The variables the helper reads.
EnvPairs credential_helper_vars(const UrlCredential& credential);

// The variables that hand git `config` entries as command-line
// configuration: GIT_CONFIG_COUNT, GIT_CONFIG_KEY_<n>, GIT_CONFIG_VALUE_<n>.
EnvPairs git_config_env(const EnvPairs& config);

// Everything a git run needs for `credential`: the helper's configuration
// and its variables.
EnvPairs credential_env(const UrlCredential& credential);

}  // namespace vorn::commands::git
