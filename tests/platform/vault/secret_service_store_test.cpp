// test-labels: integ
// The Secret Service backend against a real gnome-keyring on a private bus.
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "platform/vault/credential_store.hpp"
#include "platform/vault/secret_service_store.hpp"
#include "support/keyring_session.hpp"

namespace vault = vorn::platform::vault;
using vorn::test::KeyringSuite;

class SecretServiceStore : public KeyringSuite {
 protected:
  // Configures the vault again before each test. There is no profile folder, so the sealed file
  // can't step in: a keyring that isn't found makes the test fail instead of passing on the
  // fallback.
  void SetUp() override { vault::configure({std::nullopt, std::chrono::seconds(5)}); }
};

// Asks for the active store twice and expects the same object both times and a single warning, so
// the choice is made once and then kept.
TEST_F(SecretServiceStore, ChosenWhenTheBusHasOneAndAnnouncedOnce) {
  std::vector<std::string> warnings;
  // The handler holds a reference to the local vector. It is taken out again before the first
  // assertion on the stores, because a fatal assertion returns at once and would leave a dangling
  // reference behind.
  vorn::log::install(
      [&](const vorn::log::Record& r) {
        if (r.level == vorn::log::Level::Warn) warnings.emplace_back(r.message);
      },
      vorn::log::Level::Trace);
  auto presence = vault::probe_secret_service(std::chrono::seconds(5));
  ASSERT_TRUE(presence) << presence.error();
  EXPECT_EQ(*presence, vault::SecretServicePresence::Present);
  auto first = vault::active_store();
  auto second = vault::active_store();
  vorn::log::install({});
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second);
  EXPECT_EQ(first->get(), second->get());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "credential store: the Secret Service of the session bus (service \"com.vorn.app\")");
}

// Checks each direction against an independent client: what the store writes, secret-tool must
// find, and what secret-tool writes, the store must read. This pins down the attributes under
// which entries are filed, which a round trip through the store alone couldn't show.
TEST_F(SecretServiceStore, RoundTripIsVisibleToSecretTool) {
  auto store = vault::make_secret_service_store(std::chrono::seconds(5));
  const std::string value = "s3cr3t-v\xC3\xA4lue \xF0\x9F\x94\x91";
  ASSERT_TRUE(store->write("it.round_trip", "it.round_trip.com.vorn.app", value));

  auto seen = session->secret_tool_lookup("it.round_trip");
  EXPECT_EQ(seen.exit_code, 0) << seen.err;
  EXPECT_EQ(seen.out, value);

  auto back = store->read("it.round_trip");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->value_or("<none>"), value);

  // A value stored by another tool under the same attributes is read too.
  ASSERT_EQ(session->secret_tool_store("it.round_trip", "from-secret-tool").exit_code, 0);
  EXPECT_EQ(store->read("it.round_trip")->value_or("<none>"), "from-secret-tool");

  ASSERT_TRUE(store->erase("it.round_trip"));
  // A non-zero exit code is how the tool says that it found nothing, so the entry has really left
  // the keyring.
  EXPECT_NE(session->secret_tool_lookup("it.round_trip").exit_code, 0);
  auto gone = store->read("it.round_trip");
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_FALSE(gone->has_value());
  EXPECT_TRUE(store->erase("it.round_trip"));  // nothing there: still a success
}

// An empty secret must come back as a present value, and blanks around a key must reach the
// keyring unchanged; trimming would merge two different accounts.
TEST_F(SecretServiceStore, EmptyValueAndKeysDifferingOnlyInBlanks) {
  auto store = vault::make_secret_service_store(std::chrono::seconds(5));
  ASSERT_TRUE(store->write("it.empty", "label", ""));
  auto empty = store->read("it.empty");
  ASSERT_TRUE(empty) << empty.error();
  ASSERT_TRUE(empty->has_value());
  EXPECT_EQ(**empty, "");

  ASSERT_TRUE(store->write(" it.spaced ", "label", "spaced"));
  EXPECT_EQ(store->read(" it.spaced ")->value_or("<none>"), "spaced");
  EXPECT_FALSE(store->read("it.spaced")->has_value());
  EXPECT_EQ(session->secret_tool_lookup(" it.spaced ").out, "spaced");
}

TEST_F(SecretServiceStore, StoredBytesThatAreNotUtf8AreBadData) {
  auto store = vault::make_secret_service_store(std::chrono::seconds(5));
  // Stored through the tool to get raw bytes into the keyring: 0xFF can't occur in UTF-8, so the
  // store has to reject the value when it reads it.
  ASSERT_EQ(session->secret_tool_store("it.binary", std::string("\xFF\xFE\x41", 3)).exit_code, 0);
  auto r = store->read("it.binary");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Data is not UTF-8 encoded");
}

TEST_F(SecretServiceStore, KeyThatIsNoDBusStringIsRefusedBeforeTheBus) {
  auto store = vault::make_secret_service_store(std::chrono::seconds(5));
  // The explicit length 3 keeps the zero byte in the key; built from the literal alone, the string
  // would end after "a". D-Bus strings can't contain a zero byte.
  auto r = store->read(std::string("a\0b", 3));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Platform secure storage failure: the key is not a valid D-Bus string");
}
