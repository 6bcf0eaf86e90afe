#pragma once
// The open projects and the active one (managed state ProjectRegistry), and
// the active project's root folder (managed state ProjectState). The registry
// operations and "projects.json" live with the project commands; this header
// holds only the two states so that every subsystem can take a snapshot of
// the registered roots.
#include <optional>
#include <string>
#include <vector>

#include "base/guarded.hpp"

namespace vorn {

struct RegistryEntry {
  std::string id;                       // 40 lower-case hex characters
  std::string root;                     // the root folder as registration stored it
  std::optional<std::string> brain_id;  // in memory only, never persisted
};

struct ProjectRegistryData {
  std::vector<RegistryEntry> open;  // registration order
  std::optional<std::string> active_id;
};

struct ProjectRegistry {
  Guarded<ProjectRegistryData> inner;
};

struct ProjectState {
  Guarded<std::string> root;  // empty until a project is first made active
};

}  // namespace vorn
