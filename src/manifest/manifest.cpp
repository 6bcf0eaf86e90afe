/*
 * Assembles the application manifest from build-time constants and the asset table, and holds the
 * version and URL parsers this needs. The parsers report bad input as an error Result; while the
 * manifest is being built, expect_literal turns such an error into an exception, because the input
 * is a constant. Settings are first filled in as separate parts, then moved into one configuration
 * and finally into the record. The asset functions forward to the table module and fall back to an
 * empty table when none is held.
 */
#include "manifest/manifest.hpp"

#include <cctype>
#include <charconv>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "manifest/deep_links.hpp"

#ifndef VORN_UPDATER_ENDPOINT
#error "VORN_UPDATER_ENDPOINT is a build setting (CMake cache variable)"
#endif
#ifndef VORN_UPDATER_PUBKEY
#error "VORN_UPDATER_PUBKEY is a build setting (CMake cache variable)"
#endif

namespace vorn::manifest {
namespace {

// The pieces join into one text, so each needs its trailing space or two sources would fuse.
// Hashes are not listed here: assets::page_policy adds them for each page.
constexpr std::string_view kPolicy =
    "default-src 'self'; "
    "script-src 'self' 'wasm-unsafe-eval'; "
    "style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; "
    "font-src 'self' data:; "
    "connect-src 'self' http://localhost:* http://127.0.0.1:* ws://localhost:* ws://127.0.0.1:* "
    "https://*.supabase.co wss://*.supabase.co "
    "ipc: http://ipc.localhost "
    "https://api.deepseek.com https://api.openai.com https://openrouter.ai https://api.x.ai "
    "https://api.groq.com https://api.mistral.ai https://api.anthropic.com "
    "https://api.telani.io wss://api.telani.io "
    "https://mcp.telani.io; "
    "frame-src 'self' http://localhost:* http://127.0.0.1:* https://*.telani.io;";

constexpr std::string_view kDevUrl = "http://localhost:5173/";
constexpr std::string_view kFrontendDist = "../dist";

// A parse of a literal that fails is a fault of the build: the manifest
// thread panics.
template <class T>
T expect_literal(Result<T> r, std::string_view what) {
  if (!r) throw std::logic_error(std::string(what) + ": " + r.error());
  return std::move(*r);
}

// Accepts ASCII letters, digits and "-", never an empty text. With numeric_rule a number may not
// start with a zero: "01" fails, while "0" and "0a" pass. The casts are needed because the
// character functions are undefined for negative char values.
bool valid_identifier(std::string_view id, bool numeric_rule) {
  if (id.empty()) return false;
  bool all_digits = true;
  for (char c : id) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    if (!std::isdigit(static_cast<unsigned char>(c))) all_digits = false;
  }
  if (numeric_rule && all_digits && id.size() > 1 && id[0] == '0') return false;
  return true;
}

// Checks each part between dots. Since an empty part is refused, "a..b", "a." and an empty text
// all fail.
bool valid_identifiers(std::string_view text, bool numeric_rule) {
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view id =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!valid_identifier(id, numeric_rule)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

Result<std::uint64_t> parse_number(std::string_view s) {
  if (s.empty()) return err("empty version number");
  if (s.size() > 1 && s[0] == '0') return errf("leading zero in version number \"{}\"", s);
  std::uint64_t v = 0;
  // from_chars takes no sign or leading space and reports a value beyond 64 bits through ec.
  // Comparing p with the end catches trailing characters, as in "3x".
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return errf("invalid version number \"{}\"", s);
  return v;
}

}  // namespace

// ---- SemVer ------------------------------------------------------------------

std::string SemVer::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

// Peels the text from the right: "1.2.3-rc.1+b-5" gives build "b-5", then pre-release "rc.1", then
// the core "1.2.3".
Result<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // The "+" must be cut first, because build metadata may contain "-" and would otherwise be taken
  // for a pre-release.
  if (const std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (!valid_identifiers(v.build, false)) return errf("invalid build metadata in \"{}\"", text);
  }
  // Splits at the first "-", since the numeric core has none and a pre-release may hold more:
  // "1.0.0-rc-1" gives "rc-1".
  if (const std::size_t dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    // The numeric rule applies to the pre-release but not to build metadata: "1.0.0-01" fails and
    // "1.0.0+01" passes.
    if (!valid_identifiers(v.pre, true)) return errf("invalid pre-release in \"{}\"", text);
  }
  std::uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = core.find('.', start);
    if ((i < 2) == (dot == std::string_view::npos)) {
      return errf("expected major.minor.patch in \"{}\"", text);
    }
    auto n = parse_number(core.substr(start, i < 2 ? dot - start : std::string_view::npos));
    if (!n) return err(n.error());
    *parts[i] = *n;
    // In the last round dot is npos and this wraps to 0, which is harmless because start is not
    // read again.
    start = dot + 1;
  }
  return v;
}

