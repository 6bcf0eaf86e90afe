/*
 * Lower-cases text by Unicode rules, one decoded character at a time. GLib supplies the character
 * classes and the simple mappings, while two capitals that need more than a one-to-one mapping are
 * handled apart.
 */
#include "base/text/case.hpp"

#include <glib.h>

#include <vector>

#include "base/text/utf8.hpp"

namespace vorn {

namespace {

bool cased(gunichar c) { return g_unichar_isupper(c) || g_unichar_islower(c) || g_unichar_istitle(c); }

bool case_ignorable(gunichar c) {
  switch (g_unichar_type(c)) {
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
    case G_UNICODE_FORMAT:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_MODIFIER_SYMBOL:
      return true;
    default:
      return c == '\'' || c == 0x00B7 || c == 0x2019 || c == ':' || c == '.';
  }
}

void append_utf8(std::string& out, gunichar c) {
  char buf[8];
  // The encoded bytes come without a terminating NUL, so the returned count sets the length.
  gint n = g_unichar_to_utf8(c, buf);
  out.append(buf, static_cast<size_t>(n));
}

}  // namespace

std::string unicode_lowercase(std::string_view text) {
  // The GLib decoding calls below require valid UTF-8, so broken input is repaired first.
  std::string valid = utf8_valid(text) ? std::string(text) : utf8_lossy(text);
  std::vector<gunichar> chars;
  const char* p = valid.data();
  const char* const end = valid.data() + valid.size();
  while (p < end) {  // NUL bytes included: they are characters too
    chars.push_back(g_utf8_get_char(p));
    p = g_utf8_next_char(p);
  }
  std::string out;
  out.reserve(valid.size());
  for (size_t i = 0; i < chars.size(); ++i) {
    gunichar c = chars[i];
    // Its lower case is two characters, which g_unichar_tolower cannot return.
    if (c == 0x0130) {  // LATIN CAPITAL LETTER I WITH DOT ABOVE
      out.push_back('i');
      append_utf8(out, 0x0307);
      continue;
    }
    if (c == 0x03A3) {  // GREEK CAPITAL LETTER SIGMA
      // Sigma takes its final form when a cased letter precedes it and none follows, with
      // ignorable characters skipped. In "ΟΔΟΣ" the last letter becomes U+03C2; a lone "Σ" has
      // nothing before it and becomes U+03C3.
      bool before = false, after = false;
      for (size_t k = i; k-- > 0;) {
        if (case_ignorable(chars[k])) continue;
        before = cased(chars[k]);
        break;
      }
      for (size_t k = i + 1; k < chars.size(); ++k) {
        if (case_ignorable(chars[k])) continue;
        after = cased(chars[k]);
        break;
      }
      append_utf8(out, before && !after ? 0x03C2 : 0x03C3);
      continue;
    }
    append_utf8(out, g_unichar_tolower(c));
  }
  return out;
}

}  // namespace vorn
