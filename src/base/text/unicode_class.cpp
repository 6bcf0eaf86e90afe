/*
 * Classifies a code point by its general category in GLib's Unicode tables.
 */
#include "base/text/unicode_class.hpp"

#include <glib.h>

namespace vorn {

bool is_unicode_letter_or_number(char32_t c) {
  // Surrogates and values above U+10FFFF are no characters and are refused before the category
  // lookup.
  if (!g_unichar_validate(static_cast<gunichar>(c))) return false;
  switch (g_unichar_type(static_cast<gunichar>(c))) {
    case G_UNICODE_UPPERCASE_LETTER:
    case G_UNICODE_LOWERCASE_LETTER:
    case G_UNICODE_TITLECASE_LETTER:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_OTHER_LETTER:
    case G_UNICODE_DECIMAL_NUMBER:
    case G_UNICODE_LETTER_NUMBER:
    case G_UNICODE_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

}  // namespace vorn
