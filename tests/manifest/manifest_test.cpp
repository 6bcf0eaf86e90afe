// test-labels: unit
#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "manifest/manifest.hpp"
#include "support/fixture_assets.hpp"

using namespace vorn::manifest;
using nlohmann::json;

namespace {

// Built on the first call and then shared by const reference, so the tests read one object and the
// build runs once however many of them run. If the build throws, the static stays uninitialised
// and the next test that calls this tries again.
const ApplicationManifest& manifest() {
  static const ApplicationManifest m = build_application_manifest(vorn::assets::embedded_table());
  return m;
}

// Splits on spaces and drops empty runs, so "a  b" gives "a" and "b", and an empty string gives an
// empty list.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // For "a b" the pass from 0 ends at 1 and the pass from 2 ends at 3; start then becomes 4, past
  // the size, and the loop stops. When start equals the size, find returns npos, end is set to the
  // size and nothing is added.
  while (start <= s.size()) {
    std::size_t end = s.find(' ', start);
    if (end == std::string_view::npos) end = s.size();
    if (end > start) out.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

TEST(Manifest, IdentityAndPackageInformation) {
  const ApplicationManifest& m = manifest();
  EXPECT_EQ(m.config.identifier, "com.vorn.app");
  EXPECT_EQ(m.config.product_name, "Vorn");
  EXPECT_EQ(m.config.version, "0.1.19");
  EXPECT_FALSE(m.config.main_binary_name.has_value());
  EXPECT_FALSE(m.config.schema.has_value());
  EXPECT_EQ(m.package_info.name, "Vorn");
  EXPECT_EQ(m.package_info.version, (SemVer{0, 1, 19, "", ""}));
  // The version is held twice, as text in the configuration and as parsed numbers in the package
  // information. Printing the parsed form has to give the text back, so a change to one of them
  // alone fails here.
  EXPECT_EQ(m.package_info.version.to_string(), *m.config.version);
  EXPECT_EQ(m.package_info.source_package_name, "vorn-studio");
  EXPECT_FALSE(m.package_info.authors.empty());
  EXPECT_EQ(m.package_info.description, "Vorn IDE \u2014 AI-native code editor with VornBrain");
  EXPECT_EQ(m.package_info.description.size(), 49u);  // 47 characters, one of them three bytes
  EXPECT_FALSE(m.app_icon.has_value());
  EXPECT_FALSE(m.extra_page_scripts.has_value());
}

TEST(Manifest, SemanticVersionParsing) {
  // The text after '-' is the pre-release part and the text after '+' the build part. Both keep
  // their dots, and to_string puts both separators back.
  EXPECT_EQ(*SemVer::parse("1.2.3-rc.1+build.5"), (SemVer{1, 2, 3, "rc.1", "build.5"}));
  EXPECT_EQ(SemVer::parse("1.2.3-rc.1+build.5")->to_string(), "1.2.3-rc.1+build.5");
  // Each string breaks one rule: too few or too many numbers, a leading zero, a letter in a
  // number, an empty pre-release or build part, a numeric pre-release identifier with a leading
  // zero, an empty identifier between two dots, and a "v" prefix.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01",
                          "1.2.3+", "1.2.3-a..b", "v1.2.3"}) {
    EXPECT_FALSE(SemVer::parse(bad)) << bad;
  }
  // The leading-zero rule is for purely numeric identifiers. "0a" holds a letter and a lone "0" is
  // the number zero, so both pass where "01" above does not.
  EXPECT_TRUE(SemVer::parse("1.2.3-0a.0"));
}

