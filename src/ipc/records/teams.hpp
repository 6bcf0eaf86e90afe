#pragma once
// Records of the teams and GitHub commands.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ipc/record.hpp"
#include "base/result.hpp"

namespace vorn::ipc::records {

struct OrgContextTeam {
  std::string slug;
  std::string name;
  std::string visibility;
  std::optional<std::string> role;     // written as null when none
  std::optional<std::string> dept_id;  // "deptId", left out when none

  static Result<OrgContextTeam> from_json(const nlohmann::json& v);
  void write_json(JsonWriter& w) const;
};

struct OrgContextDept {
  std::string id;
  std::string slug;

  static Result<OrgContextDept> from_json(const nlohmann::json& v);
  void write_json(JsonWriter& w) const;
};

// Argument "payload" of teams_resync and teams_write_org_context; also the
// content of "org-context.json" (JsonWriter(true) gives its indented form).
struct OrgContextJson {
  std::string user_id;   // "userId"
  std::string org_id;    // "orgId"
  std::string org_slug;  // "orgSlug"
  bool is_org_admin = false;  // "isOrgAdmin"
  std::vector<OrgContextTeam> teams;
  std::vector<OrgContextDept> depts;

  static Result<OrgContextJson> from_json(const nlohmann::json& v);
  void write_json(JsonWriter& w) const;
};

// The stored GitHub login: argument of teams_github_token_write, answer of
// teams_github_token_read and the secret kept in the credential vault. Holds a
// token: never log it.
struct GitHubTokenStore {
  std::string token;
  std::string login;
  std::optional<std::string> name;
  std::optional<std::string> email;
  std::int64_t updated_at = 0;  // "updatedAt"

  static Result<GitHubTokenStore> from_json(const nlohmann::json& v);
  void write_json(JsonWriter& w) const;
};

struct GitHubApiResponse {
  bool ok = false;
  std::uint16_t status = 0;
  std::string body;
  std::optional<std::string> error;

  void write_json(JsonWriter& w) const;
};

struct TokenPollResult {
  bool ok = false;
  std::optional<std::string> access_token;  // "accessToken"
  std::optional<std::string> token_type;    // "tokenType"
  std::optional<std::string> scope;
  std::optional<std::string> error;
  std::optional<std::string> error_description;  // "errorDescription"

  void write_json(JsonWriter& w) const;
};

struct DeviceCodeResult {
  bool ok = false;
  std::optional<std::string> device_code;       // "deviceCode"
  std::optional<std::string> user_code;         // "userCode"
  std::optional<std::string> verification_uri;  // "verificationUri"
  std::optional<std::uint64_t> interval;
  std::optional<std::uint64_t> expires_in;  // "expiresIn"
  std::optional<std::string> error;

  void write_json(JsonWriter& w) const;
};

struct TeamRepoSyncResult {
  bool ok = false;
  std::string action;
  std::string message;
  std::string repo_url;   // "repoUrl"
  std::string local_dir;  // "localDir"

  void write_json(JsonWriter& w) const;
};

}  // namespace vorn::ipc::records
