#pragma once
// The application's updater: its settings (the release description's
// endpoints and the public key that signs releases, build settings of the
// manifest; VORN_UPDATER_ENDPOINT may replace the endpoints), the check
// against the release description and the download of a release's installer,
// which is handed back only once its minisign signature holds.
//
// The release description is JSON:
//   {"version": "0.2.0", "notes": "...", "pub_date": "2026-06-01T09:05:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "..."}}}
// ("notes" and "pub_date" optional; without "platforms", "url" and
// "signature" stand at the top level). "signature" is the Base64 of the
// minisign signature file of the installer. A status 204 means no release.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.hpp"
#include "base/result.hpp"
#include "ipc/app_handle.hpp"
#include "ipc/service.hpp"

namespace vorn::updater_service {

inline constexpr std::string_view PLATFORM_KEY = "linux-x86_64";
inline constexpr const char* ENDPOINT_ENV = "VORN_UPDATER_ENDPOINT";
inline constexpr std::string_view INSECURE_ENDPOINT_TEXT =
    "The configured updater endpoint must use a secure protocol like `https`.";

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of the minisign public key file
  // The certificate authorities to trust in place of the system's; set by
  // tests only (see HttpsGet::ca_file).
  std::optional<std::filesystem::path> ca_file;
  // See HttpsGet::stall_limit.
  std::chrono::seconds stall_limit{30};
  // The largest release description and installer taken: a longer one ends
  // its transfer (and nothing of it is kept).
  std::uint64_t max_description_bytes = 1024 * 1024;
  std::uint64_t max_installer_bytes = 512ull * 1024 * 1024;
};

// The updater's settings as the set-up hook registered them.
struct UpdaterPluginState {
  UpdaterSettings settings;
};

// The manifest's settings; fails when an endpoint is no https URL.
Result<UpdaterSettings> settings_from_manifest();
// Checks the settings and registers them with the application (once).
Result<void> register_updater_plugin(const AppHandle& app);

// "{} is not a valid URL: {}" or "The configured updater endpoint must use
// a secure protocol like `https`."
Result<void> check_endpoint(std::string_view url, std::string_view name);

struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // already in the interface's form
  std::string url;
  std::string signature;
};

struct UpdaterError {
  enum class Kind { NoPlatformEntry, Other };
  Kind kind = Kind::Other;
  std::string text;
};

// True when the error says the release description has no entry for this
// platform.
bool is_no_release_for_platform_error(const UpdaterError& e);

// A verified installer in its download file, with its SHA-256 (lower-case
// hexadecimal).
struct DownloadedInstaller {
  std::filesystem::path file;
  std::string sha256;
};

// Called for every received piece: its length and the announced total.
using ProgressFn = std::function<void(std::uint64_t piece, std::optional<std::uint64_t> total)>;

class Updater {
 public:
  Updater(UpdaterSettings settings, std::string current_version)
      : settings_(std::move(settings)), current_version_(std::move(current_version)) {}

  const UpdaterSettings& settings() const { return settings_; }

  // The release when one newer than the running version exists for this
  // platform; none when there is nothing newer.
  std::expected<std::optional<Release>, UpdaterError> check() const;

  // Streams the installer into a new private file in `folder` (not
  // executable, named ".download-<random>.part"), hashing it as it comes,
  // and answers the file only once the signature holds; on every failure
  // the file is removed.
  Result<DownloadedInstaller> download(const Release& release, const std::filesystem::path& folder,
                                       const ProgressFn& progress) const;

 private:
  UpdaterSettings settings_;
  std::string current_version_;
};

// The updater of the application: its registered settings (the manifest's
// when none were registered), the endpoint replaced from `env`.
Result<Updater> build_updater(const AppHandle& app, const EnvReader& env = real_env);

// The release description read from its JSON text; `current` decides whether
// it is newer. Exposed for tests.
std::expected<std::optional<Release>, UpdaterError> read_release(std::string_view json_text,
                                                                 std::string_view current_version);

// The set-up's first step: `register_updater_plugin`; its error ends the set-up.
Service updater_plugin_service();

}  // namespace vorn::updater_service
