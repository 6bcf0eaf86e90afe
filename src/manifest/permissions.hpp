#pragma once
// Which of the shell's own commands ("plugin:<module>|<command>") the web
// interface may call, from which window and from which content.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace vorn::manifest {

// A wildcard pattern over window or web-view labels: `*` any run of
// characters, `?` one character, `[...]` a character class (`!` or `^` first
// negates, `a-z` ranges). The whole label must match; case matters.
class LabelPattern {
 public:
  // Fails for a malformed pattern (an unclosed class).
  static Result<LabelPattern> compile(std::string source);
  bool matches(std::string_view label) const;
  const std::string& source() const { return source_; }
  bool operator==(const LabelPattern& o) const { return source_ == o.source_; }

 private:
  struct Token {
    enum class Kind { Literal, AnyOne, AnyRun, Class } kind;
    char ch = 0;
    bool negated = false;
    std::vector<std::pair<char, char>> ranges;
  };
  bool match_from(std::size_t ti, std::string_view label, std::size_t li) const;
  std::string source_;
  std::vector<Token> tokens_;
};

// The application's own content, or a remote page matching a URL pattern.
struct LocalContext {
  bool operator==(const LocalContext&) const = default;
};
struct RemoteContext {
  LabelPattern url_pattern;  // matched against the page URL
  bool operator==(const RemoteContext&) const = default;
};
using GrantContext = std::variant<LocalContext, RemoteContext>;

struct CommandGrant {
  GrantContext context;
  std::vector<LabelPattern> window_patterns;
  std::vector<LabelPattern> webview_patterns;
  std::optional<std::uint64_t> scope_ref;
  bool operator==(const CommandGrant&) const = default;
};

// A scope limiting a command's arguments (none in this program).
struct Scope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  bool operator==(const Scope&) const = default;
};

// The shell's permission catalogue: per module key ("core:window", "dialog",
// ...) its permissions and its default set. Carried for reference only.
struct CataloguePermission {
  std::string identifier;
  std::string description;
  std::vector<std::string> allow_commands;
  std::vector<std::string> deny_commands;
  bool operator==(const CataloguePermission&) const = default;
};
struct CatalogueModule {
  std::vector<CataloguePermission> permissions;
  std::string default_identifier = "default";
  std::string default_description;
  std::vector<std::string> default_set;  // permission identifiers or sets
  bool operator==(const CatalogueModule&) const = default;
};
using PermissionCatalogue = std::map<std::string, CatalogueModule>;

// Who is calling: the application's own content, or a remote page.
struct CallerOrigin {
  bool local = true;
  std::string url;  // the calling page's URL when remote
};

struct PermissionTable {
  std::map<std::string, std::vector<CommandGrant>> allow_table;
  std::map<std::string, std::vector<CommandGrant>> deny_table;
  std::map<std::uint64_t, Scope> command_scopes;
  std::map<std::string, Scope> global_scopes;
  bool app_commands_checked = false;
  PermissionCatalogue catalogue;

  bool operator==(const PermissionTable&) const = default;

  // The grants of `command` (full name) that admit the caller, or nothing
  // (refused). The deny table is consulted first.
  std::optional<std::vector<CommandGrant>> check_command_access(
      std::string_view command, std::string_view window_label, std::string_view webview_label,
      const CallerOrigin& origin) const;

  // The whole check a call goes through: an application command (no
  // "plugin:" prefix) from the application's own content passes without a
  // lookup (empty grant list); everything else must be admitted, or the call
  // is refused with "Command {} not allowed by ACL".
  Result<std::vector<CommandGrant>> authorize(std::string_view command,
                                              std::string_view window_label,
                                              std::string_view webview_label,
                                              const CallerOrigin& origin) const;
};

// "Command {} not allowed by ACL" for `command`.
std::string not_allowed_text(std::string_view command);

// Splits "plugin:<module>|<command>[|...]" into module and command; nothing
// for a name without the prefix or the "|".
std::optional<std::pair<std::string, std::string>> split_plugin_command(std::string_view command);

// The table of this program: 102 commands granted to the window "main".
PermissionTable build_permission_table();

}  // namespace vorn::manifest
