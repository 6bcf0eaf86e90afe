#pragma once
// Unicode case mapping that does not depend on the locale.
#include <string>
#include <string_view>

namespace vorn {

// The full Unicode lower-case mapping of `text` (not ASCII only): each
// character by its lower-case mapping, "İ" (U+0130) to "i̇", and a capital
// sigma at the end of a word to "ς". The same in every locale. Invalid UTF-8
// is first decoded with U+FFFD replacements.
std::string unicode_lowercase(std::string_view text);

}  // namespace vorn
