/*
 * Builds the service whose stop hook kills the automation browser; only its name and that hook are
 * set.
 */
#include "commands/browser/service.hpp"

#include "commands/browser/controller.hpp"

namespace vorn::commands::browser {

Service browser_exit_service() {
  Service s;
  s.name = "automation browser";
  s.stop = [](const AppHandle&) { kill_browser_instance(); };
  return s;
}

}  // namespace vorn::commands::browser
