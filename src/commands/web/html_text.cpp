#include "commands/web/html_text.hpp"

#include <re2/re2.h>

#include <array>
#include <utility>

#include <fmt/core.h>

#include "base/text/white_space.hpp"

namespace vorn::commands::web {

namespace {

RE2::Options quiet_options() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

// Deletes the matches of `re` whose second group `keep` does not accept;
// group 1 marks where the search goes on after a kept match, so that a
// match beginning inside it is still found. This is the form of a pattern
// with a negative look-ahead after group 1: a start whose look-ahead fails
// is skipped, every later start is still tried.
std::string delete_matches_unless(std::string_view text, const RE2& re, const RE2& keep) {
  if (!re.ok() || !keep.ok() || re.NumberOfCapturingGroups() < 2) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t pos = 0;
  const re2::StringPiece input(text.data(), text.size());
  re2::StringPiece m[3];
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, m, 3)) {
    const auto start = static_cast<std::size_t>(m[0].data() - text.data());
    const auto end = start + m[0].size();
    if (RE2::PartialMatch(m[2], keep)) {
      pos = static_cast<std::size_t>(m[1].data() - text.data());
      if (pos <= start) pos = start + 1;
      continue;
    }
    out.append(text.substr(copied, start - copied));
    copied = end;
    pos = end > start ? end : end + 1;
  }
  if (copied < text.size()) out.append(text.substr(copied));
  return out;
}

constexpr std::array<const char*, 11> REMOVED_ELEMENTS = {"script", "style", "noscript", "iframe", "svg", "math",
                                                          "template", "nav", "header", "footer", "aside"};
constexpr std::array<const char*, 6> FURNITURE_ELEMENTS = {"div", "section", "span", "p", "ul", "ol"};
constexpr const char* FURNITURE_WORDS =
    "(?i)cookie|consent|gdpr|banner|advert|ad-|ads|popup|modal|overlay|sidebar|social|share|newsletter|subscribe";

std::string element_pattern(std::string_view name) { return fmt::format("(?is)<{0}\\b[^>]*>.*?</{0}>", name); }

struct Entity {
  std::string_view name;
  std::string_view text;
};
constexpr std::array<Entity, 18> ENTITIES = {{
    {"&amp;", "&"},
    {"&lt;", "<"},
    {"&gt;", ">"},
    {"&quot;", "\""},
    {"&#39;", "'"},
    {"&apos;", "'"},
    {"&nbsp;", " "},
    {"&mdash;", "\u2014"},
    {"&ndash;", "\u2013"},
    {"&hellip;", "\u2026"},
    {"&laquo;", "\u00AB"},
    {"&raquo;", "\u00BB"},
    {"&copy;", "\u00A9"},
    {"&reg;", "\u00AE"},
    {"&trade;", "\u2122"},
    {"&deg;", "\u00B0"},
    {"&times;", "\u00D7"},
    {"&divide;", "\u00F7"},
}};

// Trimmed lines, one "\n" after each; a run of empty lines becomes one "\n";
// the whole trimmed.
std::string collapse_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_blank_run = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = trim_white_space(text.substr(start, nl - start));
    if (line.empty()) {
      if (!in_blank_run) out += '\n';
      in_blank_run = true;
    } else {
      out.append(line);
      out += '\n';
      in_blank_run = false;
    }
    if (nl == text.size()) break;
    start = nl + 1;
  }
  return std::string(trim_white_space(out));
}

}  // namespace

std::string regex_replace_all(std::string_view text, std::string_view pattern) {
  RE2 re(re2::StringPiece(pattern.data(), pattern.size()), quiet_options());
  std::string out(text);
  if (!re.ok()) return out;
  RE2::GlobalReplace(&out, re, "");
  return out;
}

std::string decode_html_entities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, amp - i));
    std::string_view rest = text.substr(amp);
    bool replaced = false;
    for (const Entity& e : ENTITIES) {
      if (rest.starts_with(e.name)) {
        out.append(e.text);
        i = amp + e.name.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      out += '&';
      i = amp + 1;
    }
  }
  return out;
}

std::string clean_html_for_reading(std::string_view html) {
  std::string text(html);
  for (const char* name : REMOVED_ELEMENTS) text = regex_replace_all(text, element_pattern(name));
  text = regex_replace_all(text, "<!--.*?-->");
  // Page furniture: one pattern per element name (a closing tag of the same
  // name ends each block).
  for (const char* name : FURNITURE_ELEMENTS) {
    text = regex_replace_all(
        text, fmt::format("(?is)<{0}\\b[^>]*class\\s*=\\s*[\"'][^\"']*(?:{1})[^\"']*[\"'][^>]*>.*?</{0}>", name,
                          FURNITURE_WORDS));
  }
  text = regex_replace_all(text, element_pattern("form"));
  text = regex_replace_all(text, "(?i)\\s+on\\w+\\s*=\\s*[\"'][^\"']*[\"']");
  text = regex_replace_all(text, "(?i)\\s+style\\s*=\\s*[\"'][^\"']*[\"']");
  text = regex_replace_all(text, "(?i)\\s+class\\s*=\\s*[\"'][^\"']*[\"']");
  text = regex_replace_all(text, "(?i)\\s+id\\s*=\\s*[\"'][^\"']*[\"']");
  {
    // Data attributes, but for those named data-cortesa...
    RE2 data("(?i)\\s+data-(([a-z0-9-]+))\\s*=\\s*[\"'][^\"']*[\"']", quiet_options());
    RE2 keep("(?i)^cortesa", quiet_options());
    text = delete_matches_unless(text, data, keep);
  }
  {
    // Role attributes, but for the values doc-warning... and doc-note...
    RE2 role("(?i)\\s+(role)\\s*=\\s*[\"']([^\"']*)[\"']", quiet_options());
    RE2 keep("(?i)^(?:doc-warning|doc-note)", quiet_options());
    text = delete_matches_unless(text, role, keep);
  }
  text = decode_html_entities(text);
  return collapse_lines(text);
}

std::string strip_html_tags(std::string_view text) {
  std::string out = regex_replace_all(text, "(?is)<[^>]+>");
  out = decode_html_entities(out);
  return std::string(trim_white_space(out));
}

}  // namespace vorn::commands::web
