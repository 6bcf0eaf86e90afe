#pragma once
// What a seed needs of the knowledge side: the project slug the engine
// files imported notes under, and the consolidator's deferral. (The flag
// that keeps the consolidator away while a seed runs is the application's
// BrainActivity.)
#include <string>
#include <string_view>

#include "ipc/app_handle.hpp"

namespace vorn::commands::brain::seed {

std::string project_slug(std::string_view root);
void defer_consolidation(const AppHandle& app);

}  // namespace vorn::commands::brain::seed
