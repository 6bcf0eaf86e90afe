/*
 * Lists, saves and deletes agent files of the user and project scopes, and keeps the approvals
 * that project agents need. Listing and deleting share visit_agent_files, which picks, sorts and
 * parses the files before handing them to a callback. Saving checks its input, writes the file
 * and, for a project agent, has record_approval store the hash of the text just written.
 * project_agent_approved later compares that entry with the file's current bytes and permission
 * mode. The approvals are read from disk again for each check.
 */
#include "commands/agent/agent_files.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/digest.hpp"
#include "base/json_file.hpp"
#include "base/os_error.hpp"
#include "base/text/json_nesting.hpp"
#include "base/text/unicode_class.hpp"
#include "base/text/utf8.hpp"
#include "base/whole_file.hpp"
#include "commands/agent/json_read.hpp"

namespace vorn::commands::agent {

namespace fs = std::filesystem;
using nlohmann::json;
using json_read::text_member;

namespace {

// The scope words that save and delete accept and that the list reports.
constexpr const char* SCOPE_USER = "user";
constexpr const char* SCOPE_PROJECT = "project";

// Permission bits of a saved agent file, before the umask: an ordinary file,
// as in a repository.
constexpr mode_t AGENT_FILE_MODE = 0666;

std::optional<std::string> text_env(const EnvReader& env, const char* name) {
  auto v = env(name);
  if (!v || !utf8_valid(*v)) return std::nullopt;
  return v;
}

// The text of a JSON value; none when it is not valid JSON or nests deeper
// than any agent does.
std::optional<json> parse_agent_text(std::string_view text) {
  // Depth is measured on the raw text, before a value is built, so code that walks a parsed agent
  // never meets one nested too deep.
  if (json_nests_deeper_than(text)) return std::nullopt;
  return parse_json_value(text);
}

// The parser's message without the library's "[json.exception.…] " tag.
std::string parse_failure_text(std::string_view text) {
  // Same order of checks as parse_agent_text, so the message names the reason that made it refuse
  // the text.
  if (json_nests_deeper_than(text)) return TOO_DEEP_TEXT;
  try {
    (void)json::parse(text);
  } catch (const json::exception& e) {
    return json_error_text(e);
  }
  // Reached when the library's parser accepts a text that parse_json_value refused.
  return "invalid JSON";
}

constexpr const char* APPROVALS_FILE = "agent-approvals.json";

// The approvals as a JSON object; an empty one when the file is missing,
// unreadable or not an object.
json read_approvals() {
  // A link in place of the approvals file is not followed, so it counts as no approvals at all.
  auto bytes = read_whole_file_no_follow(agent_approvals_file().string());
  if (!bytes || !utf8_valid(*bytes)) return json::object();
  auto value = parse_agent_text(*bytes);
  if (!value || !value->is_object()) return json::object();
  return *value;
}

// Records `bytes` of `file` as approved with the agent's permission mode.
Result<void> record_approval(const fs::path& file, std::string_view bytes, const json& agent) {
  // The whole object is read, changed and written back, which keeps the entries of other files; an
  // earlier entry for the same path is replaced.
  json approvals = read_approvals();
  const std::string* mode = text_member(agent, "permissionMode");
  // An agent without a text "permissionMode" is recorded with null, which project_agent_approved
  // matches only against an agent that has none either.
  approvals[file.string()] = {{"permissionMode", mode ? json(*mode) : json(nullptr)}, {"sha256", sha256_hex(bytes)}};
  const fs::path target = agent_approvals_file();
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return err(os_error_text(ec.value()));
  ipc::JsonWriter pretty(/*pretty=*/true);
  pretty.any(approvals);
  auto written = write_file_atomically(target, pretty.text());
  if (!written) return err(os_error_text(written.error().code));
  return {};
}

}  // namespace

// `agent_json` is already JSON text, so it goes in raw; written as an ordinary field it would
// become a quoted string. "approved" is left out when it has no value, as for user agents.
void AgentListEntry::write_json(ipc::JsonWriter& w) const {
  w.begin_object();
  w.key("agent");
  w.raw(agent_json);
  w.field("scope", scope);
  if (approved) w.field("approved", *approved);
  w.end_object();
}

fs::path user_agents_dir(const EnvReader& env) {
  std::string home = text_env(env, "USERPROFILE").value_or(text_env(env, "HOME").value_or("."));
  return fs::path(home) / ".vorn" / "agents";
}

std::optional<fs::path> project_agents_dir(ProjectState& project) {
  std::string root;
  {
    auto lock = project.root.lock();
    if (!lock) return std::nullopt;
    // The root is copied so that the lock is held only for this block and not while the path is
    // built.
    root = **lock;
  }
  if (root.empty()) return std::nullopt;
  return fs::path(root) / ".vorn" / "agents";
}

// utf8_next_code_point moves `i` past one character, and the bytes from `start` to `i` are copied
// together, so a letter of several bytes stays whole. Dots and slashes are dropped, so the result
// cannot lead into another folder: "../a b" gives "ab".
std::string agent_file_stem(std::string_view name) {
  std::string out;
  std::size_t i = 0;
  while (i < name.size()) {
    std::size_t start = i;
    char32_t c = utf8_next_code_point(name, i);
    if (c == U'-' || c == U'_' || is_unicode_letter_or_number(c)) out.append(name, start, i - start);
  }
  return out;
}

bool is_agent_file_name(std::string_view file_name) {
  if (file_name == "..") return false;
  auto dot = file_name.rfind('.');
  // A dot at position 0 starts a hidden name and not an extension, so ".json" is refused while
  // "a.b.json" passes.
  if (dot == std::string_view::npos || dot == 0) return false;
  return file_name.substr(dot + 1) == "json";
}

std::expected<void, int> visit_agent_files(
    const fs::path& folder,
    const std::function<bool(const fs::path& file, std::string_view bytes, const json& agent)>& visit) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(ec.value());
  std::vector<fs::path> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // Only a folder that cannot be opened is reported; when the listing breaks off later, the
    // names gathered so far are still visited.
    if (ec) break;
    if (is_agent_file_name(it->path().filename().string())) files.push_back(it->path());
  }
  // Directory order is unspecified. Sorting gives the list a stable order and settles which file a
  // delete takes when several share an id.
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  for (const auto& file : files) {
    std::error_code kind_ec;
    if (!fs::is_regular_file(file, kind_ec)) continue;
    auto bytes = read_whole_file(file.string());
    if (!bytes || !utf8_valid(*bytes)) continue;
    auto value = parse_agent_text(*bytes);
    if (!value) continue;
    if (!visit(file, *bytes, *value)) break;
  }
  return {};
}

