// Command table: the journal, projects, files, secrets and the canvas state.
//
// HOW TO PLUG IN A BODY. Each row declares a command: its kind, its name, its
// body and its parameters in declaration order. To give a command its body,
// replace NOT_YET in its row by the body (a function, or a lambda that calls
// it). The body takes the parameters' value types in the row's order and
// returns vorn::ipc::Answer (see lib/ipc/command.hpp), for example
//
//   Answer read_file_command(std::string path, std::optional<std::uint64_t> max_bytes,
//                            std::shared_ptr<ProjectRegistry> registry);
//
// Argument extraction, the missing-state refusal, the runtime (async forms)
// and the reply are done for you. Record arguments read with Rec<T> (the
// strict readers of lib/ipc/records/), and the body receives T.
#include <nlohmann/json.hpp>

#include "commands/brain/config/project_registry_commands.hpp"
#include "commands/canvas/canvas_state.hpp"
#include "commands/fs/commands.hpp"
#include "commands/journal/commands.hpp"
#include "commands/secret/secret_commands.hpp"
#include "lib/ipc/command_table.hpp"
#include "lib/ipc/records/journal.hpp"
#include "lib/states.hpp"

namespace vorn::ipc::table {

using commands::journal::JournalState;
using commands::journal::JournalEventIn;
namespace jc = commands::journal;
namespace pc = commands::brain::config;
namespace fs = commands::fs;

std::vector<Command> journal_project_file_commands() {
  using PR = St<ProjectRegistry>;
  return {
      // Journal. The journal state is declared first, as `state`.
      sync("journal_emit", jc::journal_emit_command, St<JournalState>{"state"},
           Req<Rec<JournalEventIn>>{"event", {"struct JournalEventIn"}}),
      sync("journal_emit_batch", jc::journal_emit_batch_command, St<JournalState>{"state"},
           Req<RecList<JournalEventIn>>{"events", {"list of struct JournalEventIn"}}),
      sync("journal_frontend_error", jc::journal_frontend_error_command, St<JournalState>{"state"}, Req<Str>{"level"},
           Req<Str>{"message"}, Opt<Str>{"stack"}, Req<Str>{"source"}),
      sync("journal_since", jc::journal_since_command, St<JournalState>{"state"}, Opt<Str>{"projectId"}, Req<I64>{"sinceMs"},
           Opt<I64>{"limit"}),
      async_blocking("journal_query_events", jc::journal_query_events_command, St<JournalState>{"state"}, Opt<Str>{"projectId"},
                     Opt<Str>{"missionId"}, Opt<StrList>{"types"}, Opt<I64>{"sinceSeq"}, Opt<I64>{"sinceMs"},
                     Opt<I64>{"limit"}),
      sync("journal_activity_feed", jc::journal_activity_feed_command, St<JournalState>{"state"}, Opt<Str>{"projectId"}, Opt<I64>{"limit"}),
      sync("journal_agent_stats", jc::journal_agent_stats_command, St<JournalState>{"state"}, Opt<Str>{"agentId"}),
      sync("journal_attention_inbox", jc::journal_attention_inbox_command, St<JournalState>{"state"}, Opt<Str>{"projectId"}),
      sync("journal_fleet_overview", jc::journal_fleet_overview_command, St<JournalState>{"state"}),
      sync("journal_missions_current", jc::journal_missions_current_command, St<JournalState>{"state"}, Opt<Str>{"projectId"}),
      // The body fills in absent arguments: 90 days, the four default types, batches of 500.
      async_blocking("journal_retention_run", jc::journal_retention_run_command, St<JournalState>{"state"}, Opt<I64>{"retentionDays"},
                     Opt<StrList>{"types"}, Opt<I64>{"batchSize"}),

      // Projects.
      sync("project_list", pc::project_list_command, St<ProjectRegistry>{"registry"}),
      async_blocking("project_register", pc::project_register_command, Req<Str>{"path"}, AppParam{}),
      async_blocking("project_create", pc::project_create_command, Req<Str>{"path"}, AppParam{}),
      async_blocking("project_set_active", pc::project_set_active_command, Req<Str>{"id"}, AppParam{}),
      async_blocking("set_project", pc::set_project_command, Req<Str>{"path"}, AppParam{}),
      // Closing journals through the application's journal state.
      sync("project_close",
           [](std::string id, AppHandle app, std::shared_ptr<ProjectRegistry> r, std::shared_ptr<JournalState>) {
             return pc::project_close_command(std::move(id), std::move(app), std::move(r));
           },
           Req<Str>{"id"}, AppParam{}, St<ProjectRegistry>{"registry"}, St<JournalState>{"journalState"}),
      sync("get_project_root", fs::get_project_root_command, St<ProjectState>{"state"}),

      // Files.
      sync("read_file", fs::read_file_command, Req<Str>{"path"}, Opt<U64>{"maxBytes"}, PR{"projectRegistry"}),
      sync("read_text_file", fs::read_text_file_command, Req<Str>{"path"}, PR{"projectRegistry"}),
      sync("read_file_base64", fs::read_file_base64_command, Req<Str>{"path"}, PR{"projectRegistry"}),
      sync("read_dir", fs::read_dir_command, Req<Str>{"path"}, PR{"projectRegistry"}),
      sync("write_file", fs::write_file_command, Req<Str>{"path"}, Req<Str>{"content"}, PR{"projectRegistry"}),
      sync("append_to_file", fs::append_to_file_command, Req<Str>{"path"}, Req<Str>{"content"}, PR{"projectRegistry"}),
      sync("fs_create_dir", fs::fs_create_dir_command, Req<Str>{"path"}, PR{"projectRegistry"}),
      sync("fs_create_file", fs::fs_create_file_command, Req<Str>{"path"}, PR{"projectRegistry"}),
      sync("fs_remove", fs::fs_remove_command, Req<Str>{"path"}, PR{"projectRegistry"}),
      sync("fs_rename", fs::fs_rename_command, Req<Str>{"oldPath"}, Req<Str>{"newPath"}, PR{"projectRegistry"}),
      sync("get_cwd", fs::get_cwd_command),
      sync("find_git_root", fs::find_git_root_command),

      // Secrets and the canvas state.
      sync("secret_get", commands::secret::secret_get_command, Req<Str>{"key"}),
      sync("secret_set", commands::secret::secret_set_command, Req<Str>{"key"}, Req<Str>{"value"}),
      sync("secret_delete", commands::secret::secret_delete_command, Req<Str>{"key"}),
      sync("secret_presence", commands::secret::secret_presence_command, Req<Str>{"key"}),
      sync("canvas_state_load", commands::canvas::canvas_state_load_command, AppParam{}, Req<Str>{"key"}),
      sync("canvas_state_save", commands::canvas::canvas_state_save_command, AppParam{}, Req<Str>{"key"}, Req<Str>{"json"}),
  };
}

}  // namespace vorn::ipc::table
