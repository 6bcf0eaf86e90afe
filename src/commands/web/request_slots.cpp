/*
 * Hands out the application's one WebRequestSlots, which fetch and search share.
 */
#include "commands/web/request_slots.hpp"

namespace vorn::commands::web {

std::shared_ptr<WebRequestSlots> web_request_slots(const AppHandle& app) { return app.obtain_state<WebRequestSlots>(); }

}  // namespace vorn::commands::web
