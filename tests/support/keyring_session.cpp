/*
 * Runs a private D-Bus session bus and a gnome-keyring-daemon in a temporary folder, so tests
 * reach a real secret service apart from the user's own. The constructor starts the bus first,
 * since the keyring needs its address, and waits until each is ready. Children get their
 * environment from env(), whose marker later lets leftover_processes find them in /proc. stop()
 * ends both daemons and removes the folder, and KeyringSuite shares one session among the tests of
 * a suite.
 */
#include "support/keyring_session.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include "support/patience.hpp"

extern char** environ;

namespace vorn::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Owns both ends of a pipe. Close-on-exec keeps stray copies out of children, as a leftover write
// end would hold back the end of file. Setting an end to -1 once closed makes a second close
// harmless.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    r = fds[0];
    w = fds[1];
  }
  void close_r() {
    if (r >= 0) ::close(r);
    r = -1;
  }
  void close_w() {
    if (w >= 0) ::close(w);
    w = -1;
  }
  ~Pipe() {
    close_r();
    close_w();
  }
};

// The pointers borrow from the strings in v, so v must outlive the result and stay unchanged. The
// null at the end is what the exec calls stop at.
std::vector<char*> c_strings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Starts a program in its own process group; `in_fd`/`out_fd`/`err_fd` of -1
// mean /dev/null.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in_fd, int out_fd,
            int err_fd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  auto wire = [&](int fd, int target, int flags) {
    if (fd >= 0) {
      posix_spawn_file_actions_adddup2(&fa, fd, target);
    } else {
      posix_spawn_file_actions_addopen(&fa, target, "/dev/null", flags, 0);
    }
  };
  wire(in_fd, 0, O_RDONLY);
  wire(out_fd, 1, O_WRONLY);
  wire(err_fd, 2, O_WRONLY);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // An own process group lets a later kill of -pid reach the program's descendants too. Signal
  // settings are reset because a blocked mask and ignored signals, such as the SIGPIPE ignored in
  // this file, would otherwise pass to the child.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  auto args = c_strings(argv);
  auto envp = c_strings(env);
  // posix_spawnp looks PATH up in the caller's environment.
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself, so the message uses rc and not errno.
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

