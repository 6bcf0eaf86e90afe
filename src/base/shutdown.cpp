/*
 * Defines the process-wide shutdown flag, which starts out false.
 */
#include "base/shutdown.hpp"

namespace vorn {

std::atomic<bool> APP_SHUTTING_DOWN{false};

}  // namespace vorn
