/*
 * Lists the four GitHub commands that can be called by name, tying each name and its required
 * string arguments to the function that does the work.
 */
#include "commands/github_oauth/rows.hpp"

#include <nlohmann/json.hpp>

#include "commands/github_oauth/device_flow.hpp"
#include "commands/github_oauth/github_api.hpp"

namespace vorn::commands::github_oauth {

std::vector<ipc::Command> rows() {
  using namespace ipc;
  using records::DeviceCodeResult;
  using records::GitHubApiResponse;
  using records::TokenPollResult;
  // The names and argument keys are what callers use, so changing one breaks them. The keys are
  // camel case ("clientId") where the C++ parameters are not, and they stand in the order of the
  // lambda's parameters. The lambdas wrap the plain records in a Result, because these functions
  // report their failures inside the record.
  return {
      sync("github_api_get",
           [](const std::string& url, const std::string& token) -> Result<GitHubApiResponse> {
             return github_api_get(url, token);
           },
           Req<Str>{"url"}, Req<Str>{"token"}),
      sync("github_api_post",
           [](const std::string& url, const std::string& token, const std::string& body) -> Result<GitHubApiResponse> {
             return github_api_post(url, token, body);
           },
           Req<Str>{"url"}, Req<Str>{"token"}, Req<Str>{"body"}),
      sync("github_oauth_device_code",
           [](const std::string& client_id) -> Result<DeviceCodeResult> { return github_oauth_device_code(client_id); },
           Req<Str>{"clientId"}),
      sync("github_oauth_poll_token",
           [](const std::string& client_id, const std::string& device_code) -> Result<TokenPollResult> {
             return github_oauth_poll_token(client_id, device_code);
           },
           Req<Str>{"clientId"}, Req<Str>{"deviceCode"}),
  };
}

}  // namespace vorn::commands::github_oauth
