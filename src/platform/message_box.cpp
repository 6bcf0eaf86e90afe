/*
 * Turns an environment variable into the index of a message box button.
 */
#include "platform/message_box.hpp"

#include <cstdlib>
#include <string_view>

namespace vorn::platform {

MessageBoxAnswer headless_message_box_answer(const MessageBox& box) {
  const char* v = std::getenv(HEADLESS_MESSAGE_BOX_ENV);
  if (!v || !*v) return std::nullopt;
  std::string_view text(v);
  // Digits only, since strtoul would also take a sign or leading blanks; at most three of them
  // rule out overflow.
  if (text.find_first_not_of("0123456789") != std::string_view::npos || text.size() > 3) return std::nullopt;
  std::size_t n = static_cast<std::size_t>(std::strtoul(v, nullptr, 10));
  if (n >= box.buttons.size()) return std::nullopt;
  return n;
}

}  // namespace vorn::platform
