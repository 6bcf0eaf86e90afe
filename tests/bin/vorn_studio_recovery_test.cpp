// test-labels: xvfb
// A running vorn-studio recovers from the loss of its page's web process:
// killed, the page is reloaded; paused for a moment, nothing happens; stopped
// (unresponsive for longer than the grace), the window "main" is rebuilt in
// place. Each recovery is journalled as "app.recovered".
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/journal/queries.hpp"
#include "commands/journal/store.hpp"
#include "platform/process/process.hpp"
#include "support/shell_driver.hpp"
#include "support/studio_home.hpp"
#include "support/temp_files.hpp"

namespace fs = std::filesystem;
using vorn::test::read_file_text;
namespace journal = vorn::commands::journal;

namespace {

// Live web processes whose parent is `pid`.
std::set<int> web_processes_of(int pid) {
  std::set<int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends while its file is read makes the read fail
    // (ESRCH), which the stream library throws: it is no longer live.
    std::string stat;
    try {
      stat = read_file_text(e.path() / "stat");
    } catch (const std::exception&) {
      continue;
    }
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::string comm = stat.substr(stat.find('(') + 1, close - stat.find('(') - 1);
    std::istringstream rest(stat.substr(close + 2));
    char state;
    int ppid;
    rest >> state >> ppid;
    if (ppid == pid && state != 'Z' && comm.starts_with("WebKitWebProces")) out.insert(std::stoi(name));
  }
  return out;
}

