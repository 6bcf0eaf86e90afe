// vorn-test-env: runs one test program in a private environment, so that no
// test reads anything of the user's home folder (rc files, git configuration,
// keyring, caches) and tests running side by side share no per-user folder.
//
//   vorn-test-env PROGRAM [ARGUMENT...]
//
// It makes a fresh folder (mkdtemp under $TMPDIR, else /tmp) and runs
// PROGRAM with:
//   HOME              <folder>/home, holding an empty .bashrc: an
//                     interactive bash started by a test (a terminal
//                     session) reads that known, empty rc file
//   XDG_CONFIG_HOME   <folder>/config
//   XDG_DATA_HOME     <folder>/data
//   XDG_CACHE_HOME    <folder>/cache
//   XDG_STATE_HOME    <folder>/state
//   XDG_RUNTIME_DIR   <folder>/run (mode 0700)
//   GIT_CONFIG_GLOBAL <folder>/gitconfig, an empty file
//   GIT_CONFIG_NOSYSTEM=1
// and without DBUS_SESSION_BUS_ADDRESS (a test that needs a session bus
// starts one of its own, tests/support/keyring_session.hpp), LOCALAPPDATA and
// APPDATA (the program's data folders then follow the XDG ones), nor the
// entries of PATH that lie in the user's home folder, as $HOME names it or
// as the password database does (tool shims and toolchains installed there
// read their state from that home; tests use the system's programs). XAUTHORITY, when unset, names the user's
// .Xauthority, so that a run on the user's own display can still reach it.
//
// The folder is removed once PROGRAM has ended. The exit status is
// PROGRAM's; when PROGRAM was killed by a signal, this program ends by the
// same signal, so ctest reports the crash as such. SIGTERM, SIGINT, SIGHUP and
// SIGQUIT sent to this program are passed on to PROGRAM.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

volatile sig_atomic_t g_child = 0;

void pass_on(int sig) {
  if (g_child > 0) ::kill(g_child, sig);
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "vorn-test-env: %s\n", what.c_str());
  std::exit(125);
}

void make_dir(const fs::path& p, mode_t mode) {
  if (::mkdir(p.c_str(), mode) != 0) fail("cannot create " + p.string() + ": " + std::strerror(errno));
}

void make_empty_file(const fs::path& p) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot create " + p.string() + ": " + std::strerror(errno));
  ::close(fd);
}

// True when `entry` is `home` or lies under it, compared on the resolved
// paths where they exist.
bool inside(const fs::path& entry, const fs::path& home) {
  std::error_code ec;
  fs::path e = fs::weakly_canonical(entry, ec);
  if (ec) e = entry.lexically_normal();
  fs::path h = fs::weakly_canonical(home, ec);
  if (ec) h = home.lexically_normal();
  if (h.empty() || h == "/") return false;
  auto mismatch = std::mismatch(h.begin(), h.end(), e.begin(), e.end());
  return mismatch.first == h.end();
}

// PATH without its entries in any of `homes` (and without empty entries,
// which mean the current folder).
std::string path_without_homes(const std::string& path, const std::vector<fs::path>& homes) {
  std::string out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string entry = path.substr(start, end - start);
    if (entry.empty()) {
      start = end + 1;
      continue;
    }
    bool in_home = false;
    for (const auto& home : homes) in_home = in_home || (entry.front() == '/' && inside(entry, home));
    if (!in_home) {
      if (!out.empty()) out.push_back(':');
      out += entry;
    }
    start = end + 1;
  }
  return out;
}

// Removes the folder, making read-only folders in it writable first (a test
// may leave one behind).
void remove_tree(const fs::path& root) {
  std::error_code ec;
  fs::remove_all(root, ec);
  if (!ec) return;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    if (it->is_directory(ignored) && !it->is_symlink(ignored))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(root, ec);
  if (ec) std::fprintf(stderr, "vorn-test-env: cannot remove %s: %s\n", root.c_str(), ec.message().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vorn-test-env PROGRAM [ARGUMENT...]\n");
    return 125;
  }

  const char* tmp = ::getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/vorn-test-env-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) fail("cannot create a folder from " + tmpl + ": " + std::strerror(errno));
  const fs::path root = tmpl;

  const fs::path home = root / "home";
  make_dir(home, 0700);
  make_empty_file(home / ".bashrc");
  for (const char* d : {"config", "data", "cache", "state", "run"}) make_dir(root / d, 0700);
  make_empty_file(root / "gitconfig");

  const char* user_home = ::getenv("HOME");
  const fs::path old_home = user_home != nullptr && user_home[0] == '/' ? fs::path(user_home) : fs::path();
  if (::getenv("XAUTHORITY") == nullptr && !old_home.empty()) {
    std::error_code ec;
    if (fs::exists(old_home / ".Xauthority", ec)) ::setenv("XAUTHORITY", (old_home / ".Xauthority").c_str(), 1);
  }
  std::vector<fs::path> user_homes;
  if (!old_home.empty()) user_homes.push_back(old_home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/')
    user_homes.emplace_back(pw->pw_dir);
  if (const char* path = ::getenv("PATH"); path != nullptr)
    ::setenv("PATH", path_without_homes(path, user_homes).c_str(), 1);

  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  ::setenv("GIT_CONFIG_GLOBAL", (root / "gitconfig").c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("LOCALAPPDATA");
  ::unsetenv("APPDATA");

  // The signals are caught before the child exists, so none is lost between
  // fork and the handler; the child starts with the default dispositions.
  struct sigaction sa {};
  sa.sa_handler = pass_on;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  const int passed[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
  for (int sig : passed) ::sigaction(sig, &sa, nullptr);

  pid_t child = ::fork();
  if (child < 0) {
    remove_tree(root);
    fail(std::string("fork: ") + std::strerror(errno));
  }
  if (child == 0) {
    for (int sig : passed) ::signal(sig, SIG_DFL);
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "vorn-test-env: cannot run %s: %s\n", argv[1], std::strerror(errno));
    ::_exit(127);
  }
  g_child = child;

  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      status = 125 << 8;
      break;
    }
  }
  g_child = 0;
  remove_tree(root);

  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    // The child dumped its core already, if it did; this one dumps none.
    struct rlimit no_core {0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    return 128 + sig;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 125;
}
