// test-labels: unit
// Digests as text, and a program that ends while its threads still use the
// crypto library.
#include <string>

#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "platform/process/process.hpp"

TEST(Digest, KnownAnswers) {
  struct Case {
    std::string input, sha1, sha256;
  };
  const Case cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vorn::sha1_hex(c.input), c.sha1) << c.input;
    EXPECT_EQ(vorn::sha256_hex(c.input), c.sha256) << c.input;
  }
}

// The program draws random bytes and takes digests on four threads and exits
// while they run: the exit is clean every time. Left to its default, the
// library frees its state from an exit handler while the threads still use
// it, and the program ends on SIGSEGV.
TEST(Digest, ExitWhileThreadsUseTheCryptoLibraryIsClean) {
  for (int round = 0; round < 20; ++round) {
    vorn::platform::SpawnOptions o;
    o.argv = {std::string(VORN_BINARY_DIR) + "/tests/crypto-exit-child"};
    auto child = vorn::platform::Child::spawn(o);
    ASSERT_TRUE(child) << child.error();
    auto st = child->wait();
    ASSERT_TRUE(st.success()) << "round " << round << ": " << st.describe();
  }
}
