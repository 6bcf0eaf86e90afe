/*
 * Joins the system's message for an errno with its number.
 */
#include "base/os_error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace vorn {

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU form: the returned text may lie outside buf.
  const char* text = ::strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, errnum);
}

}  // namespace vorn
