// test-labels: unit
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/vault/sealed_file_store.hpp"
#include "support/temp_files.hpp"

namespace fs = std::filesystem;
using vorn::test::TempDir;
using vorn::test::read_file_text;
using vorn::test::write_file_text;
namespace vault = vorn::platform::vault;

namespace {

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace

TEST(SealedFileStore, RoundTripSurvivesANewInstance) {
  TempDir dir;
  fs::path profile = dir.path / "profile";  // not there yet
  {
    auto store = vault::make_sealed_file_store(profile);
    ASSERT_TRUE(store->write("teams.github_oauth_token", "label", "gho_first"));
    ASSERT_TRUE(store->write("teams.github_oauth_token", "label", "gho_second"));
    ASSERT_TRUE(store->write(" chat key ", "label", "sk-\xC3\xA9\xF0\x9F\x94\x91"));
    ASSERT_TRUE(store->write("empty", "label", ""));
  }
  auto store = vault::make_sealed_file_store(profile);
  auto token = store->read("teams.github_oauth_token");
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(token->value_or("<none>"), "gho_second");
  EXPECT_EQ(store->read(" chat key ")->value_or("<none>"), "sk-\xC3\xA9\xF0\x9F\x94\x91");
  EXPECT_EQ(store->read("chat key")->value_or("<none>"), "<none>");
  auto empty = store->read("empty");
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_EQ(**empty, "");

  ASSERT_TRUE(store->erase("teams.github_oauth_token"));
  EXPECT_FALSE(store->read("teams.github_oauth_token")->has_value());
  EXPECT_TRUE(store->erase("teams.github_oauth_token"));  // missing: still a success
  EXPECT_EQ(store->read(" chat key ")->value_or("<none>"), "sk-\xC3\xA9\xF0\x9F\x94\x91");
}

TEST(SealedFileStore, FilesArePrivateSealedAndWrittenWhole) {
  TempDir dir;
  auto store = vault::make_sealed_file_store(dir.path);
  ASSERT_TRUE(store->write("api.key.name", "label", "plaintext-secret-value"));
  fs::path sealed = dir.path / vault::SEALED_FILE_NAME;
  fs::path key = dir.path / vault::SEALED_KEY_FILE_NAME;
  ASSERT_TRUE(fs::exists(sealed));
  ASSERT_TRUE(fs::exists(key));
  EXPECT_EQ(mode_of(sealed), 0600u);
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(fs::file_size(key), 32u);
  std::string bytes = read_file_text(sealed);
  EXPECT_EQ(bytes.find("plaintext-secret-value"), std::string::npos);
  EXPECT_EQ(bytes.find("api.key.name"), std::string::npos);
  // Only the two files: no temporary sibling is left behind.
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir.path)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"vault.key", "vault.sealed"}));
  // A second write seals afresh (new nonce) even for the same content.
  ASSERT_TRUE(store->write("api.key.name", "label", "plaintext-secret-value"));
  EXPECT_NE(read_file_text(sealed), bytes);
}

TEST(SealedFileStore, ReadingAndDeletingOnAFreshProfileCreateNothing) {
  TempDir dir;
  fs::path profile = dir.path / "never-created";
  auto store = vault::make_sealed_file_store(profile);
  auto r = store->read("k");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->has_value());
  EXPECT_TRUE(store->erase("k"));
  EXPECT_FALSE(fs::exists(profile));
}

TEST(SealedFileStore, TamperedFileIsRefusedAndLeftAsItIs) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& sealed, const fs::path& key)> tamper;
  };
  const std::vector<Case> cases = {
      {"flipped ciphertext byte",
       [](const fs::path& s, const fs::path&) {
         std::string b = read_file_text(s);
         b[b.size() - 20] ^= 0x01;
         write_file_text(s, b);
       }},
      {"flipped tag byte",
       [](const fs::path& s, const fs::path&) {
         std::string b = read_file_text(s);
         b.back() ^= 0x80;
         write_file_text(s, b);
       }},
      {"flipped nonce byte",
       [](const fs::path& s, const fs::path&) {
         std::string b = read_file_text(s);
         b[10] ^= 0x01;
         write_file_text(s, b);
       }},
      {"changed format header",
       [](const fs::path& s, const fs::path&) {
         std::string b = read_file_text(s);
         b[7] = 2;
         write_file_text(s, b);
       }},
      {"truncated", [](const fs::path& s, const fs::path&) { write_file_text(s, read_file_text(s).substr(0, 30)); }},
      {"byte appended", [](const fs::path& s, const fs::path&) { write_file_text(s, read_file_text(s) + "x"); }},
      {"other key",
       [](const fs::path&, const fs::path& k) {
         std::string b = read_file_text(k);
         b[0] ^= 0x01;
         write_file_text(k, b);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path sealed = dir.path / vault::SEALED_FILE_NAME;
    fs::path key = dir.path / vault::SEALED_KEY_FILE_NAME;
    {
      auto store = vault::make_sealed_file_store(dir.path);
      ASSERT_TRUE(store->write("k", "label", "the-secret"));
    }
    c.tamper(sealed, key);
    std::string tampered = read_file_text(sealed);
    auto store = vault::make_sealed_file_store(dir.path);
    auto r = store->read("k");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Platform secure storage failure: " + sealed.string() +
                             " failed its integrity check; it is not read");
    auto w = store->write("other", "label", "v");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), r.error());
    EXPECT_FALSE(store->erase("k"));
    EXPECT_EQ(read_file_text(sealed), tampered);  // nothing overwrote it
    EXPECT_EQ(r.error().find("the-secret"), std::string::npos);
  }
}

TEST(SealedFileStore, SealedFileWithoutItsKeyIsRefusedNotReplaced) {
  TempDir dir;
  fs::path sealed = dir.path / vault::SEALED_FILE_NAME;
  fs::path key = dir.path / vault::SEALED_KEY_FILE_NAME;
  ASSERT_TRUE(vault::make_sealed_file_store(dir.path)->write("k", "label", "v"));
  fs::remove(key);
  std::string before = read_file_text(sealed);
  auto store = vault::make_sealed_file_store(dir.path);
  auto r = store->read("k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Platform secure storage failure: the key of " + sealed.string() + " is missing (" +
                           key.string() + "); the file is not read");
  EXPECT_FALSE(store->write("k", "label", "new"));
  EXPECT_FALSE(fs::exists(key));  // no fresh key that would orphan the old entries
  EXPECT_EQ(read_file_text(sealed), before);
}

TEST(SealedFileStore, DeletingTheLastEntryRemovesTheSealedFile) {
  TempDir dir;
  auto store = vault::make_sealed_file_store(dir.path);
  ASSERT_TRUE(store->write("k", "label", "v"));
  ASSERT_TRUE(store->erase("k"));
  EXPECT_FALSE(fs::exists(dir.path / vault::SEALED_FILE_NAME));
  EXPECT_FALSE(store->read("k")->has_value());
  ASSERT_TRUE(store->write("k", "label", "again"));
  EXPECT_EQ(store->read("k")->value_or(""), "again");
}
