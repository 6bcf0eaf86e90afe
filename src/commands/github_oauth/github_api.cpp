/*
 * Holds the process-wide GitHub settings behind a mutex and makes the REST calls from them. Both
 * public calls go through call_api, which takes one copy of the settings, checks the URL against
 * the API root, adds the headers and turns the reply into a GitHubApiResponse. The sign-in code
 * takes its base request from here too, with its own time-out.
 */
#include "commands/github_oauth/github_api.hpp"

#include <mutex>

#include <fmt/core.h>

namespace vorn::commands::github_oauth {

using ipc::records::GitHubApiResponse;

namespace {

// A function-local static is built on first use, and that is thread-safe, so the settings work
// even when they are needed during static initialization elsewhere.
std::mutex& settings_mutex() {
  static std::mutex m;
  return m;
}

GitHubSettings& settings_slot() {
  static GitHubSettings s;
  return s;
}

HttpCall client_with(std::chrono::milliseconds timeout, const GitHubSettings& s) {
  HttpCall c;
  c.user_agent = GITHUB_USER_AGENT;
  c.timeout = timeout;
  c.ca_file = s.ca_file;
  return c;
}

GitHubApiResponse failed(std::string error) {
  GitHubApiResponse r;
  r.error = std::move(error);
  return r;
}

GitHubApiResponse call_api(std::string method, const std::string& url, const std::string& token,
                           const std::optional<std::string>& body, std::string_view failure_prefix) {
  // One copy serves the whole call, so the root check, the time-out and the certificate file agree
  // even if another thread replaces the settings meanwhile.
  const GitHubSettings s = github_settings();
  // The default root ends in a slash, which closes the host name: a longer host that merely starts
  // with the same letters does not pass.
  if (!url.starts_with(s.api_root)) return failed(fmt::format("github_api: URL must start with {}", s.api_root));
  HttpCall call = client_with(s.api_timeout, s);
  call.method = std::move(method);
  call.url = url;
  // The token is taken as given (an empty one still sends "token "); a line
  // break or another control character in it refuses the request before any
  // header is built (send_http checks every value first).
  call.headers = {{"Authorization", "token " + token},
                  {"Accept", GITHUB_ACCEPT},
                  {"X-GitHub-Api-Version", GITHUB_API_VERSION}};
  if (body) {
    call.headers.emplace_back("Content-Type", "application/json");
    call.body = body;
  }
  auto reply = send_http(call);
  if (!reply) return failed(fmt::format("{} request failed: {}", failure_prefix, reply.error()));
  GitHubApiResponse r;
  r.status = reply->status;
  r.body = reply->body.value_or(std::string());
  // Everything below 400 counts as success, so a 204 or a 304 is `ok`. From 400 on, status and
  // body are still filled in beside the error text, so the caller can read GitHub's own message.
  if (r.status < 400) {
    r.ok = true;
  } else {
    r.error = fmt::format("GitHub API returned {}: {}", r.status, r.body);
  }
  return r;
}

}  // namespace

// Returns a copy made under the lock; a reference would be read after the lock is gone and could
// race with set_github_settings.
GitHubSettings github_settings() {
  std::lock_guard<std::mutex> l(settings_mutex());
  return settings_slot();
}

void set_github_settings(GitHubSettings settings) {
  std::lock_guard<std::mutex> l(settings_mutex());
  settings_slot() = std::move(settings);
}

HttpCall build_github_api_client() {
  const GitHubSettings s = github_settings();
  return client_with(s.api_timeout, s);
}

HttpCall build_github_oauth_client() {
  const GitHubSettings s = github_settings();
  return client_with(s.oauth_timeout, s);
}

GitHubApiResponse github_api_get(const std::string& url, const std::string& token) {
  return call_api("GET", url, token, std::nullopt, "github_api_get");
}

GitHubApiResponse github_api_post(const std::string& url, const std::string& token, const std::string& body) {
  return call_api("POST", url, token, body, "github_api_post");
}

}  // namespace vorn::commands::github_oauth
