#pragma once
// Random identifiers.
#include <string>

namespace vorn {

// A fresh random UUID version 4 as lower-case text ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx"),
// from the system's cryptographic random source. Throws std::runtime_error
// when that source fails (which only happens on a broken system).
std::string uuid_v4();

}  // namespace vorn
