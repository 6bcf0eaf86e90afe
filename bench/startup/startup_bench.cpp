// Cold start: vorn-studio beside two floors, a bare WebKitGTK window
// (bench_startup_bare) that loads the same web interface bundle through the
// same scheme, and the same window loading a tiny page; started in turn, each
// from a fresh home folder (a first start: no journal, no desktop entry, empty
// web caches). A run is timed from the spawn to its page load: for
// vorn-studio the line "view `main` finished loading its page" in its log
// file, for a bare window the line "page loaded" on its output. At the end
// the median of each and its ratios to both floors' medians are printed.
//
//   ./bench/startup/bench_startup                 # 15 runs of each
//   VORN_STARTUP_RUNS=5 ./bench/startup/bench_startup
//   VORN_STARTUP_STUDIO=/elsewhere/vorn-studio ./bench/startup/bench_startup
//   VORN_STARTUP_BASELINE=/old/build/vorn-studio ./bench/startup/bench_startup  # before and after
//   VORN_STARTUP_BUNDLE=/elsewhere/ui-dist ./bench/startup/bench_startup  # default: the build's ui-dist
//
// With DISPLAY unset it starts an Xvfb of its own for the runs.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "platform/process/process.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vorn::platform::Child;
using vorn::platform::SpawnOptions;

namespace {

constexpr auto RUN_TIMEOUT = std::chrono::seconds(60);
const std::string LOADED_LINE = "view `main` finished loading its page";

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "bench_startup: %s\n", text.c_str());
  std::exit(1);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The environment of one run inside `home`, as the window tests give it.
