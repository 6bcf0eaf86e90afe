#pragma once
// Who this application is: its identifier (the name of its data folders, its
// keyring service and its desktop entry), its product name and its version.
#include <string_view>

namespace vorn {

inline constexpr std::string_view APP_IDENTIFIER = "com.vorn.app";
inline constexpr std::string_view APP_PRODUCT_NAME = "Vorn";
inline constexpr std::string_view APP_VERSION = "0.1.19";

}  // namespace vorn