TEST(Manifest, MainWindowConfiguration) {
  const ManifestConfig& c = manifest().config;
  ASSERT_EQ(c.app.windows.size(), 1u);
  const MainWindowConfig* w = c.window("main");
  // Stops the test here on a missing window, because the checks below dereference the pointer.
  ASSERT_NE(w, nullptr);
  // Labels are looked up exactly: neither case folding nor trimming of spaces makes a near miss
  // match.
  EXPECT_EQ(c.window("Main"), nullptr);
  EXPECT_EQ(c.window("main "), nullptr);
  EXPECT_EQ(w->title, *c.product_name);
  EXPECT_EQ(w->width, 1440);
  EXPECT_EQ(w->height, 900);
  EXPECT_EQ(w->min_width, 1024);
  EXPECT_EQ(w->min_height, 700);
  EXPECT_FALSE(w->max_width || w->max_height);
  EXPECT_EQ(w->theme, Theme::Dark);
  EXPECT_EQ(w->url, (WindowUrl{WindowUrl::Kind::App, "index.html"}));
  // Everything else is the schema's default.
  MainWindowConfig expected;
  // The six fields that differ from the default are set by hand. Comparing whole objects then
  // catches a change in a field that has no check of its own.
  expected.title = "Vorn";
  expected.width = 1440;
  expected.height = 900;
  expected.min_width = 1024;
  expected.min_height = 700;
  expected.theme = Theme::Dark;
  EXPECT_EQ(*w, expected);
  // The comparison above cannot notice a changed default, because both sides would change
  // together. These lines pin the default values themselves.
  EXPECT_TRUE(w->create && w->resizable && w->visible && w->decorations && w->focus);
  EXPECT_FALSE(w->center || w->x || w->y || w->use_https_scheme || w->devtools.has_value() ||
               w->background_throttling.has_value());
  EXPECT_FALSE(w->user_agent || w->window_classname || w->tabbing_identifier ||
               w->additional_browser_args || w->parent || w->activity_name ||
               w->created_by_activity_name || w->requested_by_scene_identifier ||
               w->proxy_url || w->data_directory);
  // A copy rebuilds the same window.
  const MainWindowConfig copy = *w;
  EXPECT_EQ(copy, *w);
}

