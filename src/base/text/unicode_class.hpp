#pragma once
// Unicode character classes that do not depend on the locale.

namespace vorn {

// True for a letter (general categories Lu, Ll, Lt, Lm, Lo) or a number
// (Nd, Nl, No) of any script.
bool is_unicode_letter_or_number(char32_t c);

}  // namespace vorn
