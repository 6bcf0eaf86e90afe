// test-labels: integ
// Pseudo-terminals with real programs on them.
#include "platform/pty/pty.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/process_census.hpp"
#include "support/patience.hpp"

using namespace std::chrono_literals;
using vorn::platform::Child;
using vorn::platform::PtyReader;
using vorn::platform::SpawnOptions;

namespace {

// run_on_pty shows the order a run needs: open the terminal, spawn on the slave, give up our own
// slave, read the master to its end through read_all, then wait for the child.
class Pty : public vorn::test::NoLeftoverProcesses {
 protected:
  // Everything the program prints until its side of the terminal closes.
  static std::string read_all(PtyReader reader) {
    std::string out;
    char buf[4096];
    for (;;) {
      auto n = reader.read(buf);
      // A failed read ends the loop just like a read of zero bytes, so an error shows up as
      // missing text in the caller's comparison.
      if (!n || *n == 0) return out;
      out.append(buf, *n);
    }
  }

  // Runs `script` with sh on a fresh terminal and answers what it printed.
  static std::string run_on_pty(const std::string& script, SpawnOptions options = {},
                                vorn::platform::PtySize size = {24, 80}) {
    auto pty = vorn::platform::open_pty(size);
    EXPECT_TRUE(pty) << pty.error();
    // EXPECT_TRUE does not stop the function, and ASSERT_TRUE cannot be used where a value is
    // returned, so a failure leaves here with an empty string.
    if (!pty) return {};
    options.argv = {"sh", "-c", script};
    auto child = vorn::platform::spawn_on_pty(pty->slave, options);
    EXPECT_TRUE(child) << child.error();
    if (!child) return {};
    // As long as we hold the slave open the terminal has not hung up, and read_all would wait
    // forever after the script ended.
    pty->slave.release();
    auto reader = pty->master.clone_reader();
    std::string out = read_all(std::move(*reader));
    // Waiting comes after reading: a script that prints more than the terminal buffers would block
    // on its write and never exit if nobody read.
    child->wait();
    return out;
  }
};

}  // namespace

TEST_F(Pty, TheProgramOwnsTheTerminalAsItsControllingTerminal) {
  auto pty = vorn::platform::open_pty({30, 100});
  ASSERT_TRUE(pty) << pty.error();
  std::string slave = pty->slave.path();
  SpawnOptions o;
  o.argv = {"sh", "-c", "tty; stty size; echo ctty > /dev/tty; stty -a | grep -o -- '-*iutf8'; [ $$ = $(ps -o sid= -p $$) ] && echo leader"};
  auto child = vorn::platform::spawn_on_pty(pty->slave, o);
  ASSERT_TRUE(child) << child.error();
  pty->slave.release();
  std::string out = read_all(std::move(*pty->master.clone_reader()));
  // Lines end in "\r\n" because the terminal turns each newline into that pair. "ctty" proves
  // /dev/tty opened, "iutf8" without a leading dash means the flag is on, and "leader" means the
  // shell's pid is its session id.
  EXPECT_EQ(out, slave + "\r\n30 100\r\nctty\r\niutf8\r\nleader\r\n");
  EXPECT_TRUE(child->wait().success());
}

TEST_F(Pty, TermIsSetOnlyWhereTheEnvironmentHasNone) {
  SpawnOptions none;
  // The three cases are a variable taken out, one set to nothing, and one with a value; the first
  // two get the default and the last is kept.
  none.env = {{"TERM", std::nullopt}};
  EXPECT_EQ(run_on_pty("echo \"[$TERM]\"", none), "[xterm-256color]\r\n");
  SpawnOptions empty;
  empty.env = {{"TERM", ""}};
  EXPECT_EQ(run_on_pty("echo \"[$TERM]\"", empty), "[xterm-256color]\r\n");
  SpawnOptions dumb;
  dumb.env = {{"TERM", "dumb"}};
  EXPECT_EQ(run_on_pty("echo \"[$TERM]\"", dumb), "[dumb]\r\n");
}