TEST(Manifest, SecurityPolicyText) {
  const std::string policy = *manifest().config.app.security.csp;
  EXPECT_EQ(policy, content_security_policy());
  // The last directive also ends in ';', which the loop below relies on: it fails on a directive
  // without a terminator.
  EXPECT_TRUE(policy.ends_with(" https://*.telani.io;"));
  EXPECT_EQ(policy.find('\n'), std::string::npos);
  std::vector<std::pair<std::string, std::vector<std::string>>> directives;
  std::size_t start = 0;
  // Cuts the policy at each ';'. The first word of a piece is the directive's name and the rest
  // are its sources. An empty piece has no words, so w.at(0) throws and the test fails.
  while (start < policy.size()) {
    const std::size_t end = policy.find(';', start);
    ASSERT_NE(end, std::string::npos);
    auto w = words(std::string_view(policy).substr(start, end - start));
    directives.emplace_back(w.at(0), std::vector<std::string>(w.begin() + 1, w.end()));
    start = end + 1;
    // Directives are separated by exactly one space, which is checked and skipped. After the last
    // ';' start equals the size, so no space is expected and the loop ends.
    if (start < policy.size()) {
      EXPECT_EQ(policy[start], ' ');
      ++start;
    }
  }
  using V = std::vector<std::string>;
  // The order of the directives is pinned along with their number, since the checks below go by
  // index.
  ASSERT_EQ(directives.size(), 7u);
  EXPECT_EQ(directives[0], (std::pair<std::string, V>{"default-src", {"'self'"}}));
  EXPECT_EQ(directives[1], (std::pair<std::string, V>{"script-src", {"'self'", "'wasm-unsafe-eval'"}}));
  EXPECT_EQ(directives[2], (std::pair<std::string, V>{"style-src", {"'self'", "'unsafe-inline'"}}));
  EXPECT_EQ(directives[3], (std::pair<std::string, V>{"img-src", {"'self'", "data:", "blob:"}}));
  EXPECT_EQ(directives[4], (std::pair<std::string, V>{"font-src", {"'self'", "data:"}}));
  EXPECT_EQ(directives[5].first, "connect-src");
  const V& connect = directives[5].second;
  // The order of the sources counts here: indexes 0 to 4 are the page itself and local addresses,
  // 5 and 6 a wildcard pair, and 9 to 18 single hosts.
  ASSERT_EQ(connect.size(), 19u);
  EXPECT_EQ(V(connect.begin(), connect.begin() + 5),
            (V{"'self'", "http://localhost:*", "http://127.0.0.1:*", "ws://localhost:*",
               "ws://127.0.0.1:*"}));
  EXPECT_TRUE(connect[5].starts_with("https://*.") && connect[6].starts_with("wss://*."));
  EXPECT_EQ(connect[5].substr(8), connect[6].substr(6));
  // These ten entries must use an encrypted scheme and name one exact host each. A wildcard or a
  // plain http source slipping into this range fails with the entry printed.
  for (std::size_t i = 9; i < 19; ++i) {
    EXPECT_TRUE(connect[i].starts_with("https://") || connect[i].starts_with("wss://")) << connect[i];
    EXPECT_EQ(connect[i].find('*'), std::string::npos) << connect[i];
  }
  EXPECT_EQ(connect[16].substr(8), connect[17].substr(6));  // one API host, https then wss
  EXPECT_EQ(directives[6].first, "frame-src");
  EXPECT_EQ(V(directives[6].second.begin(), directives[6].second.begin() + 3),
            (V{"'self'", "http://localhost:*", "http://127.0.0.1:*"}));
  // The fourth source is the one that the ends_with check above pins, because frame-src is the
  // last directive and its text runs to the end of the policy.
  ASSERT_EQ(directives[6].second.size(), 4u);

  const SecuritySettings& s = manifest().config.app.security;
  EXPECT_FALSE(s.dev_csp || s.headers);
  EXPECT_TRUE(s.capabilities.empty() && s.asset_protocol_scope.empty());
  EXPECT_FALSE(s.dangerous_disable_asset_csp_modification || s.asset_protocol_enabled ||
               s.freeze_prototype);
  EXPECT_EQ(s.pattern, SecuritySettings::Pattern::Brownfield);
}

TEST(Manifest, BuildSettings) {
  const BuildSettings& b = manifest().config.build;
  ASSERT_TRUE(b.dev_url);
  EXPECT_EQ(*b.dev_url, (Url{"http", "localhost", 5173, "/"}));
  // The port stays in the printed form, and so does the root path "/".
  EXPECT_EQ(b.dev_url->to_string(), "http://localhost:5173/");
  // The path is held in relative form, as written in the configuration, and is not resolved
  // against a folder.
  EXPECT_EQ(b.frontend_dist, std::filesystem::path("../dist"));
  EXPECT_TRUE(b.runner.empty());
  EXPECT_FALSE(b.features || b.before_dev_command || b.before_build_command ||
               b.before_bundle_command || b.before_each_bundle_command || b.remove_unused_commands);
  // In order: no "://" after the scheme, an empty host, a port above 65535, and a space inside the
  // scheme.
  for (const char* bad : {"localhost:5173", "http://", "http://host:99999/", "ht tp://x/"}) {
    EXPECT_FALSE(Url::parse(bad)) << bad;
  }
}

