/*
 * Builds the updater's command rows anew at each call, pairing a command name with its function
 * and parameter descriptors.
 */
#include "updater_service/rows.hpp"

#include <nlohmann/json.hpp>

#include "ipc/states.hpp"
#include "updater_service/commands.hpp"

namespace vorn::updater_service {

std::vector<ipc::Command> rows() {
  using namespace ipc;
  // Rows are in alphabetical order of name. Only updater_download and updater_state take the
  // UpdaterRuntimeState.
  return {
      async_in_task("updater_check", updater_check, AppParam{}),
      sync("updater_clear_staged", updater_clear_staged, AppParam{}),
      async_in_task("updater_download", updater_download, AppParam{}, St<UpdaterRuntimeState>{"runtime"}),
      sync("updater_ignore_version", updater_ignore_version, AppParam{}, Req<Str>{"version"}),
      arm("updater_restart_and_apply", request_restart_for_staged_update, AppParam{}),
      sync("updater_set_auto", updater_set_auto, AppParam{}, Req<Bool>{"enabled"}),
      sync("updater_state", updater_state, AppParam{}, St<UpdaterRuntimeState>{"runtime"}),
  };
}

}  // namespace vorn::updater_service
