// test-labels: unit
// Secret redaction and HTML escaping of a note's text: the cases the engine's
// own tests run against the same table.
#include "commands/brain/knowledge/redact.hpp"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kn = vorn::commands::brain::knowledge;

namespace {

nlohmann::json shared_cases() {
  std::ifstream in(std::string(VORN_SOURCE_DIR) + "/resources/vornbrain/test/redaction-cases.json");
  return nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

// A case's text: its parts put together (a part may be a repeated piece, so no
// secret-shaped literal stands in the repository).
std::string join(const nlohmann::json& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (p.is_string()) {
      out += p.get<std::string>();
    } else {
      for (int i = 0; i < p.at("times").get<int>(); ++i) out += p.at("repeat").get<std::string>();
    }
  }
  return out;
}

}  // namespace

TEST(SecretRedaction, SharedCases) {
  auto cases = shared_cases();
  ASSERT_GT(cases.at("redact").size(), 20u);
  for (const auto& c : cases.at("redact")) {
    EXPECT_EQ(kn::redact_secrets(join(c.at("in"))), join(c.at("out"))) << c.at("name").get<std::string>();
  }
}

TEST(SecretRedaction, EveryRuleOfTheTableCompiles) {
  auto rules = vorn::redaction_rule_info();
  ASSERT_GE(rules.size(), 9u);
  for (const auto& r : rules) EXPECT_TRUE(r.compiled) << r.name;
  EXPECT_EQ(rules.front().name, "anthropic-api-key");
}

TEST(SecretRedaction, GithubTokenLengthBoundaryAndPasswordExample) {
  const std::string prefix = std::string("gh") + "p_";
  EXPECT_EQ(kn::redact_secrets(prefix + std::string(36, 'a')), "[REDACTED]");
  EXPECT_EQ(kn::redact_secrets(prefix + std::string(35, 'a')), prefix + std::string(35, 'a'));
  EXPECT_EQ(kn::redact_secrets("PASSWORD=x y"), "[REDACTED] y");
}

TEST(HtmlEscaping, SharedCases) {
  // Held here: a loop over a member of the temporary would read freed memory.
  const auto cases = shared_cases();
  for (const auto& c : cases.at("escape")) {
    EXPECT_EQ(kn::escape_html(c.at("in").get<std::string>()), c.at("out").get<std::string>())
        << c.at("name").get<std::string>();
  }
  EXPECT_EQ(kn::escape_html("&<>\"'"), "&amp;&lt;&gt;&quot;&#39;");
  // Redacting first: the marker passes through escaping unchanged.
  EXPECT_EQ(kn::escape_html(kn::redact_secrets("<secret=abc>")), "&lt;[REDACTED]");
}