TEST(Manifest, BundleSettings) {
  const BundleSettings& b = manifest().config.bundle;
  EXPECT_TRUE(b.active);
  EXPECT_FALSE(b.targets.has_value());  // all package kinds
  EXPECT_FALSE(b.create_updater_artifacts);
  // The comparison covers the order of the icons as well as their names.
  EXPECT_EQ(b.icon, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                               "icons/128x128@2x.png", "icons/icon.icns",
                                               "icons/icon.ico"}));
  EXPECT_FALSE(b.publisher || b.homepage || b.resources || b.copyright || b.license ||
               b.license_file || b.category || b.file_associations || b.short_description ||
               b.long_description || b.external_bin);
  EXPECT_EQ(b.windows.webview_install_mode.kind, WebviewInstallMode::Kind::DownloadBootstrapper);
  EXPECT_TRUE(b.windows.webview_install_mode.silent);
  EXPECT_TRUE(b.windows.allow_downgrades);
  EXPECT_EQ(b.linux.rpm.release, "1");
  EXPECT_EQ(b.linux.rpm.epoch, 0u);
  EXPECT_FALSE(b.linux.appimage.bundle_media_framework);
  EXPECT_EQ(b.macos.minimum_system_version, "10.13");
  EXPECT_TRUE(b.macos.hardened_runtime);
  EXPECT_EQ(b.macos.dmg.window_width, 660u);
  EXPECT_EQ(b.macos.dmg.window_height, 400u);
  // In the window of width 660 the two icons sit symmetrically: the application is 180 from the
  // left edge, and the folder at 480 is 660 - 480 = 180 from the right one.
  EXPECT_EQ(b.macos.dmg.app_position, (Position{180, 170}));
  EXPECT_EQ(b.macos.dmg.application_folder_position, (Position{480, 170}));
  EXPECT_EQ(b.ios.minimum_system_version, "14.0");
  EXPECT_EQ(b.android.min_sdk_version, 24u);
  EXPECT_FALSE(b.android.version_code.has_value());
}

TEST(Manifest, PluginSettings) {
  const PluginSettings& p = manifest().config.plugins;
  EXPECT_EQ(p.size(), 2u);
  // A plugin without settings gives an empty result and no error. Names are matched by exact case,
  // as the next line shows.
  EXPECT_FALSE(p.get("log"));
  EXPECT_FALSE(p.get("Deep-link"));
  // Both sides are parsed JSON, so spacing and key order in the source text play no part.
  EXPECT_EQ(*p.get("deep-link"), json::parse(R"({"desktop":{"schemes":["vorn"]}})"));
  const json updater = *p.get("updater");
  // The compact dump starts with '{' at index 0, so finding the quoted name at index 1 means that
  // "endpoints" is the first key, ahead of "pubkey".
  EXPECT_EQ(updater.dump().find("\"endpoints\""), 1u);  // keys in byte order
  ASSERT_EQ(updater.size(), 2u);
  ASSERT_EQ(updater.at("endpoints").size(), 1u);
  const std::string endpoint = updater.at("endpoints")[0];
  EXPECT_EQ(endpoint, updater_endpoint());
  EXPECT_TRUE(endpoint.starts_with("https://"));
  EXPECT_TRUE(endpoint.ends_with("/updater.json"));
  EXPECT_EQ(endpoint.size(), 64u);
  const std::string key = updater.at("pubkey");
  EXPECT_EQ(key, updater_pubkey());
  ASSERT_EQ(key.size(), 152u);
  // Standard Base64 of a minisign public-key file: a comment line and the key.
  unsigned char decoded[152];
  // Each 4 characters decode to 3 bytes, so 152 characters give 114, and the buffer of 152 is
  // large enough. The count includes zero bytes that stand for '=' padding; they do no harm, since
  // the checks look at the start of the text and for a substring.
  const int n = EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(key.data()),
                                static_cast<int>(key.size()));
  // A failed decode returns -1, which has to be caught before the cast to an unsigned size below.
  ASSERT_GT(n, 0);
  const std::string text(reinterpret_cast<char*>(decoded), static_cast<std::size_t>(n));
  EXPECT_TRUE(text.starts_with("untrusted comment: minisign public key ")) << text;
  // The key is on the second line. It starts with "RW" because that is how Base64 writes the
  // algorithm bytes "Ed" at the head of a minisign key.
  EXPECT_NE(text.find("\nRW"), std::string::npos) << text;
}