// The web processes of `pid` once the set has held still for a second and
// shares nothing with `before` (a view may swap processes while its page
// loads); empty when that does not happen within a minute.
std::set<int> settled_web_processes_of(int pid, const std::set<int>& before) {
  std::set<int> seen;
  bool settled = vorn::test::wait_until(
      [&] {
        auto now = web_processes_of(pid);
        for (int p : now)
          if (before.contains(p)) return false;
        if (now.empty() || now != seen) {
          seen = now;
          return false;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        return web_processes_of(pid) == seen;
      },
      std::chrono::seconds(60));
  return settled ? seen : std::set<int>{};
}

// Runs xdotool with `args`; its standard output when it succeeded.
std::string xdotool(std::vector<std::string> args) {
  vorn::platform::SpawnOptions o;
  o.argv = {"xdotool"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  vorn::platform::RunOptions r;
  r.timeout = std::chrono::seconds(10);
  auto out = vorn::platform::run_and_collect(std::move(o), r);
  if (!out) ADD_FAILURE() << "xdotool: " << out.error();
  return out && out->status.success() ? out->stdout_bytes : std::string();
}

// Sends a key press and a click to the windows of `pid` (through the X
// server's test extension, as real input).
void poke_windows_of(int pid) {
  std::istringstream windows(xdotool({"search", "--pid", std::to_string(pid)}));
  for (std::string window; windows >> window;) {
    xdotool({"windowfocus", window});  // fails for the unmapped leader window
    xdotool({"mousemove", "--window", window, "100", "100", "click", "1"});
  }
  xdotool({"key", "a"});
}

class VornStudioRecovery : public vorn::test::TempHomeTest {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run (scripts/test does)";
    TempHomeTest::SetUp();
  }
  fs::path local_data() const { return home_ / "l" / "com.vorn.app"; }
  std::string log_text() const {
    std::string all;
    if (!fs::exists(local_data() / "logs")) return all;
    for (const auto& e : fs::directory_iterator(local_data() / "logs")) all += read_file_text(e.path());
    return all;
  }
  // How many times the view "main" has finished loading a page.
  std::size_t loads() const {
    const std::string line = "view `main` finished loading its page";
    std::string logs = log_text();
    std::size_t n = 0;
    for (auto at = logs.find(line); at != std::string::npos; at = logs.find(line, at + line.size())) ++n;
    return n;
  }
  std::vector<std::string> recovered() const {
    std::vector<std::string> out;
    if (!fs::exists(local_data() / "journal.db")) return out;
    auto state = journal::open_journal(local_data());
    auto rows = journal::journal_since(*state, std::nullopt, 0, std::nullopt);
    if (!rows) return out;
    for (const auto& r : *rows)
      if (r.type == "app.recovered") out.push_back(r.project_id + " " + r.payload);
    return out;
  }
};

TEST_F(VornStudioRecovery, KilledWebProcessReloadsAndStoppedOneRebuildsMain) {
  vorn::platform::SpawnOptions o;
  o.argv = {std::string(VORN_BINARY_DIR) + "/vorn-studio"};
  o.env = vorn::test::studio_env(home_, vorn::test::StudioStart::Window);
  auto child = vorn::platform::Child::spawn(o);
  ASSERT_TRUE(child) << child.error();
  const int pid = child->pid();
  // The journal is open once the set-up hook has run, and with it the
  // recovery handler is armed.
  ASSERT_TRUE(vorn::test::wait_until([&] { return fs::exists(local_data() / "journal.db"); }, std::chrono::seconds(60)));
  // A web process lost while it is still being launched takes the whole
  // program down (the view treats it as a failed launch and aborts), which is
  // not the failure recovered from here: act only on a page that has loaded.
  ASSERT_TRUE(vorn::test::wait_until([&] { return loads() >= 1; }, std::chrono::seconds(60))) << log_text();
  // The view may still swap processes while its first page loads; take the
  // set once it has stayed the same for a second.
  std::set<int> first = settled_web_processes_of(pid, {});
  ASSERT_FALSE(first.empty()) << "no web process appeared";

  // 1. Killed: the page is reloaded in a fresh web process.
  for (int wp : first) ::kill(wp, SIGKILL);
  std::set<int> second = settled_web_processes_of(pid, first);
  EXPECT_FALSE(second.empty()) << "no new web process after the kill";
  EXPECT_TRUE(vorn::test::wait_until([&] { return !recovered().empty(); }, std::chrono::seconds(30)));
  EXPECT_EQ(recovered(), (std::vector<std::string>{"unknown {\"mode\":\"reload\"}"}));
  EXPECT_NE(log_text().find("WebView2 Reload() succeeded for process-failed kind 1"), std::string::npos);
  EXPECT_NE(log_text().find("process-failed kind 1 routed to ReloadWebview"), std::string::npos);

  ASSERT_TRUE(vorn::test::wait_until([&] { return loads() >= 2; }, std::chrono::seconds(60))) << log_text();

  // 2. Paused for a moment (a busy machine): the view notices that its web
  // process does not answer, hears from it again, and nothing is rebuilt.
  const std::string not_answering = "web process of `main` is not answering";
  for (int wp : second) ::kill(wp, SIGSTOP);
  bool noticed = vorn::test::wait_until(
      [&] {
        if (log_text().find(not_answering) != std::string::npos) return true;
        poke_windows_of(pid);
        return false;
      },
      std::chrono::seconds(90));
  for (int wp : second) ::kill(wp, SIGCONT);
  ASSERT_TRUE(noticed) << log_text();
  EXPECT_TRUE(vorn::test::wait_until(
      [&] { return log_text().find("web process of `main` answers again") != std::string::npos; },
      std::chrono::seconds(60)))
      << log_text();
  EXPECT_EQ(recovered().size(), 1u) << "a pause shorter than the grace rebuilt the window";
  EXPECT_EQ(log_text().find("process-failed kind 2"), std::string::npos);

  // 3. Stopped: the view reports it unresponsive, and "main" is rebuilt.
  // The view notices a stopped web process when input it sends is not
  // answered in time: press a key and click into the window until it does.
  for (int wp : second) ::kill(wp, SIGSTOP);
  bool rebuilt = vorn::test::wait_until(
      [&] {
        if (recovered().size() >= 2) return true;
        poke_windows_of(pid);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        return false;
      },
      std::chrono::seconds(90));
  for (int wp : second) ::kill(wp, SIGCONT);
  ASSERT_TRUE(rebuilt) << log_text();
  EXPECT_EQ(recovered().at(1), "unknown {\"mode\":\"in_place\"}");
  std::string logs = log_text();
  EXPECT_NE(logs.find("process-failed kind 2 routed to RecreateInPlace"), std::string::npos);
  EXPECT_NE(logs.find("WebView2 in-place recovery succeeded on attempt 1/2"), std::string::npos);
  EXPECT_FALSE(child->try_wait()) << "the program ended during the rebuild";

  ASSERT_TRUE(child->signal(SIGTERM));
  auto st = child->wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success()) << st->describe();
}

