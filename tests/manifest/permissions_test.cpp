// test-labels: unit
#include <algorithm>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "manifest/manifest.hpp"
#include "manifest/permissions.hpp"

using namespace vorn::manifest;

namespace {
// Built on first use and shared by const reference, since the tests below just read it.
const PermissionTable& table() {
  static const PermissionTable t = build_permission_table();
  return t;
}
// The application's own content as caller, which has no page address. Remote callers in the cases
// below are written as false with a URL.
const CallerOrigin kLocal{true, ""};
}  // namespace

TEST(PermissionTable, HoldsTheGrantedCommandsOfEachModule) {
  const PermissionTable& t = table();
  // This counts commands, while the loop below also counts grants. There are 102 commands and 103
  // grants, because plugin:dialog|message is granted twice.
  EXPECT_EQ(t.allow_table.size(), 102u);
  std::size_t grants = 0;
  std::map<std::string, int> per_module;
  for (const auto& [key, list] : t.allow_table) {
    grants += list.size();
    auto split = split_plugin_command(key);
    ASSERT_TRUE(split) << key;
    ++per_module[split->first];
    for (const CommandGrant& g : list) {
      // Every grant has the same narrow shape: local content, the window pattern "main", no
      // webview pattern and no scope. A grant that reached another window or a remote page would
      // fail here.
      EXPECT_TRUE(std::holds_alternative<LocalContext>(g.context));
      ASSERT_EQ(g.window_patterns.size(), 1u);
      EXPECT_EQ(g.window_patterns[0].source(), "main");
      EXPECT_TRUE(g.webview_patterns.empty());
      EXPECT_FALSE(g.scope_ref);
    }
  }
  EXPECT_EQ(grants, 103u);
  EXPECT_EQ(t.allow_table.at("plugin:dialog|message").size(), 2u);
  // Counts keys and not grants, so dialog has 2 although its commands carry 3 grants. The numbers
  // add up to the 102 keys above.
  EXPECT_EQ(per_module, (std::map<std::string, int>{
                            {"app", 8}, {"deep-link", 1}, {"dialog", 2}, {"event", 4},
                            {"image", 5}, {"menu", 22}, {"os", 1}, {"path", 8}, {"process", 1},
                            {"resources", 1}, {"shell", 1}, {"tray", 12}, {"updater", 4},
                            {"webview", 4}, {"window", 28}}));
  EXPECT_TRUE(t.deny_table.empty() && t.command_scopes.empty() && t.global_scopes.empty());
  EXPECT_FALSE(t.app_commands_checked);
  // The catalogue lists what could be granted and the allow table what is. "log" is in the first
  // but absent from the counts above, so its commands are refused below.
  EXPECT_TRUE(t.catalogue.contains("log"));
  EXPECT_EQ(t.catalogue.at("core").default_set.size(), 9u);
  // Even an empty asset table gives the same permissions, so they do not depend on the embedded
  // assets.
  EXPECT_EQ(manifest_thread_main(vorn::assets::EmbeddedAssetTable{}).permissions, t);
}

