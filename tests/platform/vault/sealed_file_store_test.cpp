// test-labels: unit
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/vault/sealed_file_store.hpp"
#include "support/log_capture.hpp"
#include "support/temp_files.hpp"

namespace fs = std::filesystem;
using vorn::test::TempDir;
using vorn::test::read_file_text;
using vorn::test::write_file_text;
namespace vault = vorn::platform::vault;

namespace {

// Gives the permission bits together with the set-id and sticky bits; the mask 07777 drops the
// file type, so a plain private file compares equal to 0600. The struct starts zeroed, so a path
// that can't be examined yields 0 and fails such a comparison.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The damaged sealed files kept in `dir`, sorted.
std::vector<fs::path> damaged_files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    // rfind with start position 0 can match at the very beginning alone, which makes it a prefix
    // test: "vault.sealed" itself and names with the prefix further in are left out.
    if (e.path().filename().string().rfind("vault.sealed.damaged-", 0) == 0) out.push_back(e.path());
  }
  // Directory iteration has no fixed order; sorting lets two listings taken at different moments
  // be compared with ==.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Stores through one instance and reads through another, so the values have to come back from disk
// and not from the memory of the store that wrote them. The profile folder doesn't exist
// beforehand, so the first write has to create it.
TEST(SealedFileStore, RoundTripSurvivesANewInstance) {
  TempDir dir;
  fs::path profile = dir.path / "profile";  // not there yet
  {
    auto store = vault::make_sealed_file_store(profile);
    ASSERT_TRUE(store->write("teams.github_oauth_token", "label", "gho_first"));
    ASSERT_TRUE(store->write("teams.github_oauth_token", "label", "gho_second"));
    // The key has a blank at each end, and the value mixes ASCII with a two-byte and a four-byte
    // UTF-8 character; both must come back byte for byte.
    ASSERT_TRUE(store->write(" chat key ", "label", "sk-\xC3\xA9\xF0\x9F\x94\x91"));
    ASSERT_TRUE(store->write("empty", "label", ""));
  }
  auto store = vault::make_sealed_file_store(profile);
  auto token = store->read("teams.github_oauth_token");
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(token->value_or("<none>"), "gho_second");
  EXPECT_EQ(store->read(" chat key ")->value_or("<none>"), "sk-\xC3\xA9\xF0\x9F\x94\x91");
  // Blanks belong to the key: the trimmed spelling is a different account and finds nothing.
  EXPECT_EQ(store->read("chat key")->value_or("<none>"), "<none>");
  auto empty = store->read("empty");
  // Two layers are checked: the call succeeded, and the optional holds a value. A stored empty
  // string must stay distinct from "no such entry", which would be a success with an empty
  // optional.
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_EQ(**empty, "");

  ASSERT_TRUE(store->erase("teams.github_oauth_token"));
  EXPECT_FALSE(store->read("teams.github_oauth_token")->has_value());
  EXPECT_TRUE(store->erase("teams.github_oauth_token"));  // missing: still a success
  // Erasing one account, even twice, must leave the others in the same sealed file readable.
  EXPECT_EQ(store->read(" chat key ")->value_or("<none>"), "sk-\xC3\xA9\xF0\x9F\x94\x91");
}

// Looks at the files on disk instead of going through the store: their modes, the key's length,
// the absence of readable text, and the folder's whole content after a write.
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
  // The account name is as hidden as the value, so the file doesn't reveal which secrets exist.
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

// A profile that was never written to counts as an empty store: read succeeds with no value and
// erase succeeds. Neither may create the folder as a side effect, so merely looking for a secret
// leaves no trace.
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

