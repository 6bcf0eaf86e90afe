/*
 * Fetches the shared activity flags from the application's state by their type.
 */
#include "commands/brain/activity_state.hpp"

namespace vorn::commands::brain {

std::shared_ptr<BrainActivity> brain_activity(const AppHandle& app) { return app.obtain_state<BrainActivity>(); }

}  // namespace vorn::commands::brain
