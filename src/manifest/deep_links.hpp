#pragma once
// The URL schemes whose links open the application ("vorn://…"): the
// deep-link plug-in's settings name them, and the set-up hook registers them
// for the current user.
#include <array>
#include <string_view>

namespace vorn::manifest {

inline constexpr std::array<std::string_view, 1> DEEP_LINK_SCHEMES{"vorn"};

}  // namespace vorn::manifest