vorn::platform::SpawnOptions options_in(const fs::path& home, const std::string& display) {
  SpawnOptions o;
  o.env = {{"HOME", home.string()},
           {"LOCALAPPDATA", (home / "l").string()},
           {"APPDATA", (home / "r").string()},
           {"XDG_DATA_HOME", (home / "d").string()},
           {"XDG_CONFIG_HOME", (home / "c").string()},
           {"XDG_CACHE_HOME", (home / "k").string()},
           {"DISPLAY", display},
           {"VORN_HEADLESS", std::nullopt},
           {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
           {"NO_AT_BRIDGE", "1"}};
  o.stdout_mode = vorn::platform::OutputMode::Pipe;
  o.stderr_mode = vorn::platform::OutputMode::Null;
  return o;
}

void end_run(Child& child) {
  child.signal(SIGTERM);
  if (!child.wait_for(std::chrono::seconds(15))) std::fprintf(stderr, "bench_startup: a run did not end at SIGTERM\n");
  child.kill_tree_and_reap();  // web processes left behind, if any
}

// One start of vorn-studio: seconds until its log says the page loaded.
double time_studio(const fs::path& program, const fs::path& home, const std::string& display) {
  SpawnOptions o = options_in(home, display);
  o.argv = {program.string()};
  o.stdout_mode = vorn::platform::OutputMode::Null;
  const fs::path log = home / "l" / "com.vorn.app" / "logs" / "vorn-studio.log";
  auto t0 = Clock::now();
  auto child = Child::spawn(o);
  if (!child) fail("cannot start vorn-studio: " + child.error());
  std::optional<double> seconds;
  while (Clock::now() - t0 < RUN_TIMEOUT) {
    if (read_file(log).find(LOADED_LINE) != std::string::npos) {
      seconds = std::chrono::duration<double>(Clock::now() - t0).count();
      break;
    }
    if (child->try_wait()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  end_run(*child);
  if (!seconds) fail("vorn-studio never logged its page load:\n" + read_file(log));
  return *seconds;
}

// One start of a bare window (loading `bundle` when given, else the tiny
// page): seconds until it says the page loaded.
double time_bare(const fs::path& program, const std::optional<fs::path>& bundle, const fs::path& home,
                 const std::string& display) {
  SpawnOptions o = options_in(home, display);
  o.argv = {program.string()};
  if (bundle) o.argv.push_back(bundle->string());
  auto t0 = Clock::now();
  auto child = Child::spawn(o);
  if (!child) fail("cannot start the bare window: " + child.error());
  auto out = child->take_stdout();
  std::string seen;
  std::optional<double> seconds;
  while (!seconds && Clock::now() - t0 < RUN_TIMEOUT) {
    pollfd p{out.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
    if (seen.find("page loaded\n") != std::string::npos)
      seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  end_run(*child);
  if (!seconds) fail("the bare window never loaded its page");
  return *seconds;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// An Xvfb of our own on the first free display from :90 on.
struct OwnDisplay {
  Child server;
  std::string name;
};

OwnDisplay start_xvfb() {
  for (int n = 90; n < 140; ++n) {
    if (fs::exists(fmt::format("/tmp/.X{}-lock", n))) continue;
    OwnDisplay d;
    d.name = fmt::format(":{}", n);
    SpawnOptions o;
    o.argv = {"Xvfb", d.name, "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"};
    o.stdout_mode = vorn::platform::OutputMode::Null;
    o.stderr_mode = vorn::platform::OutputMode::Null;
    auto server = Child::spawn(o);
    if (!server) fail("cannot start Xvfb: " + server.error());
    auto t0 = Clock::now();
    while (Clock::now() - t0 < std::chrono::seconds(10)) {
      if (fs::exists(fmt::format("/tmp/.X11-unix/X{}", n))) {
        d.server = std::move(*server);
        return d;
      }
      if (server->try_wait()) break;  // the display was taken after all
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    server->kill_tree_and_reap();
  }
  fail("no free display for Xvfb");
}

}  // namespace

int main() {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path bare = self.parent_path() / "bench_startup_bare";
  fs::path studio = self.parent_path().parent_path().parent_path() / "vorn-studio";
  if (const char* other = std::getenv("VORN_STARTUP_STUDIO"); other && *other) studio = other;
  if (!fs::exists(studio)) fail("vorn-studio not found at " + studio.string());
  fs::path bundle = self.parent_path().parent_path().parent_path() / "ui-dist";
  if (const char* other = std::getenv("VORN_STARTUP_BUNDLE"); other && *other) bundle = other;
  if (!fs::exists(bundle / "index.html")) fail("the web interface bundle is not at " + bundle.string());

  int runs = 15;
  if (const char* env = std::getenv("VORN_STARTUP_RUNS"); env && std::atoi(env) > 0) runs = std::atoi(env);

  std::optional<OwnDisplay> own;
  std::string display;
  if (const char* d = std::getenv("DISPLAY"); d && *d) {
    display = d;
  } else {
    own = start_xvfb();
    display = own->name;
  }

  fs::path base = fs::temp_directory_path() / fmt::format("vorn-startup-bench-{}", ::getpid());
  fs::create_directories(base);
  int serial = 0;
  auto fresh_home = [&] {
    fs::path home = base / std::to_string(serial++);
    fs::create_directories(home);
    return home;
  };

  // What is timed: vorn-studio, the bare window and, when asked for, an
  // earlier build of vorn-studio to compare with.
  struct Subject {
    std::string name;
    fs::path program;
    bool studio;
    std::optional<fs::path> bundle;  // what a bare window loads
    std::vector<double> seconds;
  };
  std::vector<Subject> subjects = {{"vorn-studio", studio, true, std::nullopt, {}},
                                   {"bare window, same bundle", bare, false, bundle, {}},
                                   {"bare window, tiny page", bare, false, std::nullopt, {}}};
  constexpr std::size_t BUNDLE_FLOOR = 1;
  constexpr std::size_t TINY_FLOOR = 2;
  if (const char* baseline = std::getenv("VORN_STARTUP_BASELINE"); baseline && *baseline)
    subjects.push_back({"baseline vorn-studio", baseline, true, std::nullopt, {}});
  auto time_one = [&](const Subject& s) {
    return s.studio ? time_studio(s.program, fresh_home(), display)
                    : time_bare(s.program, s.bundle, fresh_home(), display);
  };

  // One start of each first, not counted: the programs' files come into the
  // page cache.
  for (const auto& s : subjects) time_one(s);

  for (int i = 0; i < runs; ++i) {
    // Each round starts with another one.
    std::string line = fmt::format("run {}:", i + 1);
    for (std::size_t k = 0; k < subjects.size(); ++k) {
      Subject& s = subjects[(i + k) % subjects.size()];
      s.seconds.push_back(time_one(s));
      line += fmt::format(" {} {:.0f} ms;", s.name, s.seconds.back() * 1000);
    }
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  std::error_code ec;
  fs::remove_all(base, ec);
  if (own) own->server.kill_tree_and_reap();

  const double bundle_floor = median(subjects[BUNDLE_FLOOR].seconds);
  const double tiny_floor = median(subjects[TINY_FLOOR].seconds);
  std::printf("%-28s %10s %14s %14s\n", "median time to page loaded", "ms", "ratio bundle", "ratio tiny");
  for (const auto& s : subjects)
    std::printf("%-28s %10.1f %14.2f %14.2f\n", s.name.c_str(), median(s.seconds) * 1000,
                median(s.seconds) / bundle_floor, median(s.seconds) / tiny_floor);
  std::printf("(ratio = median / the bare window's median, with the same bundle and with the tiny page)\n");
  return 0;
}
