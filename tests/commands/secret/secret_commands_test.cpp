// test-labels: integ
// The four secret commands against a real, unlocked gnome-keyring.
#include <gtest/gtest.h>

#include "commands/secret/secret_commands.hpp"
#include "commands/secret/vault.hpp"
#include "platform/vault/credential_store.hpp"
#include "support/keyring_session.hpp"

namespace vault = vorn::platform::vault;
using namespace vorn::commands::secret;
using vorn::test::KeyringSuite;

class SecretCommands : public KeyringSuite {
 protected:
  void SetUp() override { vault::configure({std::nullopt, std::chrono::seconds(5)}); }
};

TEST_F(SecretCommands, BlankKeyIsRefusedByEveryCommand) {
  for (const std::string key : {"", "   ", "\t\n", "\u3000"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(secret_get(key).error(), "secret_get: key is empty");
    EXPECT_EQ(secret_set(key, "v").error(), "secret_set: key is empty");
    EXPECT_EQ(secret_delete(key).error(), "secret_delete: key is empty");
    EXPECT_EQ(secret_presence(key).error(), "secret_presence: key is empty");
  }
  EXPECT_NE(session->secret_tool_lookup("   ").exit_code, 0);  // nothing was stored under it
}

TEST_F(SecretCommands, SetGetPresenceDeleteRoundTrip) {
  const std::string key = "teams.github_oauth_token";
  const std::string value = "gho_16C7e42F292c6912E7710c838347Ae178B4a";  // 40 characters

  auto absent = secret_presence(key);
  ASSERT_TRUE(absent) << absent.error();
  EXPECT_EQ(vorn::ipc::to_json_text(*absent), R"({"present":false,"hint":null})");
  auto none = secret_get(key);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(secret_set(key, value));
  auto seen = session->secret_tool_lookup(key);
  EXPECT_EQ(seen.exit_code, 0) << seen.err;
  EXPECT_EQ(seen.out, value);
  EXPECT_EQ(secret_get(key)->value_or("<none>"), value);
  auto present = secret_presence(key);
  ASSERT_TRUE(present);
  EXPECT_EQ(vorn::ipc::to_json_text(*present), "{\"present\":true,\"hint\":\"****\u20268B4a\"}");

  ASSERT_TRUE(secret_delete(key));
  EXPECT_NE(session->secret_tool_lookup(key).exit_code, 0);
  EXPECT_FALSE(secret_get(key)->has_value());
  EXPECT_FALSE(secret_presence(key)->present);
}

TEST_F(SecretCommands, MaskedHintsFromTheKeyring) {
  struct Case {
    std::string value;
    std::string hint;
  };
  const std::vector<Case> cases = {
      {"abcdefghijklm", "****\u2026jklm"},                                     // 13 characters
      {"abcd", "****"},                                                         // exactly four
      {"\u00e9", "*"},                                                          // one accented letter
      {"", ""},                                                                 // the empty value
      {"key-\U0001F511\U0001F512x\U0001F513", "****\u2026\U0001F511\U0001F512x\U0001F513"},  // outside the BMP
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ASSERT_TRUE(secret_set("it.mask", c.value));
    auto p = secret_presence("it.mask");
    ASSERT_TRUE(p) << p.error();
    EXPECT_TRUE(p->present);
    EXPECT_EQ(p->hint.value_or("<null>"), c.hint);
  }
  ASSERT_TRUE(secret_delete("it.mask"));
}

TEST_F(SecretCommands, KeysAreUsedExactlyAsGiven) {
  ASSERT_TRUE(secret_set(" padded ", "inner"));
  EXPECT_EQ(secret_get(" padded ")->value_or("<none>"), "inner");
  EXPECT_FALSE(secret_get("padded")->has_value());
  EXPECT_FALSE(secret_get(" Padded ")->has_value());
  ASSERT_TRUE(secret_delete("never.stored"));
  ASSERT_TRUE(secret_delete(" padded "));
  EXPECT_FALSE(secret_get(" padded ")->has_value());
}

TEST_F(SecretCommands, SecondSetReplacesTheFirst) {
  ASSERT_TRUE(secret_set("it.twice", "first"));
  ASSERT_TRUE(secret_set("it.twice", "second"));
  EXPECT_EQ(secret_get("it.twice")->value_or("<none>"), "second");
  EXPECT_EQ(session->secret_tool_lookup("it.twice").out, "second");
}

TEST_F(SecretCommands, PlatformLimitsOnTheRealStore) {
  // The value: at most 1280 UTF-16 code units.
  auto over = secret_set("it.limit", std::string(1281, 'x'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(),
            "vault: write failed: Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars");
  EXPECT_FALSE(secret_get("it.limit")->has_value());
  ASSERT_TRUE(secret_set("it.limit", std::string(1280, 'x')));
  EXPECT_EQ(secret_get("it.limit")->value_or("").size(), 1280u);

  // The key: at most 513 bytes.
  const std::string long_key(514, 'k');
  const std::string key_text =
      "vault: could not open entry: Attribute 'user' is longer than platform limit of 513 chars";
  EXPECT_EQ(secret_set(long_key, "v").error(), key_text);
  EXPECT_EQ(secret_get(long_key).error(), key_text);
  EXPECT_EQ(secret_delete(long_key).error(), key_text);
  EXPECT_EQ(secret_presence(long_key).error(), key_text);
  const std::string max_key(513, 'k');
  ASSERT_TRUE(secret_set(max_key, "v"));
  EXPECT_EQ(session->secret_tool_lookup(max_key).out, "v");
  ASSERT_TRUE(vault_delete(max_key));
}

TEST_F(SecretCommands, AKeyWithANulNeverReachesTheEntryOfItsFirstPart) {
  // Refused by the vault with its own text before the keyring is asked.
  using namespace std::string_literals;
  const std::string text =
      "vault: could not open entry: Attribute user is invalid: cannot contain a NUL character";
  auto error_of = [](const auto& r) -> std::string { return r ? "<succeeded>" : r.error(); };
  ASSERT_TRUE(secret_set("it.nul", "kept"));
  EXPECT_EQ(error_of(secret_set("it.nul\0x"s, "replaced")), text);
  EXPECT_EQ(error_of(secret_get("it.nul\0x"s)), text);
  EXPECT_EQ(error_of(secret_delete("it.nul\0x"s)), text);
  EXPECT_EQ(error_of(secret_presence("it.nul\0x"s)), text);
  EXPECT_EQ(session->secret_tool_lookup("it.nul").out, "kept");
  ASSERT_TRUE(secret_delete("it.nul"));
}
