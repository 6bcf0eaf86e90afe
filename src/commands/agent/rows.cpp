/*
 * Builds the table that binds each agent command name to its function, the request keys its
 * arguments are read from and the managed states it is given.
 */
#include "commands/agent/rows.hpp"

#include <nlohmann/json.hpp>

#include "commands/agent/agent_files.hpp"
#include "commands/agent/lifecycle.hpp"
#include "commands/agent/mission.hpp"
#include "commands/agent/scheduler.hpp"
#include "ipc/records/agent.hpp"
#include "ipc/states.hpp"

namespace vorn::commands::agent {

std::vector<ipc::Command> rows() {
  using namespace ipc;
  using Pids = St<AgentPidState>;
  using Project = St<ProjectState>;
  // Descriptors follow the order of the function's parameters: agent_run takes the app, the
  // request, the pids, the project and the registry, and its row lists them so. It is the one row
  // made with async_in_task; the others are sync.
  return {
      async_in_task("agent_run", agent_run, AppParam{},
                    Req<Rec<records::AgentRunRequest>>{"req", {"struct AgentRunRequest"}}, Pids{"agentPids"},
                    Project{"projectState"}, St<ProjectRegistry>{"projectRegistry"}),
      sync("agent_run_kill", agent_run_kill, Req<Str>{"id"}, Pids{"agentPids"}),
      sync("agent_run_live_ids", agent_run_live_ids, Pids{"agentPids"}),
      sync("reload_agent_schedules", reload_agent_schedules, Project{"projectState"}, St<SchedulerState>{"schedulerState"}),
      sync("vorn_agent_delete", vorn_agent_delete, Req<Str>{"scope"}, Req<Str>{"id"}, Project{"projectState"}),
      sync("vorn_agent_save", vorn_agent_save, Req<Str>{"scope"}, Req<Str>{"agentJson"}, Project{"projectState"}),
      sync("vorn_agents_list", vorn_agents_list, Project{"projectState"}),
  };
}

}  // namespace vorn::commands::agent
