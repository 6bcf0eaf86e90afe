#include "commands/brain/seed/knowledge_link.hpp"

#include "commands/brain/knowledge/capture.hpp"
#include "commands/brain/knowledge/consolidation.hpp"

namespace vorn::commands::brain::seed {

std::string project_slug(std::string_view root) { return knowledge::project_slug_from_path(root); }
void defer_consolidation() { knowledge::defer_next_consolidation(); }
void set_seed_in_progress(bool running) { knowledge::SEED_IN_PROGRESS.store(running); }
bool seed_in_progress() { return knowledge::SEED_IN_PROGRESS.load(); }

}  // namespace vorn::commands::brain::seed