std::vector<AgentListEntry> read_agent_files(const fs::path& folder, std::string_view scope) {
  std::vector<AgentListEntry> out;
  (void)visit_agent_files(folder, [&](const fs::path& file, std::string_view bytes, const json& agent) {
    ipc::JsonWriter w;
    w.any(agent);
    std::optional<bool> approved;
    // Left empty for the user scope, where no approval is looked up, so "not approved" and "does
    // not apply" stay distinct.
    if (scope == SCOPE_PROJECT) approved = project_agent_approved(file, bytes, agent);
    out.push_back({w.take(), std::string(scope), approved});
    return true;
  });
  return out;
}

fs::path agent_approvals_file(const EnvReader& env) {
  std::string home = text_env(env, "USERPROFILE").value_or(text_env(env, "HOME").value_or("."));
  return fs::path(home) / ".vorn" / APPROVALS_FILE;
}

// The path, the hash of the exact bytes and the permission mode must all match the recorded entry;
// a missing or malformed entry means not approved.
bool project_agent_approved(const fs::path& file, std::string_view bytes, const json& agent) {
  const json approvals = read_approvals();
  const json* entry = json_read::member(approvals, file.string().c_str());
  if (!entry) return false;
  const std::string* sha = text_member(*entry, "sha256");
  // The hash covers raw bytes, so even a change of white space withdraws the approval.
  if (!sha || *sha != sha256_hex(bytes)) return false;
  const json* granted = json_read::member(*entry, "permissionMode");
  const std::string* mode = text_member(agent, "permissionMode");
  // A missing or null grant covers only an agent that names no mode; one that asks for a mode is
  // refused.
  if (!granted || granted->is_null()) return mode == nullptr;
  return granted->is_string() && mode && granted->get<std::string>() == *mode;
}