// The startup stall box of a view whose web process was stopped at once:
// the box's Retry rebuilds the window, its Quit and a signal while it is open
// end the program in order (exit code 0, the crash marker removed, the brain
// engine ended with it).
TEST_F(VornStudioRecovery, TheStallBoxOfAStoppedWebProcessRetriesOrEndsInOrder) {
  enum class Ending { Retry, Quit, Signal };
  for (Ending ending : {Ending::Signal, Ending::Quit, Ending::Retry}) {
    SCOPED_TRACE(ending == Ending::Signal ? "SIGTERM while the box is open"
                 : ending == Ending::Quit ? "Quit"
                                          : "Retry");
    if (fs::exists(home_)) fs::remove_all(home_);
    fs::create_directories(home_);
    vorn::platform::SpawnOptions o;
    o.argv = {std::string(VORN_BINARY_DIR) + "/vorn-studio"};
    o.env = vorn::test::studio_env(home_, vorn::test::StudioStart::Window);
    auto child = vorn::platform::Child::spawn(o);
    ASSERT_TRUE(child) << child.error();
    const int pid = child->pid();
    // Stopped as soon as it shows: the page never loads.
    std::set<int> stopped;
    ASSERT_TRUE(vorn::test::wait_until(
        [&] {
          for (int wp : web_processes_of(pid))
            if (stopped.insert(wp).second) ::kill(wp, SIGSTOP);
          return !stopped.empty();
        },
        std::chrono::seconds(60)));
    auto box = [] {
      std::istringstream ids(xdotool({"search", "--name", "^Vorn is stuck starting up$"}));
      std::string id;
      ids >> id;
      return id;
    };
    std::string id;
    ASSERT_TRUE(vorn::test::wait_until([&] { return !(id = box()).empty(); }, std::chrono::seconds(90)))
        << log_text();
    EXPECT_EQ(loads(), 0u);

    switch (ending) {
      case Ending::Signal: ASSERT_TRUE(child->signal(SIGTERM)); break;
      case Ending::Quit:
      case Ending::Retry:
        // The box answers the keyboard once it has the focus: Return is its
        // default button (Retry), Escape closes it (Quit).
        xdotool({"windowfocus", "--sync", id});
        xdotool({"key", ending == Ending::Retry ? "Return" : "Escape"});
        break;
    }
    if (ending == Ending::Retry) {
      // A new view in a new web process loads the page; the stopped one is
      // left to the end of the run.
      EXPECT_TRUE(vorn::test::wait_until([&] { return loads() >= 1; }, std::chrono::seconds(60))) << log_text();
      EXPECT_NE(log_text().find("WebView2 in-place recovery succeeded on attempt 1/2"), std::string::npos);
      EXPECT_FALSE(child->try_wait()) << "the program ended after Retry";
      ASSERT_TRUE(child->signal(SIGTERM));
    }
    auto st = child->wait_for(std::chrono::seconds(30));
    for (int wp : stopped) ::kill(wp, SIGCONT);
    ASSERT_TRUE(st) << "the program did not end";
    EXPECT_TRUE(st->success()) << st->describe() << "\n" << log_text();
    EXPECT_FALSE(fs::exists(local_data() / "crash.marker"));
    EXPECT_NE(log_text().find("VornBrain daemon stopped"), std::string::npos) << log_text();
    // The web processes end once their program is gone.
    EXPECT_TRUE(vorn::test::wait_until(
        [&] {
          for (int wp : stopped)
            if (::kill(wp, 0) == 0 && fs::exists("/proc/" + std::to_string(wp))) {
              std::string stat = read_file_text(fs::path("/proc") / std::to_string(wp) / "stat");
              if (stat.find(") Z ") == std::string::npos) return false;
            }
          return true;
        },
        std::chrono::seconds(30)));
  }
}

}  // namespace
