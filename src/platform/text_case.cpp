/*
 * Repairs the text before lower-casing because GLib's case mapping expects valid UTF-8, then frees
 * both GLib buffers.
 */
#include "platform/text_case.hpp"

#include <glib.h>

namespace vorn::platform {

std::string unicode_lowercase(std::string_view text) {
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  gchar* lower = g_utf8_strdown(valid, -1);
  std::string out = lower ? lower : "";
  g_free(lower);
  g_free(valid);
  return out;
}

}  // namespace vorn::platform
