// test-labels: unit
// Which part of a clone URL is a credential, and what git is given instead.
#include "commands/git/url_credentials.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace git = vorn::commands::git;

TEST(UrlCredentials, APasswordLeavesTheUrlForTheHelper) {
  struct Case {
    std::string url;
    std::string kept;
    std::optional<std::string> host, username, password;
  };
  const std::vector<Case> cases = {
      {"https://host/x.git", "https://host/x.git", {}, {}, {}},
      {"https://user@host/x.git", "https://user@host/x.git", {}, {}, {}},  // a user name alone stays
      {"https://u:s3cret@host/x.git", "https://host/x.git", "host", "u", "s3cret"},
      {"https://u:s3cret@127.0.0.1:8443/x.git", "https://127.0.0.1:8443/x.git", "127.0.0.1:8443", "u", "s3cret"},
      {"https://u%40corp:p%3Aa%40ss@host", "https://host", "host", "u@corp", "p:a@ss"},
      {"https://u:pw@host?x=1", "https://host?x=1", "host", "u", "pw"},
      {"https://host/a:b@c", "https://host/a:b@c", {}, {}, {}},  // an "@" past the authority
      {"git@host:x.git", "git@host:x.git", {}, {}, {}},
      {"https://u:bad%0Aline@host/x", "https://host/x", {}, {}, {}},  // not handed over, still not shown
  };
  for (const auto& c : cases) {
    const auto split = git::split_url_credential(c.url);
    EXPECT_EQ(split.url, c.kept) << c.url;
    ASSERT_EQ(split.credential.has_value(), c.password.has_value()) << c.url;
    if (!split.credential) continue;
    EXPECT_EQ(split.credential->protocol, "https") << c.url;
    EXPECT_EQ(split.credential->host, *c.host) << c.url;
    EXPECT_EQ(split.credential->username, *c.username) << c.url;
    EXPECT_EQ(split.credential->password, *c.password) << c.url;
  }
}

TEST(UrlCredentials, TheEnvironmentNamesTheHelperAndHoldsTheValues) {
  const auto env = git::credential_env({"https", "host:443", "u", "s3cret"});
  ASSERT_GE(env.size(), 5u);
  EXPECT_EQ(env[0], (std::pair<std::string, std::string>{"GIT_CONFIG_COUNT", "2"}));
  EXPECT_EQ(env[1], (std::pair<std::string, std::string>{"GIT_CONFIG_KEY_0", "credential.helper"}));
  EXPECT_EQ(env[2], (std::pair<std::string, std::string>{"GIT_CONFIG_VALUE_0", ""}));
  EXPECT_EQ(env[3], (std::pair<std::string, std::string>{"GIT_CONFIG_KEY_1", "credential.helper"}));
  // The helper's text names variables only, never a value.
  EXPECT_EQ(env[4].first, "GIT_CONFIG_VALUE_1");
  EXPECT_EQ(env[4].second.find("s3cret"), std::string::npos);
  EXPECT_NE(std::find(env.begin(), env.end(), std::pair<std::string, std::string>{"VORN_GIT_CREDENTIAL_PASSWORD", "s3cret"}),
            env.end());
}
