/*
 * Reads, writes and clears the one stored GitHub login. A read asks the credential vault first and
 * turns to the old file only when the vault has no entry; a file found there is parsed, written to
 * the vault and then deleted. Parsing is shared by both sources, and errors say which of them
 * failed. Nothing is cached, so each call goes to the vault again.
 */
#include "commands/github_oauth/token_store.hpp"

#include <unistd.h>

#include <cerrno>
#include <array>
#include <system_error>

#include <fmt/core.h>

#include "base/log.hpp"
#include "base/os_error.hpp"
#include "base/text/utf8.hpp"
#include "base/whole_file.hpp"
#include "commands/secret/vault.hpp"
#include "ipc/json_text.hpp"
#include "ipc/record.hpp"

namespace vorn::commands::github_oauth {

using ipc::TextFieldKind;
using ipc::TextFieldSpec;
using ipc::TextFieldValue;
using ipc::records::GitHubTokenStore;

namespace {

// parse_github_token_store picks the values by position, so this order and the indexes there have
// to change together.
constexpr std::array<TextFieldSpec, 5> TOKEN_STORE_FIELDS{{
    {"token", TextFieldKind::String},
    {"login", TextFieldKind::String},
    {"name", TextFieldKind::OptionalString},
    {"email", TextFieldKind::OptionalString},
    {"updatedAt", TextFieldKind::I64},
}};

std::optional<std::string> text_of(const TextFieldValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return std::nullopt;
}

}  // namespace

std::filesystem::path legacy_github_token_path(const std::optional<std::filesystem::path>& local_profile) {
  if (!local_profile) return "vorn-teams-github.json";
  return *local_profile / "vorn" / "teams" / "github.json";
}

Result<GitHubTokenStore> parse_github_token_store(std::string_view text) {
  auto fields = ipc::read_record_text(text, "struct GitHubTokenStore", TOKEN_STORE_FIELDS);
  if (!fields) return err(fields.error());
  GitHubTokenStore r;
  r.token = text_of((*fields)[0]).value_or("");
  r.login = text_of((*fields)[1]).value_or("");
  r.name = text_of((*fields)[2]);
  r.email = text_of((*fields)[3]);
  // The time is a signed 64-bit number and is copied without conversion or a range check.
  if (const auto* n = std::get_if<std::int64_t>(&(*fields)[4])) r.updated_at = *n;
  return r;
}

Result<std::optional<GitHubTokenStore>> teams_github_token_read(
    const std::optional<std::filesystem::path>& local_profile) {
  auto stored = secret::vault_read(GITHUB_TOKEN_VAULT_KEY);
  // A vault failure ends the read. Falling back to the file here could bring back an older login
  // while a newer one sits in the vault.
  if (!stored) return err(stored.error());
  if (*stored) {
    auto record = parse_github_token_store(**stored);
    // An entry that does not parse is reported as an error, not treated as absent, and the old
    // file is not consulted.
    if (!record) return errf("teams_github_token_read: parse vault entry: {}", record.error());
    return std::optional<GitHubTokenStore>(std::move(*record));
  }

  const std::filesystem::path legacy = legacy_github_token_path(local_profile);
  std::error_code ec;
  // The overload with an error code does not throw; a failed lookup counts as no file. The empty
  // optional means "not signed in", which is a success and not an error.
  if (!std::filesystem::exists(legacy, ec)) return std::optional<GitHubTokenStore>{};
  auto bytes = read_whole_file(legacy.string());
  if (!bytes) return errf("teams_github_token_read: read legacy file: {}", os_error_text(bytes.error()));
  // Checked before parsing, so a file with broken bytes is reported as an encoding problem and is
  // left in place.
  if (!utf8_valid(*bytes)) return err("teams_github_token_read: read legacy file: stream did not contain valid UTF-8");
  auto record = parse_github_token_store(*bytes);
  if (!record) return errf("teams_github_token_read: parse legacy file: {}", record.error());

  // Only the five fields move, compact, in their order.
  const std::string compact = ipc::to_json_text(*record);
  // The vault is written before the file is deleted. In the other order, a failed write would lose
  // the only copy of the login.
  if (auto w = secret::vault_write(GITHUB_TOKEN_VAULT_KEY, compact); !w) return err(w.error());
  if (::unlink(legacy.c_str()) != 0) {
    return errf("teams_github_token_read: remove legacy file: {}", os_error_text(errno));
  }
  VLOG_INFO(TOKEN_STORE_TARGET, "migrated github oauth token from legacy file to OS credential vault");
  return std::optional<GitHubTokenStore>(std::move(*record));
}

// Leaves an old file alone: from here on the vault entry answers every read, so the file is not
// consulted while that entry exists.
Result<void> teams_github_token_write(const GitHubTokenStore& payload) {
  const std::string compact = ipc::to_json_text(payload);
  if (auto w = secret::vault_write(GITHUB_TOKEN_VAULT_KEY, compact); !w) return err(w.error());
  VLOG_INFO(TOKEN_STORE_TARGET, "github oauth token stored in OS credential vault");
  return {};
}

Result<void> teams_github_token_clear(const std::optional<std::filesystem::path>& local_profile) {
  if (auto d = secret::vault_delete(GITHUB_TOKEN_VAULT_KEY); !d) return err(d.error());
  // The file has to go as well: with the vault empty, the next read would find it and move the old
  // login back into the vault, undoing the sign-out.
  const std::filesystem::path legacy = legacy_github_token_path(local_profile);
  std::error_code ec;
  if (!std::filesystem::exists(legacy, ec)) return {};
  if (::unlink(legacy.c_str()) != 0) {
    return errf("teams_github_token_clear: remove legacy file: {}", os_error_text(errno));
  }
  return {};
}

Result<std::optional<GitHubTokenStore>> teams_github_token_read_command(const AppHandle& app) {
  return teams_github_token_read(app.paths().local_data);
}

Result<void> teams_github_token_clear_command(const AppHandle& app) {
  return teams_github_token_clear(app.paths().local_data);
}

}  // namespace vorn::commands::github_oauth
