// test-labels: integ
// The readiness probe and the recall warm-up against a loopback stand-in, and
// the loopback client's time-out against an engine that never answers.
#include "commands/brain/sidecar/warmup.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/shutdown.hpp"
#include "commands/brain/sidecar/loopback_http.hpp"
#include "support/engine_standin.hpp"
#include "support/log_capture.hpp"
#include "support/patience.hpp"

namespace sc = vorn::commands::brain::sidecar;
using vorn::test::EngineStandin;
using vorn::test::LogCapture;
using namespace std::chrono_literals;

namespace {

// A port nobody listens on: bound, never listening, for as long as it lives.
struct DeadPort {
  int fd = -1;
  int port = 0;
  DeadPort() {
    // Binding without `listen` keeps the port occupied while a connection attempt is refused at
    // once, so callers see a failure and not a wait.
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the system picks a free one at `bind`; `getsockname` then
    // writes the chosen number back, in network byte order.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~DeadPort() { ::close(fd); }
};

// Accepts every connection and never reads or answers; the connections are
// closed when it goes.
class SilentServer {
 public:
  // The port is set only when bind, listen and getsockname have all worked. It stays 0 otherwise,
  // which is why the tests check for 0 before they use it.
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // Waits at most 20 ms at a time so that the loop gets back to `stop_`; a plain blocking
        // accept would keep `close_all` stuck in its join when no client comes.
        if (::poll(&p, 1, 20) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::lock_guard<std::mutex> g(mutex_);
        // The connection is kept open and untouched: closing it would end the client's call early,
        // where the point is to leave it waiting.
        accepted_.push_back(c);
      }
    });
  }
  ~SilentServer() { close_all(); }
  int port() const { return port_; }
  // Counts what is held right now. `close_all` empties the list, so the number has to be read
  // before that call.
  std::size_t accepted() {
    std::lock_guard<std::mutex> g(mutex_);
    return accepted_.size();
  }
  // The order matters: the thread is joined first, so no connection can be added after the list is
  // closed and nothing polls `fd_` when it goes. The join check, the emptied list and the -1 make
  // a second call harmless, which is needed because tests call this before the destructor does.
  void close_all() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> g(mutex_);
    for (int c : accepted_) ::close(c);
    accepted_.clear();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<int> accepted_;
  std::thread thread_;
};

// Time is real, but a pause of any requested length takes 5 ms, so a wait with many pauses ends
// quickly. The static object keeps the returned reference valid.
const vorn::Clock& quick_clock() {
  static const vorn::Clock c{vorn::Clock::real().now_ms, [](std::chrono::milliseconds) {
                               std::this_thread::sleep_for(5ms);
                             }};
  return c;
}

// The single line of a warm-up, of the level and form `prefix`...`suffix`.
bool logged(const LogCapture& log, const std::string& prefix, const std::string& suffix) {
  // The measured duration sits between the two ends and differs from run to run, so only the ends
  // are compared.
  for (const auto& l : log.lines())
    if (l.rfind(prefix, 0) == 0 && l.ends_with(suffix)) return true;
  return false;
}

}  // namespace

TEST(BrainWarmup, DurationText) {
  // The unit is the largest one that gives at least 1, and no trailing zeros are printed: 1500 ms
  // becomes 1.5s, while 250 ms stays in milliseconds.
  EXPECT_EQ(sc::duration_text(1500ms), "1.5s");
  EXPECT_EQ(sc::duration_text(250ms), "250ms");
  // The fraction is not rounded off: 2,001,300 µs divided by 1,000,000 is 2.0013.
  EXPECT_EQ(sc::duration_text(2001300us), "2.0013s");
  EXPECT_EQ(sc::duration_text(2s), "2s");
  EXPECT_EQ(sc::duration_text(1500us), "1.5ms");
  EXPECT_EQ(sc::duration_text(999ns), "999ns");
  // 12,345 ns divided by 1000 is 12.345. The sign is U+00B5, the micro sign; the Greek letter mu
  // looks alike but would not compare equal.
  EXPECT_EQ(sc::duration_text(12345ns), "12.345\u00b5s");
  EXPECT_EQ(sc::duration_text(0ns), "0ns");
}

