/*
 * Calls each subject's rows function in turn and joins the results into one flat vector, keeping
 * the order of the functions listed and, within a subject, its own row order.
 */
#include "lib/ipc/command_table.hpp"

#include "commands/agent/rows.hpp"
#include "commands/brain/rows.hpp"
#include "commands/browser/rows.hpp"
#include "commands/browser_recipe/rows.hpp"
#include "commands/canvas/rows.hpp"
#include "commands/chat/rows.hpp"
#include "commands/fs/rows.hpp"
#include "commands/git/rows.hpp"
#include "commands/github_oauth/rows.hpp"
#include "commands/journal/rows.hpp"
#include "commands/mcp/rows.hpp"
#include "commands/secret/rows.hpp"
#include "commands/shell/rows.hpp"
#include "commands/teams/rows.hpp"
#include "commands/terminal/rows.hpp"
#include "commands/util/rows.hpp"
#include "commands/web/rows.hpp"
#include "lsp/rows.hpp"
#include "runner/commands/rows.hpp"
#include "test_runner/rows.hpp"
#include "updater_service/rows.hpp"

namespace vorn::ipc {

std::vector<Command> assemble_command_table() {
  std::vector<Command> table;
  // The braced list needs one element type, so every rows function must share one signature; one
  // that differs stops this loop from compiling.
  for (auto rows : {commands::journal::rows, commands::brain::rows, commands::fs::rows, commands::secret::rows,
                    commands::canvas::rows, commands::git::rows, commands::shell::rows, test_runner::rows,
                    lsp::rows, commands::terminal::rows, commands::agent::rows, runner::commands::rows,
                    commands::chat::rows, commands::mcp::rows, commands::web::rows, commands::browser::rows,
                    commands::browser_recipe::rows, commands::github_oauth::rows, commands::teams::rows,
                    updater_service::rows, commands::util::rows}) {
    // Rows are appended without comparing names, so a command given by two subjects would stand in
    // the table twice.
    for (auto& c : rows()) table.push_back(std::move(c));
  }
  return table;
}

}  // namespace vorn::ipc
