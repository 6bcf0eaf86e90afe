// test-labels: unit
#include "commands/brain/project_gitignore.hpp"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "support/project_test_env.hpp"

using vorn::commands::brain::ensure_project_gitignore_excludes_scaffolding;
using vorn::test::read_file_text;
using vorn::test::write_file_text;

TEST(ProjectGitignore, AddsOnlyTheMissingLines) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::string after;
  } cases[] = {
      {"no file", std::nullopt, ".vorn/\n.vornbrain/\n"},
      {"empty file", std::string(""), ".vorn/\n.vornbrain/\n"},
      {"no final newline", std::string("node_modules"), "node_modules\n.vorn/\n.vornbrain/\n"},
      {"crlf with .vorn/", std::string("a\r\n.vorn/\r\nb\r\n"), "a\r\n.vorn/\r\nb\r\n.vornbrain/\n"},
      {"both present with blanks", std::string("  .vorn/ \t\r\n\xE2\x80\x83.vornbrain/\n"),
       "  .vorn/ \t\r\n\xE2\x80\x83.vornbrain/\n"},
      {"look-alikes do not count", std::string("# .vorn/\n.vorn\n/.vorn/\n.vorn/*\n.VORNBRAIN/\n"),
       "# .vorn/\n.vorn\n/.vorn/\n.vorn/*\n.VORNBRAIN/\n.vorn/\n.vornbrain/\n"},
      {"only the second missing, order kept", std::string(".vornbrain/\n"), ".vornbrain/\n.vorn/\n"},
  };
  for (const auto& c : cases) {
    vorn::test::TempDir tmp;
    auto file = tmp.path / ".gitignore";
    if (c.before) write_file_text(file, *c.before);
    ensure_project_gitignore_excludes_scaffolding(tmp.str());
    EXPECT_EQ(read_file_text(file), c.after) << c.name;
    // Idempotent: a second call changes nothing.
    ensure_project_gitignore_excludes_scaffolding(tmp.str());
    EXPECT_EQ(read_file_text(file), c.after) << c.name;
  }
}

TEST(ProjectGitignore, CompleteFileIsNotRewritten) {
  vorn::test::TempDir tmp;
  auto file = tmp.path / ".gitignore";
  write_file_text(file, ".vorn/\n.vornbrain/\n");
  auto old_time = std::filesystem::last_write_time(file) - std::chrono::hours(1);
  std::filesystem::last_write_time(file, old_time);
  ensure_project_gitignore_excludes_scaffolding(tmp.str());
  EXPECT_EQ(std::filesystem::last_write_time(file), old_time);
}

TEST(ProjectGitignore, UnreadableFileIsLeftAloneWithAWarning) {
  std::vector<std::string> warnings;
  vorn::log::install([&](const vorn::log::Record& r) {
    if (r.target == "app_lib::commands::brain::project_gitignore" && r.level == vorn::log::Level::Warn) {
      warnings.emplace_back(r.message);
    }
  });
  vorn::test::TempDir tmp;
  auto file = tmp.path / ".gitignore";
  write_file_text(file, "caf\xE9\n");
  ensure_project_gitignore_excludes_scaffolding(tmp.str());
  EXPECT_EQ(read_file_text(file), "caf\xE9\n");

  vorn::test::TempDir tmp2;
  std::filesystem::create_directory(tmp2.path / ".gitignore");
  ensure_project_gitignore_excludes_scaffolding(tmp2.str());
  EXPECT_TRUE(std::filesystem::is_directory(tmp2.path / ".gitignore"));
  vorn::log::install({});

  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "ensure_project_gitignore_excludes_scaffolding: failed to read " + file.string() +
                             ": stream did not contain valid UTF-8 — leaving it untouched");
  EXPECT_EQ(warnings[1].rfind("ensure_project_gitignore_excludes_scaffolding: failed to read " +
                                  (tmp2.path / ".gitignore").string() + ": ",
                              0),
            0u);
}

// A repository may commit ".gitignore" as a link to a file outside itself;
// registering it must not append to that file.
TEST(ProjectGitignore, LinkIsNeitherFollowedNorReplaced) {
  std::vector<std::string> warnings;
  vorn::log::install([&](const vorn::log::Record& r) {
    if (r.target == "app_lib::commands::brain::project_gitignore" && r.level == vorn::log::Level::Warn) {
      warnings.emplace_back(r.message);
    }
  });
  vorn::test::TempDir tmp;
  auto victim = tmp.path / "victim.txt";
  write_file_text(victim, "precious");
  auto project = tmp.path / "project";
  std::filesystem::create_directory(project);
  std::filesystem::create_symlink("../victim.txt", project / ".gitignore");
  ensure_project_gitignore_excludes_scaffolding(project.string());
  vorn::log::install({});

  EXPECT_EQ(read_file_text(victim), "precious");
  EXPECT_TRUE(std::filesystem::is_symlink(project / ".gitignore"));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "ensure_project_gitignore_excludes_scaffolding: failed to read " +
                             (project / ".gitignore").string() + ": " + std::strerror(ELOOP) +
                             " — leaving it untouched");
}
