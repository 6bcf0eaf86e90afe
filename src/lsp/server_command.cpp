// Finding the server program. VORN_LSP_RESOURCES_DIR is the source tree's
// resources folder, fixed at build time (resources/CMakeLists.txt).
#include <array>
#include <string>

#include "base/text/case.hpp"
#include "ipc/app.hpp"
#include "lsp/session.hpp"

namespace vorn::lsp {

namespace {
// Serves both as the file name inside a resources folder and as the bare name looked up through
// PATH.
constexpr const char* PATH_PROGRAM = "typescript-language-server";
}

std::string bundled_server_program(const std::filesystem::path& resources) {
  return (resources / "lsp" / "node_modules" / ".bin" / PATH_PROGRAM).string();
}

ServerSearch default_server_search() {
  ServerSearch s;
  s.bundled.push_back(bundled_server_program(app_paths_from_env().resources));
#ifdef VORN_LSP_RESOURCES_DIR
  std::string source = bundled_server_program(VORN_LSP_RESOURCES_DIR);
  // Added only when it differs from the first, so the same program is not probed twice.
  if (source != s.bundled.front()) s.bundled.push_back(std::move(source));
#endif
  s.path = true;
  return s;
}

bool is_accepted_language(std::string_view language) {
  static constexpr std::array<std::string_view, 6> ACCEPTED = {
      "tsx", "jsx", "typescript", "javascript", "typescriptreact", "javascriptreact"};
  // Makes the match ignore case: "TypeScript" is accepted, while "ts" is not in the list.
  std::string lower = unicode_lowercase(language);
  for (auto a : ACCEPTED) {
    if (lower == a) return true;
  }
  return false;
}

// Runs the program with "--version" and waits for it to end. A file that exists but cannot start,
// or that exits with a failure, counts as not there.
bool probe_command_runs(const std::string& program) {
  platform::SpawnOptions o;
  o.argv = {program, "--version"};
  o.stdin_mode = platform::StdinMode::Null;
  o.stdout_mode = platform::OutputMode::Null;
  o.stderr_mode = platform::OutputMode::Null;
  auto child = platform::Child::spawn(o);
  if (!child) return false;
  return child->wait().success();
}

// Bundled programs are tried in order before PATH, and the first that runs wins. The language only
// decides whether to search at all, not which program is chosen.
std::optional<ServerCommand> resolve_lsp_server_command(std::string_view language, const ServerSearch& search) {
  if (!is_accepted_language(language)) return std::nullopt;
  for (const auto& program : search.bundled) {
    if (probe_command_runs(program)) return ServerCommand{program, {"--stdio"}};
  }
  if (search.path && probe_command_runs(PATH_PROGRAM)) return ServerCommand{PATH_PROGRAM, {"--stdio"}};
  return std::nullopt;
}

bool lsp_available(const std::string& language, const ServerSearch& search) {
  // Nothing is remembered: each call for an accepted language starts the probes again.
  return resolve_lsp_server_command(language, search).has_value();
}

}  // namespace vorn::lsp
