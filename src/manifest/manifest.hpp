#pragma once
// The application manifest: everything fixed when the program is built that
// the shell needs to start it. Built once per process on a thread of its own
// (see manifest_thread_main), moved into the shell, never changed afterwards.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/app_identity.hpp"
#include "manifest/assets/table.hpp"
#include "manifest/permissions.hpp"
#include "manifest/window_config.hpp"
#include "base/result.hpp"

namespace vorn::manifest {

// ---- identity --------------------------------------------------------------

inline constexpr std::string_view kIdentifier = APP_IDENTIFIER;
inline constexpr std::string_view kProductName = APP_PRODUCT_NAME;
inline constexpr std::string_view kVersion = APP_VERSION;
inline constexpr std::string_view kDescription = "Vorn IDE \u2014 AI-native code editor with VornBrain";
inline constexpr std::string_view kSourcePackageName = "vorn-studio";
inline constexpr std::string_view kAuthors = "Mara Lindqvist";

// A semantic version (Semantic Versioning 2.0.0).
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // pre-release identifiers, dot-separated; empty when none
  std::string build;  // build metadata; empty when none
  bool operator==(const SemVer&) const = default;
  std::string to_string() const;
  // Parses "1.2.3", "1.2.3-rc.1+build.5"; a clear error otherwise.
  static Result<SemVer> parse(std::string_view text);
};

struct PackageInfo {
  std::string name;                  // "Vorn"
  SemVer version;                    // 0.1.19
  std::string_view authors;          // constant data
  std::string_view description;      // constant data
  std::string_view source_package_name;       // source-package name, constant data
  bool operator==(const PackageInfo&) const = default;
};

// ---- security and build ----------------------------------------------------

struct SecuritySettings {
  std::optional<std::string> csp;          // the content-security policy text
  std::optional<std::string> dev_csp;      // absent
  std::optional<std::map<std::string, std::string>> headers;  // absent
  std::vector<std::string> capabilities;   // empty
  bool dangerous_disable_asset_csp_modification = false;
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;  // empty
  enum class Pattern { Brownfield, Isolation } pattern = Pattern::Brownfield;
  bool freeze_prototype = false;
  bool operator==(const SecuritySettings&) const = default;
};

// An absolute URL parsed from a literal: scheme, host, port, path.
struct Url {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;
  bool operator==(const Url&) const = default;
  std::string to_string() const;
  static Result<Url> parse(std::string_view text);
};

struct BuildSettings {
  std::vector<std::string> runner;                      // empty
  std::optional<Url> dev_url;                           // http://localhost:5173/
  std::optional<std::vector<std::string>> features;     // absent
  std::optional<std::string> before_dev_command;        // absent
  std::optional<std::string> before_build_command;      // absent
  std::optional<std::string> before_bundle_command;     // absent
  std::optional<std::string> before_each_bundle_command;// absent
  std::optional<std::filesystem::path> frontend_dist;   // "../dist"
  bool remove_unused_commands = false;
  bool operator==(const BuildSettings&) const = default;
};

// ---- bundle ----------------------------------------------------------------

struct WebviewInstallMode {
  enum class Kind { Skip, DownloadBootstrapper, EmbedBootstrapper, OfflineInstaller, FixedRuntime };
  Kind kind = Kind::DownloadBootstrapper;
  bool silent = true;
  std::filesystem::path fixed_runtime_path;  // only for FixedRuntime
  bool operator==(const WebviewInstallMode&) const = default;
};

struct WindowsBundle {
  std::optional<std::string> digest_algorithm;
  std::optional<std::string> certificate_thumbprint;
  std::optional<std::string> timestamp_url;
  bool tsp = false;
  WebviewInstallMode webview_install_mode;
  std::optional<std::string> webview_fixed_runtime_note;  // role not shown; absent
  bool allow_downgrades = true;
  std::optional<std::string> wix;   // MSI settings, absent
  std::optional<std::string> nsis;  // NSIS settings, absent
  std::optional<std::vector<std::string>> sign_command;
  bool operator==(const WindowsBundle&) const = default;
};

using FileMap = std::map<std::string, std::string>;

struct LinuxBundle {
  struct AppImage {
    bool bundle_media_framework = false;
    FileMap files;
    bool operator==(const AppImage&) const = default;
  } appimage;
  struct Deb {
    std::optional<std::vector<std::string>> depends, recommends, provides, conflicts, replaces;
    FileMap files;
    std::optional<std::string> desktop_template, section, priority, changelog;
    std::optional<std::string> pre_install_script, post_install_script, pre_remove_script,
        post_remove_script;
    bool operator==(const Deb&) const = default;
  } deb;
  struct Rpm {
    std::optional<std::vector<std::string>> depends, recommends, provides, conflicts, obsoletes;
    std::string release = "1";
    std::uint32_t epoch = 0;
    FileMap files;
    std::optional<std::string> desktop_template;
    std::optional<std::string> pre_install_script, post_install_script, pre_remove_script,
        post_remove_script;
    bool operator==(const Rpm&) const = default;
  } rpm;
  bool operator==(const LinuxBundle&) const = default;
};

struct MacBundle {
  std::optional<std::vector<std::string>> frameworks;
  FileMap files;
  std::optional<std::string> bundle_version;
  std::string minimum_system_version = "10.13";
  std::optional<std::string> exception_domain, signing_identity, provider_short_name,
      entitlements, info_plist;
  bool hardened_runtime = true;
  struct Dmg {
    std::optional<std::string> background;
    std::optional<Position> window_position;
    std::uint32_t window_width = 660, window_height = 400;
    Position app_position{180, 170};
    Position application_folder_position{480, 170};
    bool operator==(const Dmg&) const = default;
  } dmg;
  bool operator==(const MacBundle&) const = default;
};

