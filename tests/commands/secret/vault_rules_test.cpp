// test-labels: unit
// The command and vault rules that hold whatever the store: blank keys,
// limits, masking. The store here is the sealed file in a temporary folder.
#include <filesystem>

#include <gtest/gtest.h>

#include "commands/secret/secret_commands.hpp"
#include "commands/secret/vault.hpp"
#include "platform/vault/credential_store.hpp"
#include "platform/vault/sealed_file_store.hpp"

namespace fs = std::filesystem;
namespace vault = vorn::platform::vault;
using namespace vorn::commands::secret;

class VaultRules : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vorn-rules-XXXXXX";
    dir = ::mkdtemp(tmpl);
    profile = dir / "profile";
    vault::use_store(vault::make_sealed_file_store(profile));
  }
  void TearDown() override {
    vault::use_store(nullptr);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir, profile;
};

TEST_F(VaultRules, BlankKeysNeverReachTheStore) {
  for (const std::string key : {"", " ", "   ", "\t\r\n", "\u00a0\u2003\u3000", "\u2028\u0085"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(secret_get(key).error(), "secret_get: key is empty");
    EXPECT_EQ(secret_set(key, "v").error(), "secret_set: key is empty");
    EXPECT_EQ(secret_delete(key).error(), "secret_delete: key is empty");
    EXPECT_EQ(secret_presence(key).error(), "secret_presence: key is empty");
  }
  EXPECT_FALSE(fs::exists(profile));  // the store never wrote anything
  // A zero-width space is not white space: it is a key.
  EXPECT_TRUE(secret_set("\u200b", "v"));
}

TEST_F(VaultRules, ValueLimitCountsUtf16CodeUnits) {
  const std::string over_text =
      "vault: write failed: Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars";
  std::string astral_640, astral_641;
  for (int i = 0; i < 640; ++i) astral_640 += "\U0001F511";  // two units each
  astral_641 = astral_640 + "\U0001F511";
  std::string bmp_1280;
  for (int i = 0; i < 1280; ++i) bmp_1280 += "\u00e9";  // two UTF-8 bytes, one unit
  struct Case {
    const char* name;
    std::string value;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"1280 ASCII", std::string(1280, 'a'), true},
      {"1281 ASCII", std::string(1281, 'a'), false},
      {"640 astral", astral_640, true},
      {"641 astral", astral_641, false},
      {"1280 accented (2560 bytes)", bmp_1280, true},
      {"1280 accented + 1", bmp_1280 + "a", false},
      {"empty", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = secret_set("k", c.value);
    if (c.accepted) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(secret_get("k")->value_or("<none>"), c.value);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), over_text);
    }
  }
  auto bad = vault_write("k", std::string("\xC3", 1));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "vault: write failed: Data is not UTF-8 encoded");
}

TEST_F(VaultRules, KeyLimitIs513Bytes) {
  const std::string text = "vault: could not open entry: Attribute 'user' is longer than platform limit of 513 chars";
  std::string multibyte;  // 171 three-byte characters + 1 byte = 514 bytes
  for (int i = 0; i < 171; ++i) multibyte += "\u20ac";
  for (const std::string& key : {std::string(514, 'k'), multibyte + "k"}) {
    EXPECT_EQ(vault_read(key).error(), text);
    EXPECT_EQ(vault_write(key, "v").error(), text);
    EXPECT_EQ(vault_delete(key).error(), text);
    EXPECT_EQ(secret_presence(key).error(), text);
  }
  EXPECT_FALSE(fs::exists(profile));
  ASSERT_TRUE(vault_write(std::string(513, 'k'), "v"));
  EXPECT_EQ(vault_read(std::string(513, 'k'))->value_or(""), "v");
  ASSERT_TRUE(vault_write(multibyte, "w"));  // 513 bytes
}

TEST_F(VaultRules, MaskingCountsCharacters) {
  struct Case {
    std::string value;
    std::string hint;
  };
  const std::vector<Case> cases = {
      {"abcdefghijklm", "****\u2026jklm"},
      {"abcde", "****\u2026bcde"},
      {"abcd", "****"},
      {"abc", "***"},
      {"\u00e9", "*"},
      {"", ""},
      {"xx\U0001F511\U0001F512\U0001F513\U0001F514", "****\u2026\U0001F511\U0001F512\U0001F513\U0001F514"},
      {"\U0001F511\U0001F512\U0001F513\U0001F514", "****"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(mask_hint(c.value), c.hint);
  }
  ASSERT_TRUE(secret_set("k", "abcdefghijklm"));
  auto p = secret_presence("k");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->present);
  EXPECT_EQ(p->hint.value_or(""), "****\u2026jklm");
}

TEST_F(VaultRules, KeysWithANulAreRefusedByEveryOperation) {
  // Refused by the vault itself, whatever the store: the sealed file could
  // hold such a key, the keyring cannot.
  const std::string text =
      "vault: could not open entry: Attribute user is invalid: cannot contain a NUL character";
  auto error_of = [](const auto& r) -> std::string { return r ? "<succeeded>" : r.error(); };
  ASSERT_TRUE(secret_set("token", "kept"));
  using namespace std::string_literals;
  for (const std::string& key : {"\0"s, "token\0"s, "\0token"s, "token\0other"s, " \0 "s}) {
    SCOPED_TRACE(testing::PrintToString(key));
    EXPECT_EQ(error_of(vault_read(key)), text);
    EXPECT_EQ(error_of(vault_write(key, "replaced")), text);
    EXPECT_EQ(error_of(vault_delete(key)), text);
    EXPECT_EQ(error_of(secret_get(key)), text);
    EXPECT_EQ(error_of(secret_set(key, "replaced")), text);
    EXPECT_EQ(error_of(secret_delete(key)), text);
    EXPECT_EQ(error_of(secret_presence(key)), text);
  }
  EXPECT_EQ(secret_get("token")->value_or("<none>"), "kept");
  auto stored = vault::make_sealed_file_store(profile)->read("token\0other"s);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_FALSE(stored->has_value()) << "the store was reached";
}