TEST_F(Pty, InputReachesTheProgramAndAResizeSignalsIt) {
  auto pty = vorn::platform::open_pty({24, 80});
  ASSERT_TRUE(pty);
  SpawnOptions o;
  o.argv = {"sh", "-c", "trap 'stty size' WINCH; read line; echo \"got:$line\"; read again"};
  auto child = vorn::platform::spawn_on_pty(pty->slave, o);
  ASSERT_TRUE(child) << child.error();
  pty->slave.release();
  auto writer = pty->master.take_writer();
  ASSERT_TRUE(writer);
  EXPECT_FALSE(pty->master.take_writer());  // once only
  // What the program printed so far, read as it comes.
  std::mutex mutex;
  std::string out;
  std::thread reader([&, r = std::move(*pty->master.clone_reader())]() mutable {
    char buf[4096];
    for (;;) {
      auto n = r.read(buf);
      if (!n || *n == 0) return;
      std::lock_guard<std::mutex> l(mutex);
      out.append(buf, *n);
    }
  });
  // The terminal echoes the input as well, so callers look for text such as "got:" that the echo
  // alone cannot produce.
  auto printed = [&](const std::string& what) {
    return vorn::test::eventually([&] {
      std::lock_guard<std::mutex> l(mutex);
      return out.find(what) != std::string::npos;
    });
  };
  EXPECT_TRUE(writer->write_all("héllo\n"));
  // Its answer comes after the trap was set.
  EXPECT_TRUE(printed("got:h\xC3\xA9llo\r\n"));
  // The size has to appear while the script still waits in its second read; the newline sent
  // afterwards ends that read and with it the script.
  EXPECT_TRUE(pty->master.resize({40, 120}));
  EXPECT_TRUE(printed("40 120\r\n"));
  EXPECT_TRUE(writer->write_all("\n"));
  child->wait();
  reader.join();
  EXPECT_NE(out.find("got:h\xC3\xA9llo\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("40 120\r\n"), std::string::npos) << out;
}

TEST_F(Pty, ClosingTheMasterEndsAWaitingReadAndAWaitingWrite) {
  auto pty = vorn::platform::open_pty({24, 80});
  ASSERT_TRUE(pty);
  // Something still holds the slave side open (here: we do), so neither the
  // output nor the input ever ends by itself.
  vorn::UniqueFd slave(::open(pty->slave.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(slave);
  termios raw{};
  ASSERT_EQ(::tcgetattr(slave.get(), &raw), 0);
  ::cfmakeraw(&raw);  // no echo of the input into the output
  ASSERT_EQ(::tcsetattr(slave.get(), TCSANOW, &raw), 0);
  auto reader = std::async(std::launch::async, [r = *pty->master.clone_reader()]() mutable {
    char buf[16];
    return r.read(buf);
  });
  auto writer = pty->master.take_writer();
  ASSERT_TRUE(writer);
  std::string lines;
  // 32 * 1024 lines of 16 bytes make 512 KiB, more than the terminal takes in while nobody reads
  // the slave, so write_all has to wait.
  for (int i = 0; i < 32 * 1024; ++i) lines += "0123456789abcde\n";
  auto write = std::async(std::launch::async, [w = std::move(*writer), &lines]() mutable { return w.write_all(lines); });
  EXPECT_EQ(reader.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(write.wait_for(300ms), std::future_status::timeout);

  pty->master.close();
  ASSERT_EQ(reader.wait_for(vorn::test::kPatience), std::future_status::ready);
  auto r = reader.get();
  ASSERT_TRUE(r) << r.error();
  // Closing ends the two sides differently: the read succeeds with zero bytes, the write fails
  // with an I/O error.
  EXPECT_EQ(*r, 0u);
  ASSERT_EQ(write.wait_for(vorn::test::kPatience), std::future_status::ready);
  auto w = write.get();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "Input/output error (os error 5)");
  pty->master.close();  // again: nothing happens
  EXPECT_FALSE(pty->master.resize({1, 1}));
}

TEST_F(Pty, TheProgramsEndEndsTheOutputOnceItIsRead) {
  // Output larger than the terminal's buffers still arrives whole before the end.
  std::string out = run_on_pty("head -c 300000 /dev/zero | tr '\\0' 'x'; echo; echo end");
  // 300000 letters, 2 bytes for the "\r\n" of the bare echo, and 5 for "end\r\n".
  EXPECT_EQ(out.size(), 300000u + 2 + 5);
  EXPECT_EQ(out.substr(out.size() - 7), "\r\nend\r\n");
}