// ---- Url ----------------------------------------------------------------------

std::string Url::to_string() const {
  std::string s = scheme + "://" + host;
  if (port) s += ":" + std::to_string(*port);
  return s + path;
}

Result<Url> Url::parse(std::string_view text) {
  Url u;
  const std::size_t colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return errf("relative URL without a base: {}", text);
  for (char c : text.substr(0, colon)) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) {
      return errf("invalid scheme in {}", text);
    }
    u.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  std::string_view rest = text.substr(colon + 3);
  const std::size_t slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  // The path field also carries query and fragment, so to_string can append it as it is. A URL
  // that ends after the authority gets "/".
  u.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (const std::size_t pc = authority.rfind(':'); pc != std::string_view::npos) {
    const std::string_view port = authority.substr(pc + 1);
    authority = authority.substr(0, pc);
    if (!port.empty()) {
      unsigned value = 0;
      auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
      // The range is checked before the value is narrowed to 16 bits; 65536 would otherwise turn
      // into 0.
      if (ec != std::errc() || p != port.data() + port.size() || value > 65535) {
        return errf("invalid port number in {}", text);
      }
      const bool default_port = (u.scheme == "http" && value == 80) || (u.scheme == "https" && value == 443);
      if (!default_port) u.port = static_cast<std::uint16_t>(value);
    }
  }
  if (authority.empty()) return errf("empty host in {}", text);
  for (char c : authority) {
    // User information before an "@" is refused, not stripped.
    if (std::isspace(static_cast<unsigned char>(c)) || c == '@') return errf("invalid host in {}", text);
    u.host.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return u;
}

// ---- PluginSettings -------------------------------------------------------------

void PluginSettings::set(std::string name, const nlohmann::json& value) {
  // Keeps the value as JSON text; setting a name again replaces its earlier value.
  entries_.insert_or_assign(std::move(name), value.dump());
}

std::optional<nlohmann::json> PluginSettings::get(std::string_view name) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  // Parses anew on each call, so changes to the returned value do not reach the stored settings.
  return nlohmann::json::parse(it->second);
}

// ---- ManifestConfig ----------------------------------------------------------------

