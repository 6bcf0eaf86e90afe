// test-labels: unit
#include <thread>

#include <gtest/gtest.h>

#include "commands/journal/redaction.hpp"

using vorn::commands::journal::redact_journal_payload;

namespace {

struct Case {
  const char* name;
  std::string in;
  std::string out;
};

}  // namespace

TEST(JournalRedaction, Table) {
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U";
  const std::vector<Case> cases = {
      {"bearer token", "Authorization: Bearer abcdefgh", "Authorization: Bearer [REDACTED]"},
      {"bearer any case, blanks kept", "x bEaReR \t abc.def_ghi-jk y", "x bEaReR \t [REDACTED] y"},
      {"bearer with base64 characters", "Bearer ab+cd/ef==gh rest", "Bearer [REDACTED] rest"},
      {"bearer after unicode blank", "Bearer\u00a0abcdefgh", "Bearer\u00a0[REDACTED]"},
      {"bearer token of 7 characters stays", "Bearer abcdefg", "Bearer abcdefg"},
      {"sk key", "key sk-abcdefghij0123456789 end", "key [REDACTED] end"},
      {"sk key with dashes and underscores", "k=sk-ant-api03-AbCdEf_gh-IJKLmnop9 end", "k=[REDACTED] end"},
      {"sk key body of 15 stays", "sk-abcdefghij01234", "sk-abcdefghij01234"},
      {"sk is case-sensitive", "SK-abcdefghij0123456789", "SK-abcdefghij0123456789"},
      {"kebab-case names are not keys", "branch vorn/task-implement-login-page-now",
       "branch vorn/task-implement-login-page-now"},
      {"plain key inside a word still redacted", "mask-ABCDEFGHIJKLMNOPQR", "ma[REDACTED]"},
      {"password field", R"({"Password":"hunter2","user":"bob"})", R"({"Password":"[REDACTED]","user":"bob"})"},
      {"password with escaped quote redacted whole", R"({"password":"ab\"cd\"ef","n":1})",
       R"({"password":"[REDACTED]","n":1})"},
      {"escaped backslash before the closing quote", R"({"secret":"a\\","x":"y"})", R"({"secret":"[REDACTED]","x":"y"})"},
      {"api key spellings and blanks", R"({"apiKey" : "v1", "API-KEY":"v2", "api_key":	"v3"})",
       R"({"apiKey" : "[REDACTED]", "API-KEY":"[REDACTED]", "api_key":	"[REDACTED]"})"},
      {"token and authorization", R"({"token":"t","Authorization":"Basic xyz"})",
       R"({"token":"[REDACTED]","Authorization":"[REDACTED]"})"},
      {"access_token is a secret field", R"({"access_token":"abc"})", R"({"access_token":"[REDACTED]"})"},
      {"empty and non-string values stay", R"({"password":"","token":42,"secret":null})",
       R"({"password":"","token":42,"secret":null})"},
      {"jwt", "tok " + jwt + " end", "tok [REDACTED] end"},
      {"short jwt-like text: the table shared with the brain takes it", "eyJabc.def.ghi", "[REDACTED]"},
      {"jwt-like text without a character after its start stays", "eyJ.def.ghi", "eyJ.def.ghi"},
      {"nothing to redact", R"({"mission":{"title":"Fix the desk-booking page"}})",
       R"({"mission":{"title":"Fix the desk-booking page"}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redact_journal_payload(c.in), c.out) << c.name;
  }
}

TEST(JournalRedaction, LaterPatternsSeeEarlierReplacements) {
  // The bearer rule runs first, so the field rule sees the already redacted value.
  EXPECT_EQ(redact_journal_payload(R"({"authorization":"Bearer abcdefghijkl"})"),
            R"({"authorization":"[REDACTED]"})");
  EXPECT_EQ(redact_journal_payload("Bearer sk-abcdefghij0123456789"), "Bearer [REDACTED]");
}

TEST(JournalRedaction, SharedAcrossThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (redact_journal_payload("Bearer abcdefghij") != "Bearer [REDACTED]") ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(JournalRedaction, SharedSecretTableOnDecodedStrings) {
  // Secret-shaped texts are put together from pieces.
  const std::string ghp = std::string("gh") + "p_" + std::string(36, 'a');
  const std::string sk_body = "abcdefghij0123456789";
  const std::vector<Case> cases = {
      {"github token in free text", R"({"note":"use )" + ghp + R"( now","n":1})", R"({"note":"use [REDACTED] now","n":1})"},
      {"password assignment in free text keeps the JSON whole", R"({"message":"login password=hunter2 failed","b":"y"})",
       R"({"message":"login [REDACTED] failed","b":"y"})"},
      {"assignment at the end of a value stops at its quote", R"({"a":"password=x","b":"y"})",
       R"({"a":"[REDACTED]","b":"y"})"},
      {"escaped sk key", R"({"k":"\u0073k-)" + sk_body + R"("})", R"({"k":"[REDACTED]"})"},
      {"access token in a url", R"({"url":"https://x.test/cb?access_token=abc&y=1"})",
       R"({"url":"https://x.test/cb?[REDACTED]"})"},
      {"escaped password key", R"({"pass\u0077ord":"hunter2"})", R"({"pass\u0077ord":"[REDACTED]"})"},
      {"stack lines of a front-end error", R"({"stack":"Error: x\n    at login (password=abc)\n    at f"})",
       R"({"stack":"Error: x\n    at login ([REDACTED]\n    at f"})"},
      {"nested values and arrays", R"({"a":{"b":["secret: s3 ok"]}})", R"({"a":{"b":["[REDACTED] ok"]}})"},
      {"a secret key with a non-string value leaves the next string alone", R"({"token":7,"x":"plain"})",
       R"({"token":7,"x":"plain"})"},
      {"untouched strings keep their bytes and spacing", R"({ "a" : "caf\u00e9" , "b" : [ "x" ] })",
       R"({ "a" : "caf\u00e9" , "b" : [ "x" ] })"},
      {"text that is not JSON gets the table over the whole text", "password=abc rest " + ghp,
       "[REDACTED] rest [REDACTED]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redact_journal_payload(c.in), c.out) << c.name;
  }
}
