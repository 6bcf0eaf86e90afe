/*
 * Reads and writes the organisation context and the stored GitHub login, and writes the answers of
 * the GitHub and repository commands. The records that go both ways name their keys twice, once in
 * the table of from_json and once in write_json; the two must agree, or a written value cannot be
 * read back in full. OrgContextJson is built from lists of OrgContextTeam and OrgContextDept, so
 * their keys are part of its form too.
 */
#include "ipc/records/teams.hpp"

#include "ipc/record_fields.hpp"

namespace vorn::ipc::records {

Result<OrgContextTeam> OrgContextTeam::from_json(const nlohmann::json& v) {
  using R = OrgContextTeam;
  static const RecordSpec<R> spec{"struct OrgContextTeam",
                                  {field("slug", &R::slug), field("name", &R::name),
                                   field("visibility", &R::visibility), field("role", &R::role),
                                   field("deptId", &R::dept_id)}};
  return spec.read(v);
}

void OrgContextTeam::write_json(JsonWriter& w) const {
  // The two optionals differ: a team with neither gives
  // {"slug":"a","name":"b","visibility":"c","role":null}, with no "deptId" key at all.
  w.begin_object()
      .field("slug", slug)
      .field("name", name)
      .field("visibility", visibility)
      .field("role", role)
      .field_if("deptId", dept_id)
      .end_object();
}

Result<OrgContextDept> OrgContextDept::from_json(const nlohmann::json& v) {
  using R = OrgContextDept;
  static const RecordSpec<R> spec{"struct OrgContextDept", {field("id", &R::id), field("slug", &R::slug)}};
  return spec.read(v);
}

void OrgContextDept::write_json(JsonWriter& w) const {
  w.begin_object().field("id", id).field("slug", slug).end_object();
}

Result<OrgContextJson> OrgContextJson::from_json(const nlohmann::json& v) {
  using R = OrgContextJson;
  static const RecordSpec<R> spec{"struct OrgContextJson",
                                  {field("userId", &R::user_id), field("orgId", &R::org_id),
                                   field("orgSlug", &R::org_slug), field("isOrgAdmin", &R::is_org_admin),
                                   field("teams", &R::teams), field("depts", &R::depts)}};
  return spec.read(v);
}

void OrgContextJson::write_json(JsonWriter& w) const {
  // This text is also kept as a file, so changing a key affects files already written, which still
  // carry the old one.
  w.begin_object()
      .field("userId", user_id)
      .field("orgId", org_id)
      .field("orgSlug", org_slug)
      .field("isOrgAdmin", is_org_admin)
      .field("teams", teams)
      .field("depts", depts)
      .end_object();
}

Result<GitHubTokenStore> GitHubTokenStore::from_json(const nlohmann::json& v) {
  using R = GitHubTokenStore;
  // Only name and email can be absent in the record; token, login and the update time have no
  // empty state of their own.
  static const RecordSpec<R> spec{"struct GitHubTokenStore",
                                  {field("token", &R::token), field("login", &R::login), field("name", &R::name),
                                   field("email", &R::email), field("updatedAt", &R::updated_at)}};
  return spec.read(v);
}

void GitHubTokenStore::write_json(JsonWriter& w) const {
  // Writes the token in plain text, so the writer's output needs the same care as the record and
  // must not reach a log.
  w.begin_object()
      .field("token", token)
      .field("login", login)
      .field("name", name)
      .field("email", email)
      .field("updatedAt", updated_at)
      .end_object();
}

void GitHubApiResponse::write_json(JsonWriter& w) const {
  // The body goes out as a string even when it holds JSON, so the reader has to parse it
  // separately.
  w.begin_object().field("ok", ok).field("status", status).field("body", body).field("error", error).end_object();
}

void TokenPollResult::write_json(JsonWriter& w) const {
  // All six keys are written for success and failure alike, so a reader should test "ok" or look
  // for null, not check whether a key exists. On success the output can hold an access token and
  // is then a secret.
  w.begin_object()
      .field("ok", ok)
      .field("accessToken", access_token)
      .field("tokenType", token_type)
      .field("scope", scope)
      .field("error", error)
      .field("errorDescription", error_description)
      .end_object();
}

void DeviceCodeResult::write_json(JsonWriter& w) const {
  // Absent numbers go out as null, which keeps "no interval given" apart from an interval of 0.
  w.begin_object()
      .field("ok", ok)
      .field("deviceCode", device_code)
      .field("userCode", user_code)
      .field("verificationUri", verification_uri)
      .field("interval", interval)
      .field("expiresIn", expires_in)
      .field("error", error)
      .end_object();
}

void TeamRepoSyncResult::write_json(JsonWriter& w) const {
  // None of these strings is optional: one that was not filled in goes out as "", not null.
  w.begin_object()
      .field("ok", ok)
      .field("action", action)
      .field("message", message)
      .field("repoUrl", repo_url)
      .field("localDir", local_dir)
      .end_object();
}

}  // namespace vorn::ipc::records
