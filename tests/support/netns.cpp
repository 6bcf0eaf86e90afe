/*
 * Moves the test program into its own network and mount namespace and prepares names and addresses
 * there. The first pass through enter_test_network_namespace sets an environment variable and
 * replaces the process with unshare, which starts the same executable again; the second pass sees
 * the variable, does the setup and returns to main. Any step that fails ends the process, so no
 * test runs in a half-prepared namespace.
 */
#include "support/netns.hpp"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/process/process.hpp"
#include "support/temp_files.hpp"

namespace vorn::test {

namespace {

constexpr const char* INSIDE_ENV = "VORN_NETNS_INSIDE";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "test network namespace: %s\n", what.c_str());
  std::fflush(stderr);
  // _Exit skips exit handlers and static destructors and need not flush streams, hence the fflush
  // before it.
  std::_Exit(1);
}

void run(std::vector<std::string> argv) {
  vorn::platform::SpawnOptions o;
  o.argv = argv;
  auto out = vorn::platform::run_and_collect(o);
  if (!out) fail(argv[0] + ": " + out.error());
  if (!out->status.success()) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    fail(line + "failed: " + out->stderr_bytes);
  }
}

// Lays `text` over the file `target` for this mount namespace only.
void bind_over(const char* target, const std::string& text) {
  // mkstemp replaces the X characters in place, so afterwards this string holds the real file
  // name.
  std::string tmpl = "/tmp/vorn-netns-XXXXXX";
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) fail(std::string("mkstemp: ") + std::strerror(errno));
  ::close(fd);
  write_file_text(tmpl, text);
  ::chmod(tmpl.c_str(), 0644);
  if (::mount(tmpl.c_str(), target, nullptr, MS_BIND, nullptr) != 0) {
    // unlink may change errno, so the mount's error is saved first.
    const int e = errno;
    ::unlink(tmpl.c_str());
    fail(std::string("bind mount over ") + target + ": " + std::strerror(e));
  }
  ::unlink(tmpl.c_str());  // the mount keeps the file
}

void set_up_inside() {
  run({"ip", "link", "set", "lo", "up"});
  run({"ip", "addr", "add", std::string(NETNS_PUBLIC_V4) + "/32", "dev", "lo"});
  // nodad skips duplicate address detection, so the address is usable at once instead of staying
  // tentative for a while.
  run({"ip", "-6", "addr", "add", std::string(NETNS_PUBLIC_V6) + "/128", "dev", "lo", "nodad"});
  // mixed.test stands on two lines, so a lookup of it can yield both the public and the private
  // address.
  bind_over("/etc/hosts", std::string("127.0.0.1 localhost\n"
                                      "::1 localhost ip6-localhost\n") +
                              NETNS_PUBLIC_V4 + " pub.test\n" + NETNS_PUBLIC_V6 + " pub6.test\n" + NETNS_PUBLIC_V4 +
                              " other.test\n" + NETNS_PUBLIC_V4 + " mixed.test\n" + NETNS_PRIVATE_V4 +
                              " mixed.test\n");
  bind_over("/etc/nsswitch.conf", "hosts: files\n");
}

}  // namespace

bool inside_test_network_namespace() {
  const char* v = std::getenv(INSIDE_ENV);
  return v != nullptr && std::string(v) == "1";
}

void enter_test_network_namespace(int argc, char** argv) {
  if (inside_test_network_namespace()) {
    set_up_inside();
    return;
  }
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]).starts_with("--gtest_list_tests")) return;
  }
  char exe[4096];
  const ssize_t len = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (len <= 0) fail(std::string("readlink /proc/self/exe: ") + std::strerror(errno));
  exe[len] = '\0';
  std::vector<std::string> args = {"unshare"};
  // Creating these namespaces needs privileges; mapping the user to root in a new user namespace
  // supplies them to an ordinary user.
  if (::geteuid() != 0) args.push_back("--map-root-user");
  args.insert(args.end(), {"--mount", "--net", exe});
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // The pointers refer to the strings inside args, so they are taken only once args is complete: a
  // later push_back could move the strings. execvp needs the closing null pointer.
  std::vector<char*> raw;
  for (auto& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  ::setenv(INSIDE_ENV, "1", 1);  // still single-threaded: main has not started anything
  ::execvp("unshare", raw.data());
  fail(std::string("cannot run unshare: ") + std::strerror(errno));
}

}  // namespace vorn::test