// Runs one scenario per kind of damage: write an entry, alter a file, then open a new store. The
// first read must report the failure, the damaged bytes must be kept under another name, and later
// calls on the same store must work again.
TEST(SealedFileStore, TamperedFileIsRefusedAndLeftAsItIs) {
  struct Case {
    const char* name;
    // Both paths are passed so that a case can alter the key and leave the sealed file intact; the
    // other cases ignore the second one.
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
         // Offset 10 falls inside the nonce, which takes the 24 bytes after the 8-byte header,
         // that is offsets 8 to 31.
         b[10] ^= 0x01;
         write_file_text(s, b);
       }},
      {"changed format header",
       [](const fs::path& s, const fs::path&) {
         std::string b = read_file_text(s);
         // Offset 7 is the last byte of the 8-byte header. Everything behind it is unchanged, so
         // this case shows that the header is checked as well.
         b[7] = 2;
         write_file_text(s, b);
       }},
      {"truncated", [](const fs::path& s, const fs::path&) { write_file_text(s, read_file_text(s).substr(0, 30)); }},
      {"byte appended", [](const fs::path& s, const fs::path&) { write_file_text(s, read_file_text(s) + "x"); }},
      {"other key",
       [](const fs::path&, const fs::path& k) {
         std::string b = read_file_text(k);
         // The sealed file is intact here and fails just because the key no longer matches; the
         // expected error is the same as for damaged content.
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
    // The store that wrote the entry is gone by now, so the one opened below meets the altered
    // files without anything remembered from before.
    c.tamper(sealed, key);
    // Taken after the tampering, so the later comparison asks for the damaged bytes themselves,
    // not for the content as first written.
    std::string tampered = read_file_text(sealed);
    auto store = vault::make_sealed_file_store(dir.path);
    auto r = store->read("k");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Platform secure storage failure: " + sealed.string() +
                             " failed its integrity check; it is not read");
    EXPECT_EQ(r.error().find("the-secret"), std::string::npos);
    // Nothing overwrote it: it is kept aside as it was, and the store goes
    // on without it.
    auto kept = damaged_files(dir.path);
    // Has to be fatal, because kept[0] is read right after it.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_file_text(kept[0]), tampered);
    // The second read is a success without a value: the damage is reported once, to the call that
    // found it, and from then on the old entry simply doesn't exist.
    EXPECT_FALSE(store->read("k")->has_value());
    ASSERT_TRUE(store->write("other", "label", "v"));
    EXPECT_EQ(store->read("other")->value_or("<none>"), "v");
    // The same list as before: writing and reading the fresh file neither adds another kept file
    // nor removes the first.
    EXPECT_EQ(damaged_files(dir.path), kept);
    EXPECT_EQ(read_file_text(kept[0]), tampered);
  }
}

// Crosses eight value lengths with three kinds of first call, 24 combinations, each in its own
// folder. Whichever call meets the damage first must notice it, report the same text and keep the
// file aside.
TEST(SealedFileStore, TamperingIsAnErrorWhateverTheValueLength) {
  // An account of 8 bytes: with a value length that is a multiple of 8, the
  // whole plaintext is too, and a decryption whose failure went unnoticed
  // would read as a list of empty entries ("no such entry").
  const std::string account = "account1";
  enum class First { Read, Write, Erase };
  for (std::size_t length : {0, 1, 7, 8, 16, 24, 100, 256}) {
    for (First first : {First::Read, First::Write, First::Erase}) {
      // Indexed by the enumerator's value, so the names must stay in the order of First.
      const char* first_name[] = {"read", "write", "erase"};
      SCOPED_TRACE(testing::Message() << "value length " << length << ", first call: "
                                      << first_name[static_cast<int>(first)]);
      TempDir dir;
      fs::path sealed = dir.path / vault::SEALED_FILE_NAME;
      const std::string value(length, 'v');
      // The store is a temporary that ends with this statement; the call under test runs on a
      // separate instance.
      ASSERT_TRUE(vault::make_sealed_file_store(dir.path)->write(account, "label", value));
      std::string bytes = read_file_text(sealed);
      // Offset 32 is the first sealed byte. It exists even for the value of length 0, because the
      // account name is sealed along with the value.
      bytes[8 + 24] ^= 0x01;  // the first byte after the header and the nonce
      write_file_text(sealed, bytes);

      auto store = vault::make_sealed_file_store(dir.path);
      const std::string expected =
          "Platform secure storage failure: " + sealed.string() + " failed its integrity check; it is not read";
      // Each branch turns its result into text, so a call that wrongly succeeds shows in the
      // failure message what it did instead of just "false".
      std::string outcome;  // the error text, or what the call did instead
      switch (first) {
        case First::Read: {
          auto r = store->read(account);
          outcome = r ? (r->has_value() ? "an entry was read" : "no such entry") : r.error();
          break;
        }
        case First::Write: {
          auto w = store->write(account, "label", "new");
          outcome = w ? "the file was written over" : w.error();
          break;
        }
        case First::Erase: {
          auto e = store->erase(account);
          outcome = e ? "the entry was erased" : e.error();
          break;
        }
      }
      EXPECT_EQ(outcome, expected);
      auto kept = damaged_files(dir.path);
      EXPECT_EQ(kept.size(), 1u);
      // The checks after the switch aren't fatal, so the remaining combinations still run after a
      // failure; the guard keeps kept[0] from being read when nothing was kept.
      if (!kept.empty()) EXPECT_EQ(read_file_text(kept[0]), bytes);
    }
  }
}

