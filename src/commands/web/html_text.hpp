#pragma once
// Turning web pages into text a person or a model can read: deleting by
// regular expressions, decoding the common entities, and the page cleaner of
// web fetch. Every pattern is matched by RE2 (an automaton, no backtracking),
// so a page full of tags that are never closed costs one pass per pattern,
// never a scan to its end per opening tag.
#include <string>
#include <string_view>

namespace vorn::commands::web {

// Every non-overlapping match of `pattern`, left to right, deleted. A pattern
// that does not compile leaves the text unchanged.
std::string regex_replace_all(std::string_view text, std::string_view pattern);

// One pass from left to right: &amp; &lt; &gt; &quot; &#39; &apos; &nbsp;
// (a plain space) &mdash; &ndash; &hellip; &laquo; &raquo; &copy; &reg;
// &trade; &deg; &times; &divide; become their characters, exactly as written
// (case-sensitive); replacements are not scanned again; every other "&" stays.
std::string decode_html_entities(std::string_view text);

// Lean markup of an HTML page: scripts, styles, navigation, page furniture,
// forms, comments and presentation attributes removed, entities decoded,
// lines trimmed and runs of blank lines collapsed to one.
std::string clean_html_for_reading(std::string_view html);

// Every tag deleted, entities decoded, white space around trimmed.
std::string strip_html_tags(std::string_view text);

}  // namespace vorn::commands::web
