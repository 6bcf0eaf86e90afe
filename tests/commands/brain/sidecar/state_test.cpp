// test-labels: unit
// What BrainState hands out: get_brain_port, get_brain_connection and the
// snapshot, before any engine, with its reasons, and with a poisoned lock.
#include "commands/brain/sidecar/state.hpp"

#include <regex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "ipc/app.hpp"
#include "support/ipc_call.hpp"
#include "support/log_capture.hpp"

namespace sc = vorn::commands::brain::sidecar;

namespace {

// Reads one brain state both through the app's commands and through direct calls, and expects the
// two to agree. In place of a running engine, the tests write port and failure marks into the
// locked record by hand. Every test builds its own app, so a changed port or a poisoned lock does
// not carry over to the next. Once a holder has failed inside the lock, readers answer with
// defaults and the exit path logs a warning.
class BrainStateCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = vorn::build_headless_app({});
    // Looked up from the app, not created here, so the tests change the same record that the
    // commands answer from.
    state_ = app_.handle.try_state<vorn::BrainState>();
  }
  // Takes the lock for the length of this expression and returns a copy; call it only when the
  // test holds no guard of its own.
  std::string token() { return (*state_->inner.lock())->token; }
  // The guard has to be alive when the exception is thrown: its destruction during unwinding is
  // what marks the lock as poisoned. The exception is then swallowed so that the test can go on.
  void poison() {
    try {
      auto l = state_->inner.lock();
      throw std::runtime_error("a holder failed");
    } catch (const std::runtime_error&) {
    }
  }
  vorn::HeadlessApp app_;
  std::shared_ptr<vorn::BrainState> state_;
};

}  // namespace

TEST_F(BrainStateCommands, BeforeAnyEngineThePortIs37990WithAVersion4Token) {
  auto port = vorn::testing::ipc_call(app_.handle, "get_brain_port");
  ASSERT_TRUE(port.ok);
  EXPECT_EQ(port.json, "37990");
  auto first = vorn::testing::ipc_call(app_.handle, "get_brain_connection");
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.json,
            "{\"port\":37990,\"token\":\"" + token() + "\",\"binMissingReason\":null,\"initFailedReason\":null}");
  // In version 4 form the third group starts with 4 and the fourth with 8, 9, a or b.
  // `regex_match` has to cover the whole token, so extra characters or capital letters fail.
  EXPECT_TRUE(std::regex_match(token(), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << token();
  auto second = vorn::testing::ipc_call(app_.handle, "get_brain_connection");
  EXPECT_EQ(second.json, first.json);  // one token for the whole run
  EXPECT_EQ(sc::snapshot_brain_connection(*state_), std::make_pair(std::uint16_t{37990}, token()));
}

TEST_F(BrainStateCommands, PortAndReasonsFollowTheRecord) {
  {
    // The block releases the lock before the commands below need it.
    auto l = state_->inner.lock();
    (*l)->port = 41234;  // a start attempt stores its port even when it fails
    (*l)->bin_missing = true;
    (*l)->init_failed_reason = "init exited with status exit code: 1 after 3/3 attempts";
  }
  EXPECT_EQ(vorn::testing::ipc_call(app_.handle, "get_brain_port").json, "41234");
  // Asked twice because reading must not use the reasons up. The missing binary is a flag that
  // turns into a fixed text, while the init reason is passed on word for word.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(vorn::testing::ipc_call(app_.handle, "get_brain_connection").json,
              "{\"port\":41234,\"token\":\"" + token() +
                  "\",\"binMissingReason\":\"sidecar absent (build incomplet)\",\"initFailedReason\":\"init exited "
                  "with status exit code: 1 after 3/3 attempts\"}");
  }
  (*state_->inner.lock())->init_failed_reason.reset();  // a later success
  // The reason was reported a moment ago and is now gone, so an answer has to come from the
  // current record and not from an earlier reply.
  auto c = sc::get_brain_connection(*state_);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->init_failed_reason, std::nullopt);
}

TEST_F(BrainStateCommands, APoisonedLockAnswersTheDefaults) {
  (*state_->inner.lock())->port = 41234;
  (*state_->inner.lock())->bin_missing = true;
  // Port and flag were moved off their defaults first; 37990 and null below therefore show that
  // the poisoned record was not used.
  poison();
  EXPECT_EQ(vorn::testing::ipc_call(app_.handle, "get_brain_port").json, "37990");
  EXPECT_EQ(vorn::testing::ipc_call(app_.handle, "get_brain_connection").json,
            "{\"port\":37990,\"token\":\"\",\"binMissingReason\":null,\"initFailedReason\":null}");
  EXPECT_EQ(sc::snapshot_brain_connection(*state_), std::make_pair(std::uint16_t{37990}, std::string()));
  // Capturing starts only here, so anything logged by the calls above stays out of the exact
  // comparison.
  vorn::test::LogCapture log;
  sc::shutdown_brain_sidecar_on_exit(*state_);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"WARN|app exit: brain sidecar lock failed: poisoned lock: another "
                                                   "task failed inside"}));
}

TEST_F(BrainStateCommands, StoppingWithoutAnEngineLogsNothing) {
  vorn::test::LogCapture log;
  // The second call meets a state that has already been stopped once, and has to be just as
  // silent.
  sc::shutdown_brain_sidecar_on_exit(*state_);
  sc::shutdown_brain_sidecar_on_exit(*state_);
  EXPECT_TRUE(log.lines().empty());
}
