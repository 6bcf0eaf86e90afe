// test-labels: integ
// A real keyring that was never unlocked (no "login" collection): a write is
// refused by the daemon with a storage failure, well within the time-out.
#include <chrono>

#include <gtest/gtest.h>

#include "commands/secret/vault.hpp"
#include "platform/vault/credential_store.hpp"
#include "support/keyring_session.hpp"

namespace vault = vorn::platform::vault;
using vorn::test::KeyringSession;
using Clock = std::chrono::steady_clock;

TEST(LockedKeyring, WriteFailsWithTheStorageTextAndNothingIsStored) {
  KeyringSession session(KeyringSession::Options{.unlock = false});
  session.export_bus_address();
  vault::configure({std::nullopt, std::chrono::seconds(3)});

  // Refused by the locked keyring, not ended by the store's 3 s time-out
  // (whose text is the no-access one).
  auto w = vorn::commands::secret::vault_write("it.locked", "never-stored");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().rfind("vault: write failed: Platform secure storage failure: ", 0), 0u) << w.error();
  EXPECT_EQ(w.error().find("never-stored"), std::string::npos);

  auto r = vorn::commands::secret::vault_read("it.locked");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->has_value());
  EXPECT_NE(session.secret_tool_lookup("it.locked").exit_code, 0);

  session.stop();
  EXPECT_TRUE(session.leftover_processes().empty());
}