TEST(PermissionTable, RefusesWhatItDoesNotGrant) {
  const PermissionTable& t = table();
  struct Case {
    const char* command;
    const char* window;
    CallerOrigin origin;
    bool allowed;
  };
  // The first two rows are allowed. The refusals that follow change one thing at a time: a command
  // without a grant, a window label that differs in case or length or is empty, a remote origin,
  // and the case of the command name.
  const Case cases[] = {
      {"plugin:window|title", "main", kLocal, true},
      {"plugin:app|version", "main", kLocal, true},
      {"plugin:window|set_title", "main", kLocal, false},
      {"plugin:window|close", "main", kLocal, false},
      {"plugin:log|log", "main", kLocal, false},
      {"plugin:os|hostname", "main", kLocal, false},
      {"plugin:process|exit", "main", kLocal, false},
      {"plugin:window|title", "Main", kLocal, false},
      {"plugin:window|title", "main2", kLocal, false},
      {"plugin:window|title", "", kLocal, false},
      {"plugin:window|title", "main", CallerOrigin{false, "https://example.test/"}, false},
      {"plugin:window|Title", "main", kLocal, false},
      // Application commands from our own content are not looked up...
      {"get_startup_recovery_state", "main", kLocal, true},
      {"get_startup_recovery_state", "other", kLocal, true},
      // ...but the same command from a remote page is, and nothing grants it.
      {"get_startup_recovery_state", "main", CallerOrigin{false, "http://127.0.0.1:9/x"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + std::string(" from ") + c.window);
    // The same label is passed for both label arguments, so each case describes a caller whose two
    // labels agree.
    auto r = t.authorize(c.command, c.window, c.window, c.origin);
    EXPECT_EQ(r.has_value(), c.allowed);
    // The error is read on refusal alone, as a result with a value has none. Its text names the
    // full command and is the same whether the command, the window or the origin was at fault.
    if (!c.allowed) {
      EXPECT_EQ(r.error(), "Command " + std::string(c.command) + " not allowed by ACL");
    }
  }
  EXPECT_EQ(t.authorize("plugin:window|set_title", "main", "main", kLocal).error(),
            "Command plugin:window|set_title not allowed by ACL");
  // Success returns the grants that matched and not just a yes, so the command granted twice gives
  // two.
  EXPECT_EQ(t.authorize("plugin:dialog|message", "main", "main", kLocal)->size(), 2u);
  EXPECT_EQ(t.check_command_access("plugin:event|listen", "main", "main", kLocal)->size(), 1u);
}

TEST(PermissionTable, LabelPatterns) {
  struct Case {
    const char* pattern;
    const char* label;
    bool match;
  };
  // A pattern must cover the whole label. '*' takes any run, also an empty one; '?' takes exactly
  // one character, so "m?in" does not match "min". In "a*b*c" the stars take "X" and "Y" of
  // "aXbYc", while "aXbY" fails for want of a final "c".
  const Case cases[] = {
      {"main", "main", true},     {"main", "Main", false},     {"main", "mainx", false},
      {"ma*", "main", true},      {"ma*", "ma", true},         {"*", "", true},
      {"m?in", "main", true},     {"m?in", "min", false},      {"[lm]ain", "lain", true},
      {"[!m]ain", "main", false}, {"[a-c]x", "bx", true},      {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbY", false},
  };
  for (const Case& c : cases) {
    auto p = LabelPattern::compile(c.pattern);
    ASSERT_TRUE(p) << c.pattern;
    EXPECT_EQ(p->matches(c.label), c.match) << c.pattern << " ~ " << c.label;
  }
  // Malformed patterns are refused when compiled, before any label is tried: first an unclosed
  // bracket, then a range that runs backwards.
  EXPECT_FALSE(LabelPattern::compile("[abc"));
  EXPECT_FALSE(LabelPattern::compile("[z-a]"));
}

TEST(PermissionTable, SplitsPluginCommandNames) {
  EXPECT_EQ(split_plugin_command("plugin:window|title"), (std::pair<std::string, std::string>{"window", "title"}));
  // A second '|' ends the command, and the rest is dropped from the result.
  EXPECT_EQ(split_plugin_command("plugin:a|b|c"), (std::pair<std::string, std::string>{"a", "b"}));
  // Both the "plugin:" prefix and a '|' are required; without either of them there is no result.
  EXPECT_FALSE(split_plugin_command("window|title"));
  EXPECT_FALSE(split_plugin_command("plugin:window"));
}

// The allow table is the resolution of the application's grants against the
// catalogue: the default sets of the core modules and of deep-link, shell and
// updater, and single permissions of dialog, os and process.
TEST(PermissionTable, AllowTableIsTheResolutionOfTheCatalogue) {
  const PermissionTable& t = table();
  const std::vector<std::pair<std::string, std::string>> grants = {
      {"core:app", "default"},      {"core:event", "default"},   {"core:image", "default"},
      {"core:menu", "default"},     {"core:path", "default"},    {"core:resources", "default"},
      {"core:tray", "default"},     {"core:webview", "default"}, {"core:window", "default"},
      {"deep-link", "default"},     {"shell", "default"},        {"updater", "default"},
      {"dialog", "allow-open"},     {"dialog", "allow-message"}, {"dialog", "allow-ask"},
      {"os", "allow-locale"},       {"process", "allow-restart"}};
  std::map<std::string, int> resolved;
  for (const auto& [module, id] : grants) {
    const CatalogueModule& mod = t.catalogue.at(module);
    // "default" is not looked up as a permission. It stands for the identifiers in the module's
    // default set, while any other id stands for itself.
    std::vector<std::string> ids = id == "default" ? mod.default_set : std::vector<std::string>{id};
    // The catalogue writes core modules with a prefix that command names lack: "core:window" loses
    // its first 5 characters and gives keys such as "plugin:window|title".
    const std::string name = module.starts_with("core:") ? module.substr(5) : module;
    for (const std::string& pid : ids) {
      auto p = std::find_if(mod.permissions.begin(), mod.permissions.end(),
                            [&](const CataloguePermission& x) { return x.identifier == pid; });
      // An identifier that its own module does not define stops the test, and also guards the
      // dereference below.
      ASSERT_NE(p, mod.permissions.end()) << module << ":" << pid;
      // Counts instead of collecting names, so a command reached through two permissions gives 2,
      // as plugin:dialog|message must.
      for (const std::string& c : p->allow_commands) ++resolved["plugin:" + name + "|" + c];
    }
  }
  std::map<std::string, int> table_counts;
  for (const auto& [key, list] : t.allow_table) table_counts[key] = static_cast<int>(list.size());
  // Comparing the maps works both ways: a grant missing from the table fails, and so does one that
  // the catalogue does not explain.
  EXPECT_EQ(resolved, table_counts);
}
