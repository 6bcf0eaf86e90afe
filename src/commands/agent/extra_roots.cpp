#include "commands/agent/extra_roots.hpp"

#include <errno.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"
#include "base/private_temp_dir.hpp"
#include "base/text/debug_quoted.hpp"
#include "base/text/utf8.hpp"
#include "ipc/path_guard.hpp"

namespace vorn::commands::agent {

namespace {

constexpr const char* LOG_TARGET = "app_lib::commands::agent::extra_roots";

constexpr const char* FLAG_ACCEPT_EDITS = "--permission-mode=acceptEdits";
constexpr const char* FLAG_PLAN = "--permission-mode=plan";
constexpr const char* FLAG_SKIP_PERMISSIONS = "--dangerously-skip-permissions";

// Every tool of `claude` that writes files; Edit and Write lead.
constexpr const char* WRITING_TOOLS[] = {"Edit", "Write", "MultiEdit", "NotebookEdit"};

// A random part for a file name, so that two missions whose ids give the same
// stem never share a settings file.
std::string random_name_part() {
  std::random_device device;
  std::uint64_t value = (static_cast<std::uint64_t>(device()) << 32) | device();
  return fmt::format("{:016x}", value);
}

// A new settings file at a fresh name; the errno of the last failure otherwise.
std::expected<std::filesystem::path, std::pair<std::filesystem::path, int>> write_new_settings_file(
    const std::filesystem::path& folder, const std::string& stem, const std::string& bytes) {
  AtomicWriteOptions options;
  options.mode = 0600;
  options.no_replace = true;
  std::filesystem::path path;
  int error = EEXIST;
  // A name already taken (a one in 2^64 chance) is tried again under another.
  for (int attempt = 0; attempt < 4 && error == EEXIST; ++attempt) {
    path = folder / fmt::format("vorn-extra-roots-settings-{}-{}.json", stem, random_name_part());
    auto written = write_file_atomically(path, bytes, options);
    if (written) return path;
    error = written.error().code;
  }
  return std::unexpected(std::make_pair(path, error));
}

}  // namespace

std::string permission_mode_cli_flag(const std::optional<std::string>& mode) {
  if (!mode) return FLAG_ACCEPT_EDITS;
  const std::string& m = *mode;
  if (m == "acceptEdits") return FLAG_ACCEPT_EDITS;
  if (m == "plan") return FLAG_PLAN;
  if (m == "full" || m == "bypassPermissions") return FLAG_SKIP_PERMISSIONS;
  if (m == "default" || m.empty()) return "";
  std::string line =
      fmt::format("[vorn] unknown permission_mode: Some({}); falling back to acceptEdits flag\n", debug_quoted(m));
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return FLAG_ACCEPT_EDITS;
}

std::vector<std::string> permission_flag_args(std::string_view flag) {
  if (flag == FLAG_ACCEPT_EDITS) return {"--permission-mode", "acceptEdits"};
  if (flag == FLAG_PLAN) return {"--permission-mode", "plan"};
  if (flag == FLAG_SKIP_PERMISSIONS) return {FLAG_SKIP_PERMISSIONS};
  return {};
}

Result<std::vector<std::string>> validate_extra_readable_roots(const std::vector<std::string>& roots,
                                                               const std::vector<std::string>& project_roots) {
  std::vector<std::string> accepted;
  for (const auto& root : roots) {
    // The guard's answer is the resolved folder: that, not the text given, is
    // what the tool is pointed at, so a link cannot be swapped in later.
    auto resolved = ipc::guard_path_in_roots(root, project_roots, ipc::PathUse::Git);
    if (!resolved) {
      return std::unexpected(fmt::format(
          "agent_run: extra readable root '{}' is not inside any currently open project — refusing to widen "
          "mission reach: {}",
          root, resolved.error()));
    }
    if (std::find(accepted.begin(), accepted.end(), *resolved) == accepted.end()) accepted.push_back(*resolved);
  }
  return accepted;
}

std::string permission_rule_path(std::string_view root) {
  // A rule names an absolute path as "//" followed by the path below "/".
  if (!root.empty() && root.front() == '/') root.remove_prefix(1);
  return "//" + std::string(root);
}

std::vector<std::string> extra_root_deny_rules(const std::vector<std::string>& roots) {
  std::vector<std::string> rules;
  rules.reserve(roots.size() * std::size(WRITING_TOOLS));
  for (const auto& root : roots) {
    const std::string path = permission_rule_path(root);
    for (const char* tool : WRITING_TOOLS) rules.push_back(fmt::format("{}({}/**)", tool, path));
  }
  return rules;
}

std::optional<std::filesystem::path> build_extra_roots_settings_config(std::string_view mission_id,
                                                                      const std::vector<std::string>& roots) {
  if (roots.empty()) return std::nullopt;
  const std::string stem = sanitize_file_stem(mission_id);
  // The name without its random part, for the warnings before one is drawn.
  const std::string plain_name = fmt::format("vorn-extra-roots-settings-{}.json", stem);

  auto folder = private_temp_dir();
  if (!folder) {
    VLOG_WARN(LOG_TARGET, "build_extra_roots_settings_config: failed to write {}: {}",
              (private_temp_dir_path() / plain_name).string(), os_error_text(folder.error()));
    return std::nullopt;
  }

  // A rule must name the folder exactly; a root that is not UTF-8 cannot be
  // written into the JSON text unchanged, so it gets no file (fail-closed).
  for (const auto& root : roots) {
    if (!utf8_valid(root)) {
      VLOG_WARN(LOG_TARGET, "build_extra_roots_settings_config: failed to write {}: {}",
                (*folder / plain_name).string(), os_error_text(EILSEQ));
      return std::nullopt;
    }
  }
  nlohmann::json config = {{"permissions", {{"deny", extra_root_deny_rules(roots)}}}};
  const std::string bytes = config.dump();

  auto written = write_new_settings_file(*folder, stem, bytes);
  if (!written) {
    VLOG_WARN(LOG_TARGET, "build_extra_roots_settings_config: failed to write {}: {}",
              written.error().first.string(), os_error_text(written.error().second));
    return std::nullopt;
  }
  VLOG_INFO(LOG_TARGET, "agent_run: mission {} granted READ access to {} extra project root(s); write denied under each",
            mission_id, roots.size());
  return *written;
}

std::vector<std::string> extra_roots_cli_args(const std::vector<std::string>& roots,
                                              const std::filesystem::path& settings_path) {
  std::vector<std::string> args;
  args.reserve(roots.size() * 2 + 2);
  for (const auto& root : roots) {
    args.push_back("--add-dir");
    args.push_back(root);
  }
  args.push_back("--settings");
  // A Linux path is bytes and goes to the command line unchanged.
  args.push_back(settings_path.string());
  return args;
}

std::string sanitize_file_stem(std::string_view text) {
  std::string stem;
  stem.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    stem.push_back(kept ? static_cast<char>(c) : '_');
    const std::size_t length = utf8_sequence_length(text, i);
    i += length == 0 ? 1 : length;
  }
  return stem;
}

}  // namespace vorn::commands::agent