const MainWindowConfig* ManifestConfig::window(std::string_view label) const {
  // The first window with the label wins. The pointer refers into the window list and is valid
  // only while that list stays unchanged.
  for (const MainWindowConfig& w : app.windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

// ---- EmbeddedAssets ------------------------------------------------------------------

const assets::EmbeddedAssetTable& EmbeddedAssets::table() const {
  // Static, so the returned reference outlives the call; callers can use the result without a null
  // check.
  static const assets::EmbeddedAssetTable kEmpty{};
  return table_ ? *table_ : kEmpty;
}

std::optional<std::vector<std::uint8_t>> EmbeddedAssets::lookup_asset(std::string_view path) const {
  return assets::lookup_asset(table(), path);
}

std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> EmbeddedAssets::list_assets()
    const {
  return assets::list_assets(table());
}

std::vector<assets::CspSourceHash> EmbeddedAssets::page_source_hashes(std::string_view page) const {
  return assets::page_source_hashes(table(), page);
}

bool EmbeddedAssets::operator==(const EmbeddedAssets& o) const {
  // Compares where the three lists lie and how long they are, not their contents. Equal data
  // stored in two places is therefore unequal, and the cost does not grow with the table.
  const auto& a = table();
  const auto& b = o.table();
  return a.assets.data() == b.assets.data() && a.assets.size() == b.assets.size() &&
         a.csp_hash_list.data() == b.csp_hash_list.data() &&
         a.csp_hash_list.size() == b.csp_hash_list.size() &&
         a.csp_page_hashes.data() == b.csp_page_hashes.data() &&
         a.csp_page_hashes.size() == b.csp_page_hashes.size();
}

// ---- literals of the build ---------------------------------------------------------------

std::string_view content_security_policy() { return kPolicy; }
std::string_view updater_endpoint() { return VORN_UPDATER_ENDPOINT; }
std::string_view updater_pubkey() { return VORN_UPDATER_PUBKEY; }

// Builds the whole record in one pass. A malformed URL or version constant leaves as
// std::logic_error, before any manifest is returned. Only the asset record is copied: its spans
// still point to the caller's storage, which must outlive the manifest.
ApplicationManifest build_application_manifest(const assets::EmbeddedAssetTable& assets) {
  // 1. Identity texts.
  std::string product_name(kProductName);
  std::string version_text(kVersion);
  std::string identifier(kIdentifier);

  // 2. The window list: one window, "main".
  MainWindowConfig main_window;
  main_window.label = "main";
  main_window.title = std::string(kProductName);
  main_window.width = 1440;
  main_window.height = 900;
  main_window.min_width = 1024;
  main_window.min_height = 700;
  main_window.theme = Theme::Dark;
  std::vector<MainWindowConfig> windows;
  windows.push_back(std::move(main_window));

  // 3. Security.
  SecuritySettings security;
  security.csp = std::string(kPolicy);

  // 4. Build settings.
  BuildSettings build;
  // The build target is kept in parsed form, so a typing error in the constant shows up here and
  // not at first use.
  build.dev_url = expect_literal(Url::parse(kDevUrl), "development server URL");
  build.frontend_dist = std::filesystem::path(kFrontendDist);

  // 5. Bundle settings.
  BundleSettings bundle;
  bundle.icon = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                 "icons/icon.ico"};

  // 6. Plug-in settings.
  PluginSettings plugins;
  // An explicit array keeps the setting a list even while there is only one scheme.
  nlohmann::json schemes = nlohmann::json::array();
  for (std::string_view scheme : DEEP_LINK_SCHEMES) schemes.push_back(std::string(scheme));
  // A braced pair that starts with a string becomes an object member, so with the one scheme
  // "vorn" this yields {"desktop":{"schemes":["vorn"]}}. Dropping a brace level would change the
  // shape.
  plugins.set("deep-link", nlohmann::json{{"desktop", {{"schemes", schemes}}}});
  plugins.set("updater", nlohmann::json{{"endpoints", nlohmann::json::array({std::string(updater_endpoint())})},
                                        {"pubkey", std::string(updater_pubkey())}});

  // 7. The configuration.
  ManifestConfig config;
  // The parts are moved from here on and must not be read afterwards.
  config.app.windows = std::move(windows);
  config.app.security = std::move(security);
  config.bundle = std::move(bundle);
  config.identifier = std::move(identifier);
  config.build = std::move(build);
  // Copied, not moved, because the package information below still needs the name.
  config.product_name = product_name;
  config.version = version_text;
  config.plugins = std::move(plugins);

  // 8. The manifest's own copy of the asset record.
  EmbeddedAssets embedded(assets);

  // 9. Package information.
  PackageInfo package;
  package.name = std::move(product_name);
  package.version = expect_literal(SemVer::parse(std::string(kVersion)), "package version");
  package.authors = kAuthors;
  package.description = kDescription;
  package.source_package_name = kSourcePackageName;

  // 10, 11. The permission table.
  PermissionTable permissions = build_permission_table();

  // 12. The record.
  ApplicationManifest m;
  m.config = std::move(config);
  m.package_info = std::move(package);
  // The dimensions are stated apart from the pixel data, so an icon of another size needs both
  // numbers changed with it.
  m.default_window_icon = WindowIcon{default_window_icon_rgba(), 32, 32};
  m.permissions = std::move(permissions);
  m.assets = std::move(embedded);
  return m;
}

// Takes the table record by value, so the thread does not depend on the caller's record, though
// the spans inside still refer to shared storage. The builder is held by reference and must live
// until this returns; its exceptions pass through.
ApplicationManifest manifest_thread_main(assets::EmbeddedAssetTable assets,
                                         const ManifestBuilder& builder) {
  return builder(assets);
}

}  // namespace vorn::manifest
