#pragma once
// Bringing a folder in as a project: project_register (an existing folder),
// project_create (a new folder with its own git repository and first commit)
// and set_project (register, then make active).
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands/brain/config/project_registry.hpp"
#include "ipc/app_handle.hpp"
#include "base/result.hpp"

namespace vorn::commands::brain::config {

// What registration asks of the brain service. The brain subsystem registers
// one of these as managed state; without it (or with members left empty) the
// brain steps are skipped and the brain id stays unknown, as when no engine
// answers. None of these can fail a registration.
struct RegistrationBrainServices {
  // The brain folder for a project root (resolve_brain_path).
  std::function<std::string(const std::string& root)> resolve_brain_path;
  // Initialises the brain folder when the engine script is found
  // (resolve_brain_bins + run_brain_init); the outcome is dropped.
  std::function<void(const std::string& brain_path)> init_brain;
  // Opens the brain on the running sidecar and answers its brain id
  // (snapshot_brain_connection + brain_open_on_sidecar).
  std::function<Result<std::string>(const std::string& brain_path)> open_on_sidecar;
  // Lets automatic indexing of the root start (describe_brain +
  // maybe_auto_index_project); returns at once.
  std::function<void(const AppHandle& app, const std::string& root)> start_auto_index;
  // Runs the brain steps of a registration (initialise, open, index) off the
  // caller's thread, so that registering answers at once; without it they
  // run before the registration answers.
  std::function<void(std::function<void()> steps)> run_in_background;
  // Re-opens the engine on the active brain after the active project changed
  // (follow_active_brain); returns at once.
  std::function<void(const AppHandle& app)> follow_active_brain;
};

enum class GitInitKind { Skipped, Failed, Initialized };

struct GitInitOutcome {
  GitInitKind kind = GitInitKind::Failed;
  std::string reason;  // for Failed
};

inline constexpr const char* AGENT_NAME = "Vorn Agent";
inline constexpr const char* AGENT_EMAIL = "agent@vorn.app";
inline constexpr const char* INITIAL_COMMIT_MESSAGE = "chore: initialize project repository";

// The gitInitNote texts.
std::string git_init_note_skipped();
std::string git_init_note_failed(std::string_view reason);
std::string git_init_note_commit_failed(std::string_view reason);
std::string git_init_note_committed();

GitInitOutcome git_init_new_project(const std::string& folder, const std::string& parent);
std::string commit_initial_project_state(const std::string& folder, const GitInitOutcome& outcome);

Result<ProjectEntry> project_register(const AppHandle& app, const std::string& path);
Result<ProjectEntry> project_create(const AppHandle& app, const std::string& path);
Result<void> set_project(const AppHandle& app, const std::string& path);

}  // namespace vorn::commands::brain::config