TEST(Manifest, DefaultWindowIcon) {
  const auto& icon = manifest().default_window_icon;
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 32u);
  EXPECT_EQ(icon->height, 32u);
  // 32 x 32 pixels of 4 bytes each make 4096. The loop below reads up to that index, so a wrong
  // size ends the test first.
  ASSERT_EQ(icon->rgba.size(), 4096u);
  EXPECT_EQ(icon->rgba.data(), default_window_icon_rgba().data());  // referred to, not copied
  int opaque = 0, partial = 0, clear = 0, clear_with_colour = 0;
  // Steps one pixel at a time and sorts it by its alpha, the fourth byte. The three groups cover
  // each pixel once: 117 + 339 + 568 = 1024 = 32 x 32.
  for (std::size_t i = 0; i < 4096; i += 4) {
    const auto a = icon->rgba[i + 3];
    if (a == 255) ++opaque;
    else if (a == 0) {
      ++clear;
      if (icon->rgba[i] || icon->rgba[i + 1] || icon->rgba[i + 2]) ++clear_with_colour;
    } else ++partial;
  }
  EXPECT_EQ(opaque, 117);
  EXPECT_EQ(partial, 339);
  EXPECT_EQ(clear, 568);
  // Every fully transparent pixel still carries a colour. An icon whose colours were multiplied by
  // alpha would hold zeros there and fail.
  EXPECT_EQ(clear_with_colour, clear);
  // Gives the address of the red byte of a pixel, with rows stored from the top: px(20, 10) is at
  // (10 * 32 + 20) * 4 = 1360.
  const auto px = [&](int x, int y) { return &icon->rgba[static_cast<std::size_t>((y * 32 + x) * 4)]; };
  EXPECT_EQ(px(20, 10)[0], 0xFF);  // amber upper right
  EXPECT_EQ(px(10, 20)[0], 0x22);  // cyan lower left
}

TEST(Manifest, TwoBuildsAreEqualAndTheAssetsAreACopy) {
  const auto& fixture = vorn::assets::fixtures::fixture_table();
  // A copy taken before the builds, to compare with afterwards: the caller's table must still
  // refer to the same entries.
  const vorn::assets::EmbeddedAssetTable before = fixture;
  const ApplicationManifest a = build_application_manifest(fixture);
  const ApplicationManifest b = build_application_manifest(fixture);
  EXPECT_EQ(a, b);
  EXPECT_EQ(fixture.assets.data(), before.assets.data());
  EXPECT_EQ(&a.assets.table() == &fixture, false);  // its own block
  // The copy of the table is shallow. The manifest has its own table object, but the entries
  // behind it are the caller's and are not duplicated.
  EXPECT_EQ(a.assets.table().assets.data(), fixture.assets.data());  // same constant data
  EXPECT_EQ(a.assets.lookup_asset("/favicon.svg"), vorn::assets::lookup_asset(fixture, "/favicon.svg"));
  EXPECT_EQ(a.assets.list_assets().size(), fixture.assets.size());
  // A page's hashes are the list shared by all pages plus its own; index.html adds one. An unknown
  // page is no error and gets just the shared list.
  EXPECT_EQ(a.assets.page_source_hashes("/index.html").size(), fixture.csp_hash_list.size() + 1);
  EXPECT_EQ(a.assets.page_source_hashes("/nope.html").size(), fixture.csp_hash_list.size());
}

TEST(Manifest, ThreadMainRunsTheGivenBuilder) {
  const auto& fixture = vorn::assets::fixtures::fixture_table();
  // The result is compared by value with a direct build, so passing through the thread entry must
  // not alter it.
  EXPECT_EQ(manifest_thread_main(fixture), build_application_manifest(fixture));
  // Stands in for a build that fails. The exception must come out of manifest_thread_main to its
  // caller, with its type kept, and not end the process or be swallowed.
  const ManifestBuilder failing = [](const vorn::assets::EmbeddedAssetTable&) -> ApplicationManifest {
    throw std::logic_error("literal does not parse");
  };
  EXPECT_THROW(manifest_thread_main(fixture, failing), std::logic_error);
}
