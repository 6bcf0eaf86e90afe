// test-labels: unit
// The updater's settings: the endpoint rules, the set-up step that registers
// the build's settings, and reading the release description.
#include <gtest/gtest.h>

#include "ipc/app.hpp"
#include "manifest/manifest.hpp"
#include "updater_service/updater.hpp"

using namespace vorn::updater_service;

// The second argument of check_endpoint names the setting, and only the refusal of an unusable URL
// puts that name in front. A well-formed address with the wrong scheme gets a fixed sentence
// without the name, so the two kinds of refusal are compared differently here.
TEST(UpdaterSettings, EndpointsMustBeHttpsUrls) {
  EXPECT_TRUE(check_endpoint("https://updates.example/updater.json", "e"));
  EXPECT_EQ(check_endpoint("http://updates.example/updater.json", "e").error(),
            "The configured updater endpoint must use a secure protocol like `https`.");
  EXPECT_EQ(check_endpoint("ftp://updates.example/updater.json", "e").error(),
            "The configured updater endpoint must use a secure protocol like `https`.");
  for (const char* bad : {"", "updater.json", "https://"}) {
    auto r = check_endpoint(bad, "VORN_UPDATER_ENDPOINT");
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("VORN_UPDATER_ENDPOINT is not a valid URL: ")) << r.error();
  }
}

TEST(UpdaterSettings, SetUpRegistersTheBuildsSettingsOnce) {
  auto app = vorn::build_headless_app({});
  ASSERT_TRUE(register_updater_plugin(app.handle));
  auto plugin = app.handle.try_state<UpdaterPluginState>();
  ASSERT_TRUE(plugin);
  // The whole list is compared, so a second endpoint added beside the manifest's one would fail
  // too.
  EXPECT_EQ(plugin->settings.endpoints, std::vector<std::string>{std::string(vorn::manifest::updater_endpoint())});
  EXPECT_EQ(plugin->settings.pubkey, vorn::manifest::updater_pubkey());
  // The product trusts the system's authorities only.
  EXPECT_FALSE(plugin->settings.ca_file);
  // A second set-up keeps the registered settings.
  plugin->settings.endpoints = {"https://other.example/updater.json"};
  // Registering again reports success rather than an error. Had it replaced the state, the address
  // written through the plugin pointer just before would be gone.
  ASSERT_TRUE(register_updater_plugin(app.handle));
  EXPECT_EQ(app.handle.try_state<UpdaterPluginState>()->settings.endpoints[0], "https://other.example/updater.json");
  // The override comes from the environment each time the updater is built.
  auto updater = build_updater(app.handle, [](const char*) -> std::optional<std::string> {
    return "https://override.example/updater.json";
  });
  ASSERT_TRUE(updater);
  // An override takes the place of the registered list instead of being added to it: one entry is
  // expected, not two.
  EXPECT_EQ(updater->settings().endpoints, std::vector<std::string>{"https://override.example/updater.json"});
  // Not UTF-8: the override is ignored.
  updater = build_updater(app.handle, [](const char*) -> std::optional<std::string> { return "https://\xff/u.json"; });
  ASSERT_TRUE(updater);
  // A rejected override does not fail the build. The updater falls back to the registered
  // settings, which by now hold the changed address and not the manifest's.
  EXPECT_EQ(updater->settings().endpoints[0], "https://other.example/updater.json");
}

// read_release has three outcomes: an error, a success with nothing to offer, and a success with a
// release. That is why a test for an offer checks both the result and the optional inside it.
TEST(ReleaseDescription, WhatIsOfferedAndWhatIsRefused) {
  const std::string entry = R"({"url":"https://x/setup","signature":"c2ln"})";
  // The entry is looked up under "linux-x86_64"; the same entry under "windows-x86_64" further
  // down counts as missing.
  auto newer = read_release(R"({"version":"0.2.0","platforms":{"linux-x86_64":)" + entry + "}}", "0.1.19");
  ASSERT_TRUE(newer && *newer);
  EXPECT_EQ((*newer)->url, "https://x/setup");
  EXPECT_EQ((*newer)->signature, "c2ln");
  EXPECT_FALSE((*newer)->notes);
  // Without "platforms" the entry stands at the top.
  auto flat = read_release(R"({"version":"0.2.0","url":"https://y","signature":"s","notes":null})", "0.1.19");
  ASSERT_TRUE(flat && *flat);
  EXPECT_EQ((*flat)->url, "https://y");

  // An equal version gives an empty success even though "platforms" has no entry, so the version
  // is settled before a missing platform can become an error.
  auto same = read_release(R"({"version":"0.1.19","platforms":{}})", "0.1.19");
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);

  auto missing = read_release(R"({"version":"0.2.0","platforms":{"windows-x86_64":)" + entry + "}}", "0.1.19");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, UpdaterError::Kind::NoPlatformEntry);
  EXPECT_TRUE(is_no_release_for_platform_error(missing.error()));

  struct Case {
    std::string json;
    std::string error;
    // An incomplete entry inside "platforms" counts as no release for this platform, while the
    // same missing field at the top level does not. The two `signature` cases below differ in just
    // this.
    bool counts_as_no_platform;
  };
  // The duplicate `version` case matters because a lenient JSON reader would silently keep one of
  // the two values. A bad `pub_date` refuses the whole description, although url and signature are
  // complete.
  for (const Case& c : std::vector<Case>{
           {R"({"platforms":{}})", "the release description is not valid: missing field `version`", false},
           {R"({"version":"0.2.0","url":"u"})", "the release description is not valid: missing field `signature`", false},
           {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"u"}}})",
            "the release description is not valid: platforms.linux-x86_64: missing field `signature`", true},
           {R"({"version":"0.2.0","version":"0.3.0","url":"u","signature":"s"})",
            "the release description is not valid JSON: duplicate field `version`", false},
           {R"({"version":"0.2.0","url":"u","signature":"s","pub_date":"yesterday"})",
            "the release description is not valid: invalid value for `pub_date`: invalid RFC 3339 date 'yesterday': "
            "expected YYYY-MM-DD",
            false},
           {"[]", "the release description is not valid: invalid type: sequence, expected a JSON object", false},
       }) {
    auto r = read_release(c.json, "0.1.19");
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().text, c.error);
    EXPECT_EQ(is_no_release_for_platform_error(r.error()), c.counts_as_no_platform) << c.json;
  }
}
