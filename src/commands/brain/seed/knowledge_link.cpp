// TEMPORARY until the knowledge side is merged: local stand-ins.
#include "commands/brain/seed/knowledge_link.hpp"

#include <atomic>

namespace vorn::commands::brain::seed {

namespace {
std::atomic<bool> g_seed{false};
}

std::string project_slug(std::string_view root) {
  auto s = std::string(root);
  while (!s.empty() && s.back() == '/') s.pop_back();
  auto slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}
void defer_consolidation() {}
void set_seed_in_progress(bool running) { g_seed.store(running); }
bool seed_in_progress() { return g_seed.load(); }

}  // namespace vorn::commands::brain::seed
