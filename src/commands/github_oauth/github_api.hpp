#pragma once
// GitHub REST calls for the interface (`github_api_get`, `github_api_post`)
// and the two clients of the GitHub code.
//
// Every call is pinned to the REST API root: a URL that does not begin with
// it, byte for byte, is refused before anything is sent, so the token the
// interface passes never goes anywhere else. The token goes into the
// "Authorization" header only ("token {}"); it never appears in an answer's
// error, a log record or a URL, and a token holding a line break or another
// control character is refused before any header is built (status 0, no
// request). Once their arguments are read the commands always resolve:
// every failure is inside the GitHubApiResponse. Nothing is logged.
#include <chrono>
#include <optional>
#include <string>

#include "commands/github_oauth/http_call.hpp"
#include "ipc/records/teams.hpp"

namespace vorn::commands::github_oauth {

inline constexpr const char* GITHUB_API_ROOT = "https://api.github.com/";
// GitHub's web host (device-code sign-in): scheme and host, no path.
inline constexpr const char* GITHUB_WEB_BASE = "https://github.com";
inline constexpr const char* GITHUB_USER_AGENT = "vorn-studio";
inline constexpr const char* GITHUB_ACCEPT = "application/vnd.github+json";
inline constexpr const char* GITHUB_API_VERSION = "2022-11-28";
inline constexpr std::chrono::milliseconds GITHUB_API_TIMEOUT{30000};
inline constexpr std::chrono::milliseconds GITHUB_OAUTH_TIMEOUT{20000};

// Where the GitHub code sends its requests. The defaults are the product's;
// tests point the two bases at a loopback HTTPS server, trust their own
// certificate authority through `ca_file` and shorten the time-outs.
struct GitHubSettings {
  std::string api_root = GITHUB_API_ROOT;
  std::string web_base = GITHUB_WEB_BASE;
  std::optional<std::string> ca_file;  // none: the system's trust store
  std::chrono::milliseconds api_timeout = GITHUB_API_TIMEOUT;
  std::chrono::milliseconds oauth_timeout = GITHUB_OAUTH_TIMEOUT;
};

GitHubSettings github_settings();
void set_github_settings(GitHubSettings settings);

// The REST client (user agent "vorn-studio", 30 s) and the sign-in client
// (the same with 20 s), as the base of a request.
HttpCall build_github_api_client();
HttpCall build_github_oauth_client();

ipc::records::GitHubApiResponse github_api_get(const std::string& url, const std::string& token);
ipc::records::GitHubApiResponse github_api_post(const std::string& url, const std::string& token,
                                                const std::string& body);

}  // namespace vorn::commands::github_oauth
