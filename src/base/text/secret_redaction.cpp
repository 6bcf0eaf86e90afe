/*
 * Compiles the JSON rule table into RE2 patterns on first use and runs them one after another over
 * a copy of the text. Redaction and the rule listing share that one compiled list. HTML escaping
 * is independent of it.
 */
#include "base/text/secret_redaction.hpp"

#include <memory>

#include <nlohmann/json.hpp>
#include <re2/re2.h>


namespace vorn {

// The table's JSON text, generated from the engine's file at build time.
extern const char* const REDACTION_RULES_JSON;

namespace {

struct Rule {
  std::string name;
  std::unique_ptr<RE2> re;
};

// Resumes after each match in the source, so text that was inserted is not searched again. `from`
// must not be empty, or `pos` would never advance.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t at = s.find(from, pos);
    if (at == std::string::npos) break;
    out.append(s, pos, at - pos);
    out.append(to);
    pos = at + from.size();
  }
  out.append(s, pos, std::string::npos);
  return out;
}

const std::vector<Rule>& rules() {
  // A function-local static: built once, on the first call, also when several threads arrive
  // together.
  static const std::vector<Rule> compiled = [] {
    std::vector<Rule> out;
    auto table = nlohmann::json::parse(REDACTION_RULES_JSON, nullptr, /*allow_exceptions=*/false);
    if (!table.is_object() || !table.contains("rules") || !table["rules"].is_array()) return out;
    const std::string ws = table.value("whiteSpace", std::string());
    for (const auto& r : table["rules"]) {
      if (!r.is_object()) continue;
      std::string pattern = r.value("pattern", std::string());
      // The table's white-space characters become a character class, and {NWS} its negation.
      // "{NWS}" does not contain "{WS}", so the first replacement leaves it intact.
      pattern = replace_all(std::move(pattern), "{WS}", "[" + ws + "]");
      pattern = replace_all(std::move(pattern), "{NWS}", "[^" + ws + "]");
      RE2::Options options;
      options.set_log_errors(false);
      options.set_case_sensitive(!r.value("ignoreCase", false));
      // A rule that failed to compile is kept too, so that redaction_rule_info can report it;
      // redact_secrets skips it.
      out.push_back(Rule{r.value("name", std::string()), std::make_unique<RE2>(pattern, options)});
    }
    return out;
  }();
  return compiled;
}

}  // namespace

std::string redact_secrets(std::string_view text) {
  std::string out(text);
  // GlobalReplace reads a backslash in the replacement as a group reference; the marker has none
  // and goes in literally.
  const re2::StringPiece marker(REDACTION_MARKER.data(), REDACTION_MARKER.size());
  for (const Rule& rule : rules()) {
    if (rule.re->ok()) RE2::GlobalReplace(&out, *rule.re, marker);
  }
  return out;
}

// A single pass over the input, so the "&" of an entity just written is not escaped again: "<&"
// gives "&lt;&amp;".
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::vector<RedactionRuleInfo> redaction_rule_info() {
  std::vector<RedactionRuleInfo> out;
  for (const Rule& rule : rules()) out.push_back({rule.name, rule.re->ok()});
  return out;
}

}  // namespace vorn
