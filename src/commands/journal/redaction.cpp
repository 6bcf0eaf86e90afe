#include "commands/journal/redaction.hpp"

#include <array>
#include <memory>

#include <re2/re2.h>

namespace vorn::commands::journal {
namespace {

// Unicode white space (the White_Space property); RE2's \s is ASCII only.
#define VORN_WS "[\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}]"

struct Rule {
  std::unique_ptr<RE2> re;
  std::string rewrite;
};

std::unique_ptr<RE2> compile(const char* pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, options);
  return re;
}

const std::array<Rule, 4>& rules() {
  static const std::array<Rule, 4> compiled = [] {
    return std::array<Rule, 4>{
        // Bearer tokens, Base64 characters included.
        Rule{compile("(?i)(bearer" VORN_WS "+)[a-z0-9._\\-+/=]{8,}"), "\\1[REDACTED]"},
        // "sk-" keys. A key that starts a word may carry "-" and "_" in its body
        // ("sk-proj-…", "sk-ant-api03-…"); elsewhere (inside a word such as
        // "task-…") only the plain letters-and-digits form counts, so ordinary
        // kebab-case names are not taken for keys.
        Rule{compile("\\bsk-[A-Za-z0-9_\\-]{16,}|sk-[A-Za-z0-9]{16,}"), "[REDACTED]"},
        // String values of secret JSON fields, escaped characters included.
        Rule{compile("(?is)(\"(?:api[_-]?key|token|secret|password|authorization)\"" VORN_WS "*:" VORN_WS
                     "*\")(?:[^\"\\\\]|\\\\.)+(\")"),
             "\\1[REDACTED]\\2"},
        // JSON web tokens.
        Rule{compile("eyJ[A-Za-z0-9_\\-]{10,}\\.[A-Za-z0-9_\\-]{10,}\\.[A-Za-z0-9_\\-]{5,}"), "[REDACTED]"},
    };
  }();
  return compiled;
}

}  // namespace

std::string redact_journal_payload(std::string_view payload) {
  std::string text(payload);
  for (const Rule& rule : rules()) {
    if (rule.re->ok()) RE2::GlobalReplace(&text, *rule.re, rule.rewrite);
  }
  return text;
}

}  // namespace vorn::commands::journal
