#pragma once
// What a seed needs of the knowledge side: the project slug the engine
// files imported notes under, and the consolidator's two controls (its
// deferral, and the flag that keeps it away while a seed runs).
#include <string>
#include <string_view>

namespace vorn::commands::brain::seed {

std::string project_slug(std::string_view root);
void defer_consolidation();
void set_seed_in_progress(bool running);
bool seed_in_progress();

}  // namespace vorn::commands::brain::seed
