#pragma once
// The stored GitHub login (`teams_github_token_read`, `_write`, `_clear`):
// one GitHubTokenStore record, kept as its compact JSON in the credential
// vault under GITHUB_TOKEN_VAULT_KEY. Earlier versions kept it in a plain
// file ("github.json" in the teams folder); reading moves such a file into
// the vault once and deletes it, clearing deletes it too. A vault entry always
// wins over the file.
//
// The token is never written into an error text or a log record: the only
// records are the two fixed info lines of the move and the write.
#include <filesystem>
#include <optional>

#include "base/result.hpp"
#include "ipc/app_handle.hpp"
#include "ipc/records/teams.hpp"

namespace vorn::commands::github_oauth {

inline constexpr const char* GITHUB_TOKEN_VAULT_KEY = "teams.github_oauth_token";
inline constexpr const char* TOKEN_STORE_TARGET = "app_lib::commands::github_oauth";

// "<local profile>/vorn/teams/github.json", or "vorn-teams-github.json"
// (relative to the working folder) without a local profile folder.
std::filesystem::path legacy_github_token_path(const std::optional<std::filesystem::path>& local_profile);

Result<std::optional<ipc::records::GitHubTokenStore>> teams_github_token_read(
    const std::optional<std::filesystem::path>& local_profile);
Result<void> teams_github_token_write(const ipc::records::GitHubTokenStore& payload);
Result<void> teams_github_token_clear(const std::optional<std::filesystem::path>& local_profile);

// The commands as the rows call them (the local profile from the handle).
Result<std::optional<ipc::records::GitHubTokenStore>> teams_github_token_read_command(const AppHandle& app);
Result<void> teams_github_token_clear_command(const AppHandle& app);

// The record read strictly from JSON text (keys exact, unknown keys
// skipped, a repeated key refused), errors with their place.
Result<ipc::records::GitHubTokenStore> parse_github_token_store(std::string_view text);

}  // namespace vorn::commands::github_oauth