TEST(BrainWarmup, TheRecallCarriesThePhraseAndBothHeaders) {
  EXPECT_EQ(sc::warmup_target(),
            "/_api/recall?q=xqzwarmupinternal%20recall%20pipeline%20cache%20priming%20diagnostic%20check"
            "&maxTokens=16&nudge=tool");
  EngineStandin engine({.token = "tok-1"});
  // The starting line is logged at debug level, so the capture has to reach down to it.
  LogCapture log(LogCapture::Form::LevelMessage, vorn::log::Level::Debug);
  // Despite its name it runs on the calling thread and returns when the warm-up is over, so
  // requests and log can be checked straight away.
  sc::recall_warmup_thread(static_cast<std::uint16_t>(engine.port()), "tok-1");
  ASSERT_EQ(engine.count("/_api/recall"), 1u);
  const auto r = engine.requests()[0];
  EXPECT_EQ(r.query,
            "q=xqzwarmupinternal%20recall%20pipeline%20cache%20priming%20diagnostic%20check&maxTokens=16&nudge=tool");
  EXPECT_EQ(r.authorization, "Bearer tok-1");
  EXPECT_EQ(r.warmup, "1");
  const std::string port = std::to_string(engine.port());
  EXPECT_TRUE(log.has("DEBUG|brain sidecar warmup: starting background recall warmup (port=" + port + ")"));
  EXPECT_TRUE(logged(log, "INFO|brain sidecar warmup: background recall warmup succeeded in ", " (port=" + port + ")"));
  // Holds for the debug line too: the port may appear in the log, the token may not.
  for (const auto& l : log.lines()) EXPECT_EQ(l.find("tok-1"), std::string::npos) << l;
}

TEST(BrainWarmup, FailuresAreOneWarnLine) {
  {
    EngineStandin engine({.recall_status = 503});
    LogCapture log;
    sc::recall_warmup_thread(static_cast<std::uint16_t>(engine.port()), "t");
    // An answer with a bad status is worded "returned" plus code and reason phrase; a call that
    // got no answer, as with the dead port below, is worded "failed" plus the cause.
    EXPECT_TRUE(logged(log, "WARN|brain sidecar warmup: background recall warmup returned 503 Service Unavailable after ",
                       " (port=" + std::to_string(engine.port()) + ")"));
  }
  {
    EngineStandin engine({.token = "right"});
    LogCapture log;
    sc::recall_warmup_thread(static_cast<std::uint16_t>(engine.port()), "wrong");
    EXPECT_TRUE(logged(log, "WARN|brain sidecar warmup: background recall warmup returned 401 Unauthorized after ",
                       " (port=" + std::to_string(engine.port()) + ")"));
  }
  {
    DeadPort dead;
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    sc::recall_warmup_thread(static_cast<std::uint16_t>(dead.port), "t");
    EXPECT_LT(std::chrono::steady_clock::now() - start, vorn::test::kPatience);
    bool found = false;
    // Here the cause follows the port, so the end of the line is not known in advance and `logged`
    // cannot be used; the port is searched for inside the line instead.
    for (const auto& l : log.lines())
      found |= l.rfind("WARN|brain sidecar warmup: background recall warmup failed after ", 0) == 0 &&
               l.find(" (port=" + std::to_string(dead.port) + "): ") != std::string::npos;
    EXPECT_TRUE(found);
  }
}

TEST(BrainWarmup, NothingIsSentWhileShuttingDown) {
  EngineStandin engine({});
  LogCapture log;
  // The flag is global to the process. It is put back right after the call, before any check,
  // because later tests in this program would otherwise find the app shutting down.
  vorn::APP_SHUTTING_DOWN.store(true);
  sc::recall_warmup_thread(static_cast<std::uint16_t>(engine.port()), "t");
  vorn::APP_SHUTTING_DOWN.store(false);
  EXPECT_EQ(engine.requests().size(), 0u);
  EXPECT_TRUE(log.lines().empty());
}

