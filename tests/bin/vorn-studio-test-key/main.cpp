// vorn-studio-test-key: vorn-studio's own start-up, whose updater trusts the
// minisign public key named by VORN_TEST_UPDATER_PUBKEY (Base64 of the .pub
// file, the form of the build setting) in place of the build's key. Built
// with the tests so that a window test can see an update it signed with a key
// made for the run get verified, staged and handed over to; never installed,
// never part of the product. vorn-studio itself reads no such variable.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ipc/app_handle.hpp"
#include "lib/startup.hpp"
#include "updater_service/updater.hpp"

namespace {

constexpr const char* PUBKEY_ENV = "VORN_TEST_UPDATER_PUBKEY";

}  // namespace

int main(int argc, char** argv) {
  const char* key = std::getenv(PUBKEY_ENV);
  if (!key || !*key) {
    std::fprintf(stderr, "vorn-studio-test-key: %s is not set\n", PUBKEY_ENV);
    return 2;
  }
  auto settings = vorn::updater_service::settings_from_manifest();
  if (!settings) {
    std::fprintf(stderr, "vorn-studio-test-key: %s\n", settings.error().c_str());
    return 2;
  }
  settings->pubkey = key;

  vorn::startup::StartupServices services = vorn::startup::StartupServices::defaults();
  // The set-up hook's updater registration keeps these settings.
  services.manage_states = [settings = *settings](const vorn::AppHandle& app) {
    app.states().manage(std::make_shared<vorn::updater_service::UpdaterPluginState>(
        vorn::updater_service::UpdaterPluginState{settings}));
  };
  std::vector<std::string> args(argv, argv + argc);
  int code = vorn::startup::program_main(args, vorn::startup::Backend::Gtk, services);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(code);
}
