// test-labels: integ
// A keyring that holds its bus name but never answers (the daemon is
// stopped), and a bus that never answers: every call ends within the
// time-out with the no-access text instead of hanging.
#include <signal.h>

#include <chrono>

#include <gtest/gtest.h>

#include "commands/secret/secret_commands.hpp"
#include "platform/vault/credential_store.hpp"
#include "platform/vault/secret_service_store.hpp"
#include "support/keyring_session.hpp"
#include "support/log_capture.hpp"

namespace vault = vorn::platform::vault;
using vorn::test::KeyringSuite;
using Clock = std::chrono::steady_clock;

// How late after its own time-out a call may end: a busy machine delays the
// end by moments, never by this much, while a call that fell back to the
// bus's own default time-out (25 s) or hung would be caught.
double ends_by(double timeout_s) { return timeout_s + 15.0; }

class UnansweredKeyring : public KeyringSuite {
 protected:
  static void SetUpTestSuite() {
    KeyringSuite::SetUpTestSuite();
    session->freeze_keyring();
  }
};

template <class F>
double seconds_taken(F&& f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// What the no-access text tells the user to do.
constexpr const char* kWhatToDo =
    "; unlock the keyring of the desktop session (or restart its daemon, such as gnome-keyring-daemon or kwalletd) "
    "and try again";

TEST_F(UnansweredKeyring, EveryOperationFailsWithinTheTimeOut) {
  vorn::test::LogCapture log(vorn::test::LogCapture::Form::LevelMessage, vorn::log::Level::Warn);
  auto store = vault::make_secret_service_store(std::chrono::milliseconds(1500));
  const std::string text =
      std::string("Couldn't access platform secure storage: the Secret Service did not answer within 1.5 s") +
      kWhatToDo;
  vorn::Result<std::optional<std::string>> read;
  vorn::Result<void> write, erase;
  double t_read = seconds_taken([&] { read = store->read("it.k"); });
  double t_write = seconds_taken([&] { write = store->write("it.k", "label", "never-stored"); });
  double t_erase = seconds_taken([&] { erase = store->erase("it.k"); });
  for (double t : {t_read, t_write, t_erase}) {
    EXPECT_GE(t, 1.4);
    EXPECT_LT(t, ends_by(1.5));
  }
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), text);
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error(), text);
  ASSERT_FALSE(erase);
  EXPECT_EQ(erase.error(), text);
  // Said once in the log as well, for callers that keep the error to themselves.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN|credential store: " + text});
}

TEST_F(UnansweredKeyring, CommandsCarryTheStoreTextAndTheDefaultTimeOutIsAFewSeconds) {
  vault::configure({std::nullopt, vault::DEFAULT_TIMEOUT});
  vorn::Result<std::optional<std::string>> got;
  double t = seconds_taken([&] { got = vorn::commands::secret::secret_get("it.k"); });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            "vault: read failed: Couldn't access platform secure storage: the Secret Service did not answer "
            "within 5 s" +
                std::string(kWhatToDo));
  EXPECT_GE(t, 4.9);
  EXPECT_LT(t, ends_by(5));
}

TEST_F(UnansweredKeyring, ABusThatNeverAnswersFailsTheChoiceWithinTheTimeOut) {
  // Warm the connection first, then stop the bus itself.
  ASSERT_TRUE(vault::probe_secret_service(std::chrono::seconds(5)));
  ::kill(session->bus_pid(), SIGSTOP);
  vorn::Result<vault::SecretServicePresence> r;
  double t = seconds_taken([&] { r = vault::probe_secret_service(std::chrono::seconds(1)); });
  ::kill(session->bus_pid(), SIGCONT);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Couldn't access platform secure storage: the session bus did not answer within 1 s");
  EXPECT_LT(t, ends_by(1));
}
