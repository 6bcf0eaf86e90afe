/*
 * Decides whether a call from the web interface may run, by matching window and web-view labels
 * against compiled wildcard patterns. A call enters through authorize, which lets some application
 * commands straight through and sends the rest to check_command_access; that looks the full
 * command name up in the deny table and then the allow table, and tests each grant's context and
 * labels. The tables are filled once by build_permission_table from a constant list of modules and
 * commands, and the checks only read them. A command with no entry in the allow table is refused.
 */
#include "manifest/permissions.hpp"

#include <stdexcept>

namespace vorn::manifest {

// ---- LabelPattern --------------------------------------------------------------

Result<LabelPattern> LabelPattern::compile(std::string source) {
  // Each pass of the loop adds one token, so "a[0-9]*" becomes a literal 'a', a class with the
  // range 0-9 and an AnyRun. There is no escape character; a literal star is written as the class
  // "[*]".
  LabelPattern p;
  const std::string& s = source;
  for (std::size_t i = 0; i < s.size(); ++i) {
    Token t{};
    if (s[i] == '*') {
      t.kind = Token::Kind::AnyRun;
    } else if (s[i] == '?') {
      t.kind = Token::Kind::AnyOne;
    } else if (s[i] == '[') {
      t.kind = Token::Kind::Class;
      std::size_t j = i + 1;
      if (j < s.size() && (s[j] == '!' || s[j] == '^')) {
        t.negated = true;
        ++j;
      }
      // A ']' in first position is a member of the class, not its end: "[]a]" matches ']' or 'a',
      // while "[]" fails as unclosed.
      bool first = true;
      bool closed = false;
      while (j < s.size()) {
        if (s[j] == ']' && !first) {
          closed = true;
          break;
        }
        first = false;
        char lo = s[j];
        char hi = lo;
        // A '-' forms a range only when a character other than ']' follows it. "[a-z]" gives one
        // range, while "[a-]" gives the two single members 'a' and '-', each stored as a range
        // whose ends are equal.
        if (j + 2 < s.size() && s[j + 1] == '-' && s[j + 2] != ']') {
          hi = s[j + 2];
          j += 2;
        }
        // A reversed range such as "[z-a]" also makes the whole pattern fail.
        if (hi < lo) return errf("invalid range pattern in \"{}\"", source);
        t.ranges.emplace_back(lo, hi);
        ++j;
      }
      if (!closed) return errf("unclosed character class in \"{}\"", source);
      // Leaves i on the closing ']', so the loop's own increment steps past the class.
      i = j;
    } else {
      t.kind = Token::Kind::Literal;
      t.ch = s[i];
    }
    p.tokens_.push_back(std::move(t));
  }
  // The move has to wait until the loop is done, because s refers to source and the error messages
  // quote it.
  p.source_ = std::move(source);
  return p;
}

// True when the tokens from ti onwards consume the label from li exactly to its end. Only AnyRun
// recurses, so the depth is bounded by the number of stars, but each further star multiplies the
// positions that may be tried.
bool LabelPattern::match_from(std::size_t ti, std::string_view label, std::size_t li) const {
  while (ti < tokens_.size()) {
    const Token& t = tokens_[ti];
    switch (t.kind) {
      case Token::Kind::AnyRun:
        // The bound includes label.size() so that a star can match nothing: "main*" accepts "main"
        // at k = 4, where no characters are left.
        for (std::size_t k = li; k <= label.size(); ++k) {
          if (match_from(ti + 1, label, k)) return true;
        }
        return false;
      case Token::Kind::AnyOne:
        if (li >= label.size()) return false;
        break;
      case Token::Kind::Literal:
        if (li >= label.size() || label[li] != t.ch) return false;
        break;
      case Token::Kind::Class: {
        if (li >= label.size()) return false;
        bool in = false;
        for (auto [lo, hi] : t.ranges) {
          if (label[li] >= lo && label[li] <= hi) in = true;
        }
        // Rejects both a plain class that lacks the character and a negated class that contains
        // it.
        if (in == t.negated) return false;
        break;
      }
    }
    ++ti;
    ++li;
  }
  // Leftover characters fail the match: pattern "main" on label "main2" stops at li = 4 of 5.
  return li == label.size();
}

bool LabelPattern::matches(std::string_view label) const { return match_from(0, label, 0); }

// ---- checks ------------------------------------------------------------------------

std::string not_allowed_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::optional<std::pair<std::string, std::string>> split_plugin_command(std::string_view command) {
  constexpr std::string_view kPrefix = "plugin:";
  if (command.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  const std::string_view rest = command.substr(kPrefix.size());
  const std::size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  std::string_view name = rest.substr(bar + 1);
  // Anything after a second '|' is dropped, so "plugin:shell|open|x" yields "shell" and "open".
  // Without a second bar, find returns npos and substr keeps the whole name.
  name = name.substr(0, name.find('|'));
  return std::pair{std::string(rest.substr(0, bar)), std::string(name)};
}

namespace {

// A local grant never admits a remote page, nor a remote grant local content. The std::get is
// reached only once LocalContext has been ruled out.
bool context_admits(const GrantContext& context, const CallerOrigin& origin) {
  if (std::holds_alternative<LocalContext>(context)) return origin.local;
  return !origin.local && std::get<RemoteContext>(context).url_pattern.matches(origin.url);
}

// One matching label of either kind is enough, so a grant with only window patterns admits every
// web view in a matching window. A grant with both lists empty admits nobody.
bool grant_admits(const CommandGrant& g, std::string_view window, std::string_view webview,
                  const CallerOrigin& origin) {
  if (!context_admits(g.context, origin)) return false;
  for (const LabelPattern& p : g.webview_patterns) {
    if (p.matches(webview)) return true;
  }
  for (const LabelPattern& p : g.window_patterns) {
    if (p.matches(window)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::vector<CommandGrant>> PermissionTable::check_command_access(
    std::string_view command, std::string_view window_label, std::string_view webview_label,
    const CallerOrigin& origin) const {
  const std::string key(command);
  if (auto d = deny_table.find(key); d != deny_table.end()) {
    // A single admitting deny grant refuses the call, whatever the allow table holds. A deny entry
    // whose grants don't fit this caller has no effect.
    for (const CommandGrant& g : d->second) {
      if (grant_admits(g, window_label, webview_label, origin)) return std::nullopt;
    }
  }
  auto a = allow_table.find(key);
  if (a == allow_table.end()) return std::nullopt;
  std::vector<CommandGrant> admitted;
  // Collects every admitting grant instead of stopping at the first; "plugin:dialog|message"
  // called locally from "main" returns two.
  for (const CommandGrant& g : a->second) {
    if (grant_admits(g, window_label, webview_label, origin)) admitted.push_back(g);
  }
  if (admitted.empty()) return std::nullopt;
  return admitted;
}

Result<std::vector<CommandGrant>> PermissionTable::authorize(std::string_view command,
                                                             std::string_view window_label,
                                                             std::string_view webview_label,
                                                             const CallerOrigin& origin) const {
  const bool app_command = command.substr(0, 7) != "plugin:";
  // An empty list here means success without a lookup, whereas check_command_access never returns
  // an empty list. This path skips the deny table too. A remote page calling an application
  // command still goes through the lookup.
  if (app_command && origin.local && !app_commands_checked) return std::vector<CommandGrant>{};
  auto grants = check_command_access(command, window_label, webview_label, origin);
  if (!grants) return err(not_allowed_text(command));
  return std::move(*grants);
}

// ---- the table of this program ---------------------------------------------------------

namespace {

// Each row feeds both the allow table, through module, and the catalogue, through catalogue_key.
// The two names can differ, as with "window" and "core:window".
struct ModuleGrants {
  std::string_view module;  // as in the command key
  std::string_view catalogue_key;
  std::initializer_list<std::string_view> commands;
};

// The commands the web interface may call, by module. Every one is granted
// to the window "main" for the application's own content.
const ModuleGrants kGranted[] = {
    {"app", "core:app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
      "supports_multiple_windows", "toolkit_version", "version"}},
    {"deep-link", "deep-link", {"get_current"}},
    {"dialog", "dialog", {"message", "open"}},
    {"event", "core:event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", "core:image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu", "core:menu",
     {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
      "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
      "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
      "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
    {"os", "os", {"locale"}},
    {"path", "core:path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
      "resolve_directory"}},
    {"process", "process", {"restart"}},
    {"resources", "core:resources", {"close"}},
    {"shell", "shell", {"open"}},
    {"tray", "core:tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
      "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
      "set_title", "set_tooltip", "set_visible"}},
    {"updater", "updater", {"check", "download", "download_and_install", "install"}},
    {"webview", "core:webview",
     {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window", "core:window",
     {"activity_name", "available_monitors", "current_monitor", "cursor_position",
      "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
      "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
      "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
      "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
      "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
};

std::vector<std::string> strings(std::initializer_list<std::string_view> list) {
  return std::vector<std::string>(list.begin(), list.end());
}

CataloguePermission allow(std::string id, std::initializer_list<std::string_view> commands) {
  return CataloguePermission{std::move(id), {}, strings(commands), {}};
}

// The catalogue the allow table was resolved from. For each module: one
// permission that allows its granted commands (the module's default set), and
// the separate permissions the application names for the dialog, os and
// process plug-ins; the log plug-in is present but nothing of it is granted.
PermissionCatalogue build_catalogue() {
  PermissionCatalogue c;
  for (const ModuleGrants& m : kGranted) {
    CatalogueModule mod;
    if (m.module == "dialog") {
      // "allow-ask" allows the same command as "allow-message", which is why
      // build_permission_table gives "message" two grants.
      mod.permissions = {allow("allow-open", {"open"}), allow("allow-message", {"message"}),
                         allow("allow-ask", {"message"})};
      mod.default_set = {"allow-open", "allow-message", "allow-ask"};
    } else if (m.module == "os") {
      // "allow-hostname" is only listed here; the allow table is built from kGranted, whose os row
      // holds just "locale", so "plugin:os|hostname" is refused.
      mod.permissions = {allow("allow-locale", {"locale"}), allow("allow-hostname", {"hostname"})};
      mod.default_set = {};
    } else if (m.module == "process") {
      mod.permissions = {allow("allow-restart", {"restart"}), allow("allow-exit", {"exit"})};
      mod.default_set = {};
    } else {
      mod.permissions = {allow("allow-all", m.commands)};
      mod.default_set = {"allow-all"};
    }
    c.emplace(std::string(m.catalogue_key), std::move(mod));
  }
  CatalogueModule log;
  log.permissions = {allow("allow-log", {"log"})};
  log.default_set = {"allow-log"};
  c.emplace("log", std::move(log));
  CatalogueModule core;
  // These entries name the default sets of other modules: a catalogue key such as "core:path"
  // followed by ":default". The module has no permissions of its own.
  core.default_set = {"core:path:default",   "core:event:default", "core:window:default",
                      "core:webview:default", "core:app:default",   "core:image:default",
                      "core:resources:default", "core:menu:default", "core:tray:default"};
  c.emplace("core", std::move(core));
  return c;
}

// The pattern has no wildcards, so only the exact label "main" matches. The web-view list stays
// empty and no scope is attached.
CommandGrant main_window_grant() {
  auto pattern = LabelPattern::compile("main");
  if (!pattern) throw std::logic_error("window pattern: " + pattern.error());
  return CommandGrant{LocalContext{}, {std::move(*pattern)}, {}, std::nullopt};
}

}  // namespace

// The deny table and both scope maps stay empty, so a refusal under this table comes from a
// missing allow entry or from a caller that doesn't fit the grant.
PermissionTable build_permission_table() {
  PermissionTable t;
  t.catalogue = build_catalogue();
  for (const ModuleGrants& m : kGranted) {
    for (std::string_view command : m.commands) {
      std::vector<CommandGrant> grants{main_window_grant()};
      // Two dialog permissions both allow message dialogs.
      if (m.module == "dialog" && command == "message") grants.push_back(main_window_grant());
      // The key must have exactly the form callers pass to authorize, such as "plugin:shell|open",
      // since the lookup does no pattern matching on command names.
      t.allow_table.emplace("plugin:" + std::string(m.module) + "|" + std::string(command),
                            std::move(grants));
    }
  }
  t.app_commands_checked = false;
  return t;
}

}  // namespace vorn::manifest