// Follows one store through two rounds of damage. The kept files must never replace one another or
// an older file, the log must name the kept file without giving away a secret, and after each
// reported failure the same store must accept new entries.
TEST(SealedFileStore, ADamagedFileIsKeptAsideOnceAndTheStoreStartsAfresh) {
  TempDir dir;
  fs::path sealed = dir.path / vault::SEALED_FILE_NAME;
  // Flips the lowest bit of the last byte and returns the bytes as written, so that the test can
  // later recognise the kept copy by its content.
  auto damage = [&] {
    std::string b = read_file_text(sealed);
    b.back() ^= 0x01;
    write_file_text(sealed, b);
    return b;
  };
  // Names already taken for the next seconds: a damaged file never goes over
  // another file.
  std::vector<std::pair<fs::path, std::string>> taken;
  // Occupies the time-stamped names of the current second and the next two. The text differs per
  // file, so overwriting any of them would show.
  for (int ahead = 0; ahead < 3; ++ahead) {
    std::time_t t = std::time(nullptr) + ahead;
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    fs::path p = dir.path / (std::string("vault.sealed.damaged-") + stamp);
    taken.emplace_back(p, "earlier damaged file " + std::to_string(ahead));
    write_file_text(p, taken.back().second);
  }

  vorn::test::LogCapture log;
  auto store = vault::make_sealed_file_store(dir.path);
  ASSERT_TRUE(store->write("k", "label", "first"));
  const std::string first_damage = damage();
  auto r = store->read("k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Platform secure storage failure: " + sealed.string() +
                           " failed its integrity check; it is not read");

  auto kept = damaged_files(dir.path);
  // Three names were taken beforehand, so four files are expected now.
  ASSERT_EQ(kept.size(), taken.size() + 1);
  for (const auto& [p, text] : taken) EXPECT_EQ(read_file_text(p), text);
  fs::path aside;
  for (const auto& p : kept) {
    // Searched by content, because the time stamp in the name depends on when the read happened.
    if (read_file_text(p) == first_damage) aside = p;
  }
  ASSERT_FALSE(aside.empty()) << "the damaged file was not kept";
  EXPECT_EQ(aside.filename().string().rfind("vault.sealed.damaged-", 0), 0u);
  // The plain time-stamped name is already taken, so the kept file gets the suffix "-2". This
  // holds while the failing read falls within the three seconds occupied above.
  EXPECT_EQ(aside.filename().string().substr(aside.filename().string().size() - 2), "-2");
  EXPECT_EQ(aside.parent_path(), dir.path);
  EXPECT_EQ(mode_of(aside), 0600u);

  // Said once, at warning level, naming the kept file.
  std::vector<std::string> warnings;
  for (const auto& line : log.lines()) {
    if (line.rfind("WARN|", 0) == 0) warnings.push_back(line);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find(aside.string()), std::string::npos) << warnings[0];
  EXPECT_EQ(warnings[0].find("first"), std::string::npos) << "no secret in the log";

  // Every later call works, on a fresh store.
  auto gone = store->read("k");
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_FALSE(gone->has_value());
  ASSERT_TRUE(store->write("k", "label", "second"));
  // Read through a new instance, which proves that the fresh sealed file on disk is usable and not
  // just the state of the store that wrote it.
  EXPECT_EQ(vault::make_sealed_file_store(dir.path)->read("k")->value_or("<none>"), "second");
  // Removes the last entry and writes again, so the fresh store also gets through having no
  // entries before the next damage.
  ASSERT_TRUE(store->erase("k"));
  ASSERT_TRUE(store->write("k", "label", "third"));

  // A second damage is kept beside the first, which stays as it was.
  const std::string second_damage = damage();
  // This time a write finds the damage. It fails and "fourth" is not stored, but the file has been
  // moved aside, so the write of "fifth" below succeeds. The same store object noticed the change,
  // so it looks at the file again on a later call.
  EXPECT_FALSE(store->write("k", "label", "fourth"));
  EXPECT_EQ(damaged_files(dir.path).size(), kept.size() + 1);
  EXPECT_EQ(read_file_text(aside), first_damage);
  bool second_kept = false;
  // The two damaged files came from separate writes of different values, so a match by content
  // tells them apart.
  for (const auto& p : damaged_files(dir.path)) second_kept = second_kept || read_file_text(p) == second_damage;
  EXPECT_TRUE(second_kept);
  ASSERT_TRUE(store->write("k", "label", "fifth"));
  EXPECT_EQ(store->read("k")->value_or("<none>"), "fifth");
}

// A missing key is treated differently from damage: the sealed file stays at its own path, byte
// for byte, and isn't moved aside. Putting the key back would therefore make the entries readable
// again.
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
  // Writing is refused as well, since sealing under a new key would give up the entries already in
  // the file.
  EXPECT_FALSE(store->write("k", "label", "new"));
  EXPECT_FALSE(fs::exists(key));  // no fresh key that would orphan the old entries
  EXPECT_EQ(read_file_text(sealed), before);
}

// With no entries left the sealed file is removed instead of being kept as an empty list. Its
// absence then reads as "no such entry", and the next write creates it again.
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
