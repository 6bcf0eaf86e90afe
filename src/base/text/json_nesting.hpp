#pragma once
// How deeply a JSON message nests, read before it is parsed: a message from
// outside (a page, a script) that nests thousands of levels deep would
// exhaust the stack of the code that copies or writes the parsed value, so
// the readers of such messages refuse it first.
#include <cstddef>
#include <string_view>

namespace vorn {

// The deepest nesting of arrays and objects a message may have.
inline constexpr std::size_t MAX_MESSAGE_NESTING = 512;

// "nested deeper than 512 levels", the reason a too deeply nested message is refused for.
inline constexpr const char* TOO_DEEP_TEXT = "nested deeper than 512 levels";

// True when the arrays and objects of `text` nest deeper than `limit`. Counts
// the brackets outside strings; text that is not JSON is counted the same way.
bool json_nests_deeper_than(std::string_view text, std::size_t limit = MAX_MESSAGE_NESTING);

}  // namespace vorn
