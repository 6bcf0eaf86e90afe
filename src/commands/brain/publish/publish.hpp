#pragma once
// brain_publish_github: makes the active brain's folder a git repository,
// commits its notes and pushes them to a GitHub repository that is private:
// its origin or a typed address once its visibility was confirmed, or one
// made private in the same run (through `gh`, else the REST API with the
// token from GITHUB_TOKEN / GH_TOKEN). Failures are answered in the result.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "ipc/project_registry.hpp"
#include "ipc/records/brain.hpp"

namespace vorn::commands::brain::publish {

using PublishResult = ipc::records::PublishResult;

inline constexpr std::string_view GITHUB_HOST = "github.com";
inline constexpr std::string_view DEFAULT_REPO_NAME = "vornbrain-brain";
inline constexpr std::string_view MANAGED_BEGIN = "# --- VornBrain publish: managed patterns (auto-generated) ---";
inline constexpr std::string_view MANAGED_END = "# --- end VornBrain publish managed patterns ---";

// The managed block of .gitignore, every line ended by "\n".
const std::string& managed_block();

// The folder that becomes the repository: the parent of a folder named
// exactly "brain", else the brain folder itself.
std::string publish_folder_for(const std::string& brain);

// The name of a repository made for the folder.
std::string default_repo_name(const std::string& publish_folder);

// The new content of .gitignore given the old one (none: no file).
std::string gitignore_with_managed_block(const std::optional<std::string>& old);

// The address without its user information ("https://u:p@host/x" ->
// "https://host/x", "u@host:x" stays an scp-like address of git's own user).
std::string strip_url_userinfo(std::string_view url);

// OWNER and NAME of a GitHub address ("git@github.com:o/n.git",
// "ssh://git@github.com/o/n", "https://github.com/o/n.git", "http://...").
struct GitHubRepo {
  std::string owner;
  std::string name;
};
std::optional<GitHubRepo> github_repo_of(std::string_view address);

// The web address of the repository ("git@github.com:o/n.git" ->
// "https://github.com/o/n"; other forms lose ".git" only).
std::string web_url_of(std::string_view address);

// The whole run for a brain folder (after the project lookup).
PublishResult publish_brain(const std::string& brain, const std::optional<std::string>& remote_url);

// The IPC command; fails only on a poisoned ProjectState lock.
Result<PublishResult> brain_publish_github(const std::optional<std::string>& remote_url, ProjectState& project);

}  // namespace vorn::commands::brain::publish
