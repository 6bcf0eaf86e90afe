#pragma once
// The threads of this process now, as the kernel lists them
// (/proc/self/task): a test that ends an owner of threads waits until no
// thread of it is left. Threads started by spawn_owned_thread carry the
// first 15 bytes of their name there.
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace vorn::test {

inline std::size_t thread_count() {
  std::size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// Threads whose system name starts with `prefix`.
inline std::size_t threads_named(std::string_view prefix) {
  std::size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream in(it->path() / "comm");
    std::string name;
    if (std::getline(in, name) && name.starts_with(prefix)) ++n;
  }
  return n;
}

}  // namespace vorn::test
