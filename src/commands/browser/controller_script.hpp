#pragma once
// The browser controller script (resources/browser-controller/
// vorn-playwright-controller.js), compiled into the program by the build.
#include <string_view>

namespace vorn::commands::browser {

extern const std::string_view CONTROLLER_SCRIPT;

}  // namespace vorn::commands::browser