TEST(BrainWarmup, TheBodyIsNeverRead) {
  // 200 with a body that would take minutes to arrive.
  httplib::Server server;
  // The promised 1 << 30 bytes go out in chunks of 65,536, which makes 16,384 chunks; at 50 ms
  // each that is about 819 s.
  server.Get("/_api/recall", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(
        1ull << 30, "application/octet-stream",
        [](std::size_t, std::size_t, httplib::DataSink& sink) {
          static const std::string chunk(65536, 'x');
          std::this_thread::sleep_for(50ms);
          // The write fails once the client has closed the connection, and returning false ends
          // the response. Without that the server thread would go on sending and the join below
          // would wait for it.
          return sink.write(chunk.data(), chunk.size());
        });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(1ms);
  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  sc::recall_warmup_thread(static_cast<std::uint16_t>(port), "t");
  EXPECT_LT(std::chrono::steady_clock::now() - start, vorn::test::kPatience);  // the body takes 800 s
  // Success is judged from the status alone, as the body cannot have arrived by now.
  EXPECT_TRUE(logged(log, "INFO|brain sidecar warmup: background recall warmup succeeded in ",
                     " (port=" + std::to_string(port) + ")"));
  // Stopping works only on a server that is running, which is one reason for waiting on
  // `is_running` above; it lets the listening thread return so that the join can finish.
  server.stop();
  t.join();
}

TEST(BrainReadiness, ReadyAtTheFirstSuccessAndCountingTheAttempts) {
  EngineStandin engine({.token = "tok"});
  LogCapture log;
  // The process id is the test's own, so it belongs to a process that is certain to be alive
  // throughout the wait.
  EXPECT_TRUE(sc::wait_brain_sidecar_ready(static_cast<std::uint16_t>(engine.port()), "tok", ::getpid(), quick_clock()));
  EXPECT_EQ(engine.count("/_api/search"), 1u);
  EXPECT_EQ(engine.requests()[0].query, "q=ping&top=1");
  // Attempts are counted from 1, so success at the first probe reads attempt=1.
  EXPECT_TRUE(log.has("INFO|VornBrain sidecar ready (port=" + std::to_string(engine.port()) + ", attempt=1)"));
}

TEST(BrainReadiness, TenProbesThenGivesUp) {
  EngineStandin engine({.search_status = 503});
  LogCapture log;
  EXPECT_FALSE(sc::wait_brain_sidecar_ready(static_cast<std::uint16_t>(engine.port()), "tok", ::getpid(), quick_clock()));
  EXPECT_EQ(engine.count("/_api/search"), 10u);
  // The 5 s in this text is fixed wording, not a measurement: with pauses of 5 ms the ten probes
  // take far less.
  EXPECT_TRUE(log.has("WARN|VornBrain sidecar did not become ready within 5 s (port=" + std::to_string(engine.port()) +
                      ") \u2014 continuing"));
  DeadPort dead;
  // A refused connection counts as not ready just like a 503, and also ends in false.
  EXPECT_FALSE(sc::wait_brain_sidecar_ready(static_cast<std::uint16_t>(dead.port), "tok", ::getpid(), quick_clock()));
}

// A listener that takes the probe and never answers is waited for no longer
// than the pauses and one probe's time-out together: here the clock has all
// but run that out after the first pause, so the one probe gets what is left
// and no other follows.
TEST(BrainReadiness, AnEngineThatNeverAnswersIsWaitedForOneProbeTimeOutBeyondThePauses) {
  SilentServer server;
  ASSERT_NE(server.port(), 0);
  // Atomic because the wait runs on another thread, which both reads and changes it through the
  // clock.
  std::atomic<std::int64_t> skipped{0};
  const vorn::Clock clock{[&] { return vorn::Clock::real().now_ms() + skipped.load(); },
                          [&](std::chrono::milliseconds) {
                            // The first pause moves the clock 34,700 ms ahead, leaving about 300
                            // ms of the 35,000 ms bound for the probe. Later pauses find a value
                            // other than 0 and do not jump again.
                            if (skipped.load() == 0) skipped = 35000 - 300;
                            std::this_thread::sleep_for(5ms);
                          }};
  auto wait = std::async(std::launch::async, [&] {
    return sc::wait_brain_sidecar_ready(static_cast<std::uint16_t>(server.port()), "tok", ::getpid(), clock);
  });
  // A safety net only: the wait ends a moment after its first probe.
  const bool ended = wait.wait_for(2min) == std::future_status::ready;
  // Done only on an overrun: closing the connections makes a stuck probe fail, so that `get` below
  // can return. Doing it in the good case too would clear the count checked at the end.
  if (!ended) server.close_all();
  EXPECT_TRUE(ended) << "the readiness wait outlived its bound";
  EXPECT_FALSE(wait.get());
  // A second probe would have opened a second connection.
  EXPECT_EQ(server.accepted(), 1u);
}

TEST(BrainLoopbackHttp, AnEngineThatAcceptsAndNeverAnswersEndsTheCallAtItsTimeOut) {
  SilentServer server;
  ASSERT_NE(server.port(), 0);
  sc::LoopbackRequest request;
  request.port = static_cast<std::uint16_t>(server.port());
  request.target = "/_api/graph";
  request.headers = {sc::bearer_header("t")};
  // The server does accept the connection, so this limit has to cover the wait for a reply and not
  // just the connecting.
  request.timeout = 300ms;
  // The lambda refers to `request`, which is declared earlier and therefore outlives the call: a
  // future from `std::async` waits for its task when it is destroyed.
  auto call = std::async(std::launch::async, [&] { return sc::loopback_http(request); });
  // A safety net only: the call ends on its own time-out, long before this.
  const bool ended = call.wait_for(2min) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the call did not end at its time-out";
  EXPECT_EQ(server.accepted(), 1u);
  server.close_all();  // ends a call that is still waiting
  auto reply = call.get();
  ASSERT_FALSE(reply);
  // `port()` still gives the number after `close_all`, which resets only the descriptor.
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/_api/graph";
  EXPECT_EQ(reply.error().rfind("error sending request for url (" + url + "): ", 0), 0u) << reply.error();
  // A refused connection produces the same prefix; only these words show that the time limit ended
  // the call.
  EXPECT_NE(reply.error().find("timed out"), std::string::npos) << reply.error();
}
