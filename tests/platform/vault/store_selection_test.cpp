// test-labels: integ
// Machines without a Secret Service: no session bus at all, or a bus on
// which nothing owns or can activate org.freedesktop.secrets. The vault then
// keeps secrets in the sealed file of the profile folder, says so once in the
// log, and never logs the secret.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "commands/secret/secret_commands.hpp"
#include "base/log.hpp"
#include "platform/vault/credential_store.hpp"
#include "platform/vault/sealed_file_store.hpp"
#include "platform/vault/secret_service_store.hpp"
#include "support/keyring_session.hpp"
#include "support/temp_files.hpp"

namespace fs = std::filesystem;
using vorn::test::TempDir;
namespace vault = vorn::platform::vault;
namespace secret = vorn::commands::secret;
using vorn::test::KeyringSession;

namespace {

// Collects log records for as long as it lives. The installed handler points to this object, so
// the object must stay where it was built; the destructor installs an empty handler before the
// vector goes away.
struct CapturedLog {
  std::vector<std::pair<vorn::log::Level, std::string>> records;
  CapturedLog() {
    // The level is Trace so that a secret leaking at a low level would be caught too. The text is
    // copied into a string to outlast the handler call.
    vorn::log::install([this](const vorn::log::Record& r) { records.emplace_back(r.level, std::string(r.message)); },
                       vorn::log::Level::Trace);
  }
  ~CapturedLog() { vorn::log::install({}); }
  bool mentions(std::string_view text) const {
    for (auto& [l, m] : records) {
      if (m.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

// The shared check for a machine without a Secret Service: set, get and presence go through the
// commands, then the log is examined. A fatal assertion in here returns from this function, not
// from the test that called it.
void check_sealed_file_fallback(const fs::path& profile) {
  CapturedLog log;
  vault::configure({profile, std::chrono::seconds(2)});
  ASSERT_TRUE(secret::secret_set("chat.api_key", "sk-never-in-a-log"));
  auto got = secret::secret_get("chat.api_key");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->value_or("<none>"), "sk-never-in-a-log");
  auto presence = secret::secret_presence("chat.api_key");
  ASSERT_TRUE(presence);
  // The hint is four asterisks, an ellipsis and the last four characters: "sk-never-in-a-log" ends
  // in "-log".
  EXPECT_EQ(presence->hint.value_or(""), "****\u2026-log");
  EXPECT_TRUE(fs::exists(profile / vault::SEALED_FILE_NAME));

  // Three commands have used the vault by now, yet the choice of store is announced once and
  // nothing else is logged.
  ASSERT_EQ(log.records.size(), 1u);
  EXPECT_EQ(log.records[0].first, vorn::log::Level::Warn);
  EXPECT_EQ(log.records[0].second,
            "credential store: no Secret Service answers on the session bus; secrets are kept in the sealed file " +
                (profile / vault::SEALED_FILE_NAME).string() +
                ", protected by file permissions only (its key lies beside it)");
  // Searching for the beginning of the secret also catches a log line that shows just part of it.
  EXPECT_FALSE(log.mentions("sk-never"));
}

}  // namespace

// Depends on nothing in this process having configured the vault before, which is why it stands
// ahead of the tests that do. Both environment variables are set before the first command, since
// that is what makes the vault choose its store.
TEST(StoreSelection, UnconfiguredProcessKeepsTheSealedFileInTheLocalDataFolder) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vorn-no-bus", 1);
  TempDir dir;
  ::setenv("LOCALAPPDATA", dir.path.c_str(), 1);
  ASSERT_TRUE(secret::secret_set("chat.api_key", "v"));
  EXPECT_TRUE(fs::exists(dir.path / "com.vorn.app" / vault::SEALED_FILE_NAME));
  EXPECT_EQ(secret::secret_get("chat.api_key")->value_or("<none>"), "v");
  ::unsetenv("LOCALAPPDATA");
}

TEST(StoreSelection, NoSessionBusAtAllUsesTheSealedFile) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vorn-no-bus", 1);
  auto presence = vault::probe_secret_service(std::chrono::seconds(2));
  ASSERT_TRUE(presence) << presence.error();
  // A bus that can't be reached at all is a successful answer, "absent", and not an error, and
  // that answer is what lets the sealed file be used.
  EXPECT_EQ(*presence, vault::SecretServicePresence::Absent);
  TempDir dir;
  check_sealed_file_fallback(dir.path / "profile");

  // Without a profile folder there is no store, and the texts say why.
  vault::configure({std::nullopt, std::chrono::seconds(2)});
  // The reason is the same for all three commands; what differs is the prefix naming the operation
  // that failed.
  auto got = secret::secret_get("chat.api_key");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            "vault: read failed: Couldn't access platform secure storage: no Secret Service answers on the "
            "session bus");
  auto set = secret::secret_set("chat.api_key", "v");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(),
            "vault: write failed: Couldn't access platform secure storage: no Secret Service answers on the "
            "session bus");
  auto del = secret::secret_delete("chat.api_key");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error(),
            "vault: delete failed: Couldn't access platform secure storage: no Secret Service answers on the "
            "session bus");
}

TEST(StoreSelection, BusWithoutSecretServiceUsesTheSealedFile) {
  TempDir dir;
  {
    KeyringSession session(KeyringSession::Options{.start_keyring = false});
    // Has to come before the probe, which finds the bus through the environment.
    session.export_bus_address();
    auto presence = vault::probe_secret_service(std::chrono::seconds(2));
    ASSERT_TRUE(presence) << presence.error();
    EXPECT_EQ(*presence, vault::SecretServicePresence::Absent);
    check_sealed_file_fallback(dir.path / "profile");
    // The bus is the sole process left, so probing and falling back started nothing.
    EXPECT_EQ(session.leftover_processes(), std::vector<pid_t>{session.bus_pid()});
    session.stop();
    EXPECT_TRUE(session.leftover_processes().empty());
  }
  // The sealed file outlives the process's choice: a fresh choice reads it.
  vault::configure({dir.path / "profile", std::chrono::seconds(2)});
  EXPECT_EQ(secret::secret_get("chat.api_key")->value_or("<none>"), "sk-never-in-a-log");
}