struct IosBundle {
  std::optional<std::string> development_team;
  std::optional<std::vector<std::string>> frameworks;
  std::string minimum_system_version = "14.0";
  bool operator==(const IosBundle&) const = default;
};

struct AndroidBundle {
  std::uint32_t min_sdk_version = 24;
  std::optional<std::uint32_t> version_code;
  bool auto_increment_version_code = false;
  std::optional<std::string> app_link_host;  // role not shown; absent
  bool operator==(const AndroidBundle&) const = default;
};

struct BundleSettings {
  bool active = true;
  std::optional<std::vector<std::string>> targets;  // absent: all package kinds
  bool create_updater_artifacts = false;
  std::optional<std::string> publisher;
  std::optional<std::string> homepage;
  std::vector<std::string> icon;
  std::optional<std::variant<std::vector<std::string>, FileMap>> resources;
  std::optional<std::string> copyright;
  std::optional<std::string> license;
  std::optional<std::filesystem::path> license_file;
  std::optional<std::string> category;
  std::optional<std::vector<std::string>> file_associations;
  std::optional<std::string> short_description;
  std::optional<std::string> long_description;
  bool use_local_tools_dir = false;
  std::optional<std::vector<std::string>> external_bin;
  WindowsBundle windows;
  LinuxBundle linux;
  MacBundle macos;
  IosBundle ios;
  AndroidBundle android;
  bool operator==(const BundleSettings&) const = default;
};

// ---- plug-ins ----------------------------------------------------------------

// Plug-in name → its configuration (a JSON value, held as canonical JSON
// text; objects keep their keys in byte order).
class PluginSettings {
 public:
  void set(std::string name, const nlohmann::json& value);
  // The configuration of `name` (exact name), or nothing.
  std::optional<nlohmann::json> get(std::string_view name) const;
  std::size_t size() const { return entries_.size(); }
  bool operator==(const PluginSettings&) const = default;

 private:
  std::map<std::string, std::string, std::less<>> entries_;
};

// ---- the record ----------------------------------------------------------------

struct AppSection {
  std::vector<MainWindowConfig> windows;
  SecuritySettings security;
  std::optional<std::string> tray_icon;  // absent
  bool macos_private_api = false;
  bool with_global_api = false;
  bool enable_gtk_app_id = false;
  bool operator==(const AppSection&) const = default;
};

struct ManifestConfig {
  AppSection app;
  BundleSettings bundle;
  std::string identifier;
  BuildSettings build;
  std::optional<std::string> main_binary_name;  // absent
  std::optional<std::string> product_name;      // "Vorn"
  std::optional<std::string> schema;            // absent
  std::optional<std::string> version;           // "0.1.19"
  PluginSettings plugins;
  bool operator==(const ManifestConfig&) const = default;

  // The window configuration labelled `label` (exact), or null.
  const MainWindowConfig* window(std::string_view label) const;
};

// An image held in memory: RGBA rows, top to bottom, alpha not premultiplied.
struct WindowIcon {
  std::span<const std::uint8_t> rgba;  // constant data of the program
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const WindowIcon& o) const {
    return width == o.width && height == o.height && rgba.data() == o.rgba.data() &&
           rgba.size() == o.rgba.size();
  }
};

// The pixels of the default window icon (32 by 32, 4096 bytes).
std::span<const std::uint8_t> default_window_icon_rgba();

// The manifest's own copy of the asset record, with the operations the
// shell's asset server calls.
class EmbeddedAssets {
 public:
  EmbeddedAssets() = default;
  explicit EmbeddedAssets(const assets::EmbeddedAssetTable& table)
      : table_(std::make_unique<assets::EmbeddedAssetTable>(table)) {}
  void setup() const {}
  std::optional<std::vector<std::uint8_t>> lookup_asset(std::string_view path) const;
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list_assets() const;
  std::vector<assets::CspSourceHash> page_source_hashes(std::string_view page) const;
  const assets::EmbeddedAssetTable& table() const;
  bool operator==(const EmbeddedAssets& o) const;

 private:
  std::unique_ptr<assets::EmbeddedAssetTable> table_;
};

struct ApplicationManifest {
  ManifestConfig config;
  PackageInfo package_info;
  std::optional<std::vector<std::uint8_t>> app_icon;       // absent
  std::optional<WindowIcon> default_window_icon;           // 32 by 32
  PermissionTable permissions;
  EmbeddedAssets assets;
  std::optional<std::vector<std::string>> extra_page_scripts;  // absent
  bool operator==(const ApplicationManifest&) const = default;
};

// The policy literal (seven directives, ends with ";").
std::string_view content_security_policy();
// The update endpoint and public key of this build (build settings).
std::string_view updater_endpoint();
std::string_view updater_pubkey();

// Builds the manifest from literals and a copy of `assets`. A failed parse
// of a literal throws (the manifest thread's panic).
ApplicationManifest build_application_manifest(const assets::EmbeddedAssetTable& assets);

using ManifestBuilder = std::function<ApplicationManifest(const assets::EmbeddedAssetTable&)>;

// Body of the manifest thread: runs `builder` (the real one unless a test
// injects another) on the table and returns its result.
ApplicationManifest manifest_thread_main(assets::EmbeddedAssetTable assets,
                                         const ManifestBuilder& builder = build_application_manifest);

}  // namespace vorn::manifest
