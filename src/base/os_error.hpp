#pragma once
#include <string>

namespace vorn {

// "No such file or directory (os error 2)": how a system error reads in our
// error texts.
std::string os_error_text(int errnum);

}  // namespace vorn