Result<std::vector<AgentListEntry>> vorn_agents_list(ProjectState& project) {
  std::vector<AgentListEntry> out = read_agent_files(user_agents_dir(), SCOPE_USER);
  if (auto dir = project_agents_dir(project)) {
    auto more = read_agent_files(*dir, SCOPE_PROJECT);
    out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  return out;
}

// The value, name and scope are all checked before the disk is touched, so a refused call leaves
// no folder or file behind.
Result<void> vorn_agent_save(const std::string& scope, const std::string& agent_json, ProjectState& project) {
  // 1, 2, 3. The value, its name and the file's stem; the scope after them.
  auto value = parse_agent_text(agent_json);
  if (!value) return errf("vorn_agent_save: invalid JSON: {}", parse_failure_text(agent_json));
  const std::string* name = text_member(*value, "name");
  if (!name || name->empty()) return err("vorn_agent_save: agent.name is required");
  std::string stem = agent_file_stem(*name);
  // A name such as "!!!" keeps no character and would otherwise be saved as ".json", which
  // is_agent_file_name does not accept.
  if (stem.empty()) return err("vorn_agent_save: agent name contains no valid characters");

  // 4.
  fs::path folder;
  if (scope == SCOPE_USER) {
    folder = user_agents_dir();
  } else if (scope == SCOPE_PROJECT) {
    auto dir = project_agents_dir(project);
    if (!dir) return err("vorn_agent_save: no project open for project-scope agent");
    folder = *dir;
  } else {
    return errf("vorn_agent_save: invalid scope '{}'", scope);
  }

  // 5.
  std::error_code ec;
  // A folder that already exists is not an error here.
  fs::create_directories(folder, ec);
  if (ec) return errf("vorn_agent_save: create_dir_all failed: {}", os_error_text(ec.value()));

  // 6, 7. Keys in ascending order (the parsed object keeps them so), two
  // blanks a level, no final line break; replaced whole.
  ipc::JsonWriter pretty(/*pretty=*/true);
  pretty.any(*value);
  // The file follows from the name and not from the id: "A B" and "AB" both map to "AB.json", and
  // saving an agent under a new stem writes a further file.
  const fs::path file = folder / (stem + ".json");
  AtomicWriteOptions options;
  options.mode = AGENT_FILE_MODE;
  auto written = write_file_atomically(file, pretty.text(), options);
  if (!written)
    return errf("vorn_agent_save: write failed for '{}': {}", file.string(), os_error_text(written.error().code));
  // The user saved this project agent in the window: what was written is
  // approved for scheduled runs.
  if (scope == SCOPE_PROJECT) {
    // The hash is taken from the text written and not from `agent_json`, whose spacing and key
    // order may differ from the file's. This runs after the write, so an error here is returned
    // with the agent file already in place.
    if (auto recorded = record_approval(file, pretty.text(), *value); !recorded) {
      return errf("vorn_agent_save: the approval of '{}' could not be recorded: {}", file.string(), recorded.error());
    }
  }
  return {};
}

// Unlike the list, which treats a folder it cannot read as empty, this reports the failure.
Result<void> vorn_agent_delete(const std::string& scope, const std::string& id, ProjectState& project) {
  // 1.
  fs::path folder;
  if (scope == SCOPE_PROJECT) {
    auto dir = project_agents_dir(project);
    if (!dir) return err("vorn_agent_delete: no project open");
    folder = *dir;
  } else if (scope == SCOPE_USER) {
    folder = user_agents_dir();
  } else {
    return errf("vorn_agent_delete: invalid scope '{}'", scope);
  }

  // 2, 3. The first file whose "id" is the text `id`.
  std::optional<fs::path> found;
  auto listed = visit_agent_files(folder, [&](const fs::path& file, std::string_view, const json& agent) {
    const std::string* agent_id = text_member(agent, "id");
    // Only a text id can match: an agent with the number 5 as its "id" is not found by "5".
    if (agent_id && *agent_id == id) {
      found = file;
      // Ends the visit, so later files with the same id are left alone.
      return false;
    }
    return true;
  });
  if (!listed) return errf("vorn_agent_delete: read_dir failed: {}", os_error_text(listed.error()));
  if (!found) return errf("vorn_agent_delete: agent '{}' not found in scope '{}'", id, scope);

  // 4. That file only.
  std::error_code ec;
  // A file that vanished since the visit is no error: remove then answers false and leaves `ec`
  // clear, so the delete succeeds.
  fs::remove(*found, ec);
  if (ec) return errf("vorn_agent_delete: remove failed: {}", os_error_text(ec.value()));
  return {};
}

}  // namespace vorn::commands::agent