// Waits for `pid` until `deadline`; true when it was reaped.
bool reap_until(pid_t pid, Clock::time_point deadline, int* status = nullptr) {
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      if (status) *status = st;
      return true;
    }
    if (r < 0 && errno != EINTR) return true;  // not our child any more
    // The deadline is checked after waitpid, so a process that has already ended is reaped even
    // when the deadline has passed.
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void end_process(pid_t pid) {
  // A pid of 0 or -1 would make kill signal this program's own group or nearly everything it may
  // reach. The SIGCONT that follows wakes a process stopped by freeze_keyring, which could not act
  // on SIGTERM while stopped.
  if (pid <= 0) return;
  ::kill(pid, SIGCONT);
  ::kill(pid, SIGTERM);
  // The process has 3 seconds to end by itself before SIGKILL goes to it and its group.
  if (!reap_until(pid, Clock::now() + std::chrono::seconds(3))) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    reap_until(pid, Clock::now() + std::chrono::seconds(5));
  }
  ::kill(-pid, SIGKILL);  // anything left in its process group
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// Feeds input to the program and collects both outputs until they close or the timeout passes. The
// exit code is read only after that, so output written just before the exit is still caught.
ProgramRun run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       std::string_view input, std::chrono::milliseconds timeout) {
  Pipe in, out, err;
  pid_t pid = spawn(argv, env, in.r, out.w, err.w);
  // The parent must drop its copies of the child's ends; with a write end still open here, reading
  // the output would never reach the end of file.
  in.close_r();
  out.close_w();
  err.close_w();
  ::signal(SIGPIPE, SIG_IGN);
  std::size_t written = 0;
  // Without input the child sees the end of its standard input at once.
  if (input.empty()) in.close_w();
  ProgramRun run;
  auto deadline = Clock::now() + timeout;
  bool killed = false;
  // The loop ends when both outputs are closed, not when the program exits, so a descendant that
  // holds an output open keeps it going up to the timeout.
  while (out.r >= 0 || err.r >= 0) {
    // Built anew in each round because ends drop out as they are closed.
    std::vector<pollfd> fds;
    if (out.r >= 0) fds.push_back({out.r, POLLIN, 0});
    if (err.r >= 0) fds.push_back({err.r, POLLIN, 0});
    if (in.w >= 0) fds.push_back({in.w, POLLOUT, 0});
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left, 100)));
    for (auto& p : fds) {
      if (!p.revents) continue;
      if (p.fd == in.w) {
        ssize_t n = ::write(in.w, input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        // Closing after the last byte tells the child that its input is complete. A write error,
        // such as the child having closed its input, also ends the feeding but not the reading.
        if (n < 0 || written == input.size()) in.close_w();
        continue;
      }
      char buf[4096];
      ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n <= 0) {
        if (p.fd == out.r) out.close_r();
        else err.close_r();
      } else {
        (p.fd == out.r ? run.out : run.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  int status = 0;
  reap_until(pid, Clock::now() + std::chrono::seconds(5), &status);
  // Gives -1 for a program that was killed at the timeout or ended by a signal; a normal exit with
  // status 3 gives 3.
  run.exit_code = (!killed && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  return run;
}

KeyringSession::KeyringSession() : KeyringSession(Options{}) {}

KeyringSession::KeyringSession(Options options) : options_(std::move(options)) {
  char tmpl[] = "/tmp/vorn-keyring-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  root_text_ = root_.string();
  // The "run" folder becomes XDG_RUNTIME_DIR, which must be open to its owner only, hence the mode
  // 0700 set below.
  for (const char* sub : {"home", "home/.local/share", "home/.config", "home/.cache", "run", "bus"}) {
    fs::create_directories(root_ / sub);
  }
  ::chmod((root_ / "run").c_str(), 0700);
  // C++ does not run the destructor when a constructor throws, so the daemons already started and
  // the folder are cleaned up here.
  try {
    start_bus();
    if (options_.start_keyring) start_keyring();
  } catch (...) {
    stop();
    throw;
  }
}

KeyringSession::~KeyringSession() { stop(); }

std::vector<std::string> KeyringSession::env() const {
  const char* path = std::getenv("PATH");
  std::vector<std::string> e = {
      "HOME=" + (root_ / "home").string(),
      "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
      "XDG_DATA_HOME=" + (root_ / "home/.local/share").string(),
      "XDG_CONFIG_HOME=" + (root_ / "home/.config").string(),
      "XDG_CACHE_HOME=" + (root_ / "home/.cache").string(),
      "PATH=" + std::string(path ? path : "/usr/bin:/bin"),
      "LANG=C.UTF-8",
      "VORN_KEYRING_SESSION=" + root_text_,  // lets leftover_processes() find every child
  };
  // Left out while the bus is not up yet, as when start_bus itself asks for the environment.
  if (!bus_address_.empty()) e.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address_);
  return e;
}

// Changes the environment of the test program itself, for D-Bus clients running inside it. It has
// to come before their first use of the session bus, because GLib keeps that connection and does
// not look the address up again.
void KeyringSession::export_bus_address() const {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_address_.c_str(), 1);
}

// With "unix:dir" the daemon picks the socket name itself, so the address is known only once the
// daemon prints it.
void KeyringSession::start_bus() {
  fs::path conf = root_ / "bus.conf";
  std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                         "<busconfig>\n"
                         "  <type>session</type>\n"
                         "  <listen>unix:dir="
                      << (root_ / "bus").string()
                      << "</listen>\n"
                         "  <auth>EXTERNAL</auth>\n"
                         "  <policy context=\"default\">\n"
                         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                         "    <allow eavesdrop=\"true\"/>\n"
                         "    <allow own=\"*\"/>\n"
                         "  </policy>\n"
                         "</busconfig>\n";
  Pipe out;
  int log = ::open((root_ / "bus.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // With --nofork the daemon stays the process that was spawned, so bus_pid_ is the one to end
  // later.
  bus_pid_ = spawn({"dbus-daemon", "--config-file=" + conf.string(), "--nofork", "--print-address=1"}, env(), -1,
                   out.w, log);
  ::close(log);
  // With this copy closed, a daemon that dies early shows up as an end of file below, and the
  // error can quote its log.
  out.close_w();
  std::string line;
  auto deadline = Clock::now() + kPatience;
  while (line.find('\n') == std::string::npos) {
    pollfd p{out.r, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
      throw std::runtime_error("dbus-daemon printed no address: " + read_file(root_ / "bus.log"));
    }
    char buf[512];
    ssize_t n = ::read(out.r, buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("dbus-daemon ended: " + read_file(root_ / "bus.log"));
    line.append(buf, static_cast<std::size_t>(n));
  }
  bus_address_ = line.substr(0, line.find('\n'));
}

// Opens a connection of its own for each question and closes it again. A failed connection or call
// counts as no owner, so start_keyring just asks again.
bool KeyringSession::name_has_owner(const std::string& name) const {
  GError* e = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      bus_address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &e);
  if (!c) {
    g_error_free(e);
    return false;
  }
  GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name.c_str()),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &e);
  gboolean owned = FALSE;
  if (r) {
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
  } else {
    g_error_free(e);
  }
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
  return owned;
}

void KeyringSession::start_keyring() {
  Pipe in;
  int log = ::open((root_ / "keyring.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<std::string> argv = {"gnome-keyring-daemon", "--foreground", "--components=secrets"};
  if (options_.unlock) argv.push_back("--unlock");
  keyring_pid_ = spawn(argv, env(), in.r, log, log);
  ::close(log);
  in.close_r();
  ::signal(SIGPIPE, SIG_IGN);
  // No line break is added, since it would become part of the password. Closing the pipe next
  // marks the password's end, which the daemon waits for.
  if (options_.unlock) (void)!::write(in.w, options_.password.data(), options_.password.size());
  in.close_w();
  auto deadline = Clock::now() + kPatience;
  // Owning this bus name is the sign that the daemon can take requests; the process having started
  // does not show that yet.
  while (!name_has_owner("org.freedesktop.secrets")) {
    if (Clock::now() >= deadline) {
      throw std::runtime_error("gnome-keyring-daemon did not take org.freedesktop.secrets: " +
                               read_file(root_ / "keyring.log"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void KeyringSession::freeze_keyring() {
  // A stopped process keeps its bus name but answers nothing, so callers meet a secret service
  // that hangs.
  if (keyring_pid_ > 0) ::kill(keyring_pid_, SIGSTOP);
}

ProgramRun KeyringSession::secret_tool_lookup(std::string_view account) const {
  return run_program({"secret-tool", "lookup", "service", "com.vorn.app", "account", std::string(account)}, env());
}

// The value goes through standard input, where secret-tool reads the secret, and so stays out of
// the argument list.
ProgramRun KeyringSession::secret_tool_store(std::string_view account, std::string_view value) const {
  return run_program({"secret-tool", "store", "--label=vorn test", "service", "com.vorn.app", "account",
                      std::string(account)},
                     env(), value);
}

void KeyringSession::stop() {
  // The flag makes repeated calls harmless: the destructor calls stop() again after a suite's
  // tear-down already has.
  if (stopped_) return;
  stopped_ = true;
  // The keyring ends before the bus it is connected to, and the folder goes last because both
  // daemons use it.
  end_process(keyring_pid_);
  end_process(bus_pid_);
  std::error_code ec;
  fs::remove_all(root_, ec);
}

std::vector<pid_t> KeyringSession::leftover_processes() const {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  pid_t self = ::getpid();
  while (dirent* ent = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(ent->d_name, &end, 10);
    // Keeps only names that are wholly a number: "123" passes, while "self" leaves end on its
    // first letter. This program itself is skipped.
    if (*end != '\0' || pid <= 0 || pid == self) continue;
    fs::path base = fs::path("/proc") / ent->d_name;
    // A process whose files cannot be read gives empty text and so does not match.
    std::string environ_text = read_file(base / "environ");
    std::string cmdline = read_file(base / "cmdline");
    if (environ_text.find(root_text_) != std::string::npos || cmdline.find(root_text_) != std::string::npos) {
      out.push_back(static_cast<pid_t>(pid));
    }
  }
  ::closedir(d);
  return out;
}

KeyringSession* KeyringSuite::session = nullptr;

void KeyringSuite::SetUpTestSuite() {
  // Starting the daemons is slow, so the tests of a suite share this session, and entries stored
  // by one test are visible to the next.
  session = new KeyringSession();
  session->export_bus_address();
}

void KeyringSuite::TearDownTestSuite() {
  session->stop();
  // The search runs after stop(), when nothing should be left, and before the delete, because it
  // needs the session's folder name as its marker.
  auto left = session->leftover_processes();
  EXPECT_TRUE(left.empty()) << left.size() << " processes of the keyring session are still running";
  delete session;
  session = nullptr;
}

}  // namespace vorn::test
