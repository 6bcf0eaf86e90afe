#include "updater_service/rows.hpp"

#include <nlohmann/json.hpp>

#include "ipc/states.hpp"

namespace vorn::updater_service {

std::vector<ipc::Command> rows() {
  using namespace ipc;
  return {
      async_in_task("updater_check", NOT_YET, AppParam{}),
      sync("updater_clear_staged", NOT_YET, AppParam{}),
      async_in_task("updater_download", NOT_YET, AppParam{}, St<UpdaterRuntimeState>{"runtime"}),
      sync("updater_ignore_version", NOT_YET, AppParam{}, Req<Str>{"version"}),
      arm("updater_restart_and_apply", NOT_YET, AppParam{}),
      sync("updater_set_auto", NOT_YET, AppParam{}, Req<Bool>{"enabled"}),
      sync("updater_state", NOT_YET, AppParam{}, St<UpdaterRuntimeState>{"runtime"}),
  };
}

}  // namespace vorn::updater_service
