/*
 * Forwards the seed code's two needs to the knowledge functions, so callers such as the post-seed
 * pipeline need not include the knowledge headers.
 */
#include "commands/brain/seed/knowledge_link.hpp"

#include "commands/brain/knowledge/capture.hpp"
#include "commands/brain/knowledge/consolidation.hpp"

namespace vorn::commands::brain::seed {

std::string project_slug(std::string_view root) { return knowledge::project_slug_from_path(root); }
void defer_consolidation(const AppHandle& app) { knowledge::defer_next_consolidation(*brain_activity(app)); }

}  // namespace vorn::commands::brain::seed
