/*
 * Names page-load phases; every value but Started gives "finished".
 */
#include "platform/shell.hpp"

namespace vorn::platform {

std::string_view page_load_event_name(PageLoadEvent event) {
  return event == PageLoadEvent::Started ? "started" : "finished";
}

}  // namespace vorn::platform
