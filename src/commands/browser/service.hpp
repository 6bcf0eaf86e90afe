#pragma once
// The automation browser's service: started on demand by its commands,
// stopped at the exit (every controller's tree killed).
#include "ipc/service.hpp"

namespace vorn::commands::browser {

Service browser_exit_service();

}  // namespace vorn::commands::browser
