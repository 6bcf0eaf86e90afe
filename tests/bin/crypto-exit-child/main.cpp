// A program that draws random bytes and takes digests on four threads and
// exits while they run, set up as vorn-studio sets itself up. Its own
// program, since a test program links libraries that set the crypto library
// up while they load, before any main.
#include <openssl/rand.h>

#include <atomic>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "base/digest.hpp"

int main() {
  vorn::keep_crypto_state_until_exit();
  std::atomic<int> started{0};
  for (int t = 0; t < 4; ++t) {
    std::thread([&started] {
      started.fetch_add(1);
      unsigned char bytes[16];
      for (;;) {
        RAND_bytes(bytes, sizeof bytes);
        (void)vorn::sha256_hex(std::string_view(reinterpret_cast<char*>(bytes), sizeof bytes));
      }
    }).detach();
  }
  while (started.load() < 4) std::this_thread::yield();
  std::exit(0);
}
