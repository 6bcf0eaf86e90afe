#include "commands/journal/redaction.hpp"

#include <array>
#include <memory>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/text/secret_redaction.hpp"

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

// The payload's own four rules, on any text.
std::string apply_journal_rules(std::string text) {
  for (const Rule& rule : rules()) {
    if (rule.re->ok()) RE2::GlobalReplace(&text, *rule.re, rule.rewrite);
  }
  return text;
}

// Names of members whose string value is a secret whatever it holds, compared
// on the decoded key in any case.
bool is_secret_field(const std::string& key) {
  static const RE2 names("(?i)api[_-]?key|token|secret|password|authorization|access[_-]?token");
  return RE2::FullMatch(key, names);
}

// The end of the JSON string token that starts at text[at] (a double quote):
// the index just past its closing quote.
std::size_t string_token_end(const std::string& text, std::size_t at) {
  std::size_t i = at + 1;
  while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
  return i < text.size() ? i + 1 : text.size();
}

std::size_t skip_blanks(const std::string& text, std::size_t i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  return i;
}

std::string decode_string_token(std::string_view token) {
  auto v = nlohmann::json::parse(token, nullptr, /*allow_exceptions=*/false);
  return v.is_string() ? v.get<std::string>() : std::string();
}

std::string encode_string(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A payload that is one JSON text: every string is judged by what it says,
// not how it is spelled ("\u0073k-…" is an "sk-" key, a key "pass\u0077ord"
// names a password). A string value of a secret member becomes the marker;
// every other string whose decoded text the rules change is written anew,
// redacted. Everything else keeps its bytes.
std::string redact_json_strings(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  bool secret_value_next = false;
  while (i < text.size()) {
    if (text[i] != '"') {
      out += text[i++];
      continue;
    }
    const std::size_t end = string_token_end(text, i);
    const std::string_view token(text.data() + i, end - i);
    const std::size_t after = skip_blanks(text, end);
    const bool is_key = after < text.size() && text[after] == ':';
    const std::string decoded = decode_string_token(token);
    if (is_key) {
      out.append(token);
      secret_value_next = is_secret_field(decoded);
    } else if (secret_value_next && !decoded.empty()) {
      out += "\"[REDACTED]\"";
      secret_value_next = false;
    } else {
      secret_value_next = false;
      std::string redacted = redact_secrets(apply_journal_rules(decoded));
      if (redacted != decoded) out += encode_string(redacted);
      else out.append(token);
    }
    i = end;
    // A member's value that is not a string ends the wait for one.
    if (!is_key) continue;
    const std::size_t value_at = skip_blanks(text, after + 1);
    if (value_at >= text.size() || text[value_at] != '"') secret_value_next = false;
  }
  return out;
}

}  // namespace

std::string redact_journal_payload(std::string_view payload) {
  std::string text = apply_journal_rules(std::string(payload));
  // Then the secret table shared with the brain: string by string, decoded,
  // when the payload is JSON (a rule that runs to the next blank would
  // otherwise swallow quotes and brackets); over the whole text otherwise.
  if (nlohmann::json::accept(text)) return redact_json_strings(text);
  return redact_secrets(text);
}

}  // namespace vorn::commands::journal
