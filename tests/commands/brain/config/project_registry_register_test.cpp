// test-labels: integ
#include "commands/brain/config/project_registry_register.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/git/runner.hpp"
#include "base/log.hpp"
#include "support/project_test_env.hpp"

namespace cfg = vorn::commands::brain::config;
using nlohmann::json;
using vorn::test::ProjectTestEnv;
using vorn::test::read_file_text;
using vorn::test::write_file_text;

namespace {

// Sets an environment variable for one scope.
struct ScopedEnv {
  std::string name;
  // nullopt records that the variable was not set at all. The destructor then unsets it again,
  // because writing back an empty string would leave it defined.
  std::optional<std::string> old;
  ScopedEnv(std::string n, const std::optional<std::string>& value) : name(std::move(n)) {
    // The old value is copied into a std::string before anything changes, since the pointer from
    // getenv need not stay valid once setenv or unsetenv runs.
    if (const char* v = std::getenv(name.c_str())) old = v;
    // A nullopt value means "run this scope with the variable absent", which differs from passing
    // an empty string.
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // Restores run in reverse order of construction, so nested scopes for the same variable unwind
  // to the outermost value.
  ~ScopedEnv() {
    if (old) {
      ::setenv(name.c_str(), old->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
};

// A git that cannot be run at all is recorded as a non-fatal failure and gives "", so the calling
// test goes on. The exit status is not looked at here: run_git also returns a value for a git that
// ran and exited non-zero.
std::string git_out(const std::string& dir, const std::vector<std::string>& args) {
  auto run = vorn::commands::git::run_git(dir, args);
  EXPECT_TRUE(run) << (run ? "" : run.error());
  if (!run) return {};
  // Line ends are cut from the tail alone, so one-line answers compare directly while inner breaks
  // stay: ".vorn/\n.vornbrain/\n" becomes ".vorn/\n.vornbrain/".
  std::string out = run->out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The guard is a temporary that lives until the return statement is done, so the lock is free
// again when the caller continues. Do not call this while holding a guard on the same registry.
std::size_t registry_size(ProjectTestEnv& env) { return (*env.registry->inner.lock())->open.size(); }

// The execute bits are needed for both uses: a program found through PATH must be executable, and
// git ignores a hook that is not. chmod is not filtered by the umask, so the mode is exactly 0755.
void make_executable(const std::filesystem::path& p, const std::string& text) {
  write_file_text(p, text);
  ::chmod(p.c_str(), 0755);
}

// An isolated git configuration, so that the user's own settings (hooks,
// signing, default branch) play no part.
struct IsolatedGit {
  // This must stay the first member: the initialiser of the next one reads dir.path. Destruction
  // runs the other way round, so both variables are restored before the folder object goes.
  vorn::test::TempDir dir;
  ScopedEnv global;
  // Turns off the system-wide configuration, while GIT_CONFIG_GLOBAL replaces the per-user file.
  // Both are needed, as git reads the two independently.
  ScopedEnv system{"GIT_CONFIG_NOSYSTEM", std::string("1")};
  // The text becomes the whole global configuration. The variables belong to this process and are
  // inherited by its children, so an instance has to exist before the first git call it should
  // affect.
  explicit IsolatedGit(const std::string& config_text = "")
      : global("GIT_CONFIG_GLOBAL", (dir.path / "gitconfig").string()) {
    write_file_text(dir.path / "gitconfig", config_text);
  }
};

}  // namespace

// Three spellings of one folder must end in the same canonical root and therefore the same id.
// Repeating a registration adds neither an entry nor an event, but it still tries to open the
// brain and still saves.
TEST(ProjectRegister, OneEntryAndOneEventForOneFolderHoweverWritten) {
  ProjectTestEnv env;
  auto repo = env.make_dir("Work/Repo");
  std::vector<std::string> debug_lines;
  // The sink keeps a reference to the local debug_lines and filters by target, so log lines from
  // other parts do not disturb the counts below.
  vorn::log::install(
      [&](const vorn::log::Record& r) {
        if (r.target == cfg::LOG_TARGET) debug_lines.emplace_back(r.message);
      },
      vorn::log::Level::Debug);

  auto first = cfg::project_register(env.app, repo);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->root, repo);
  EXPECT_EQ(first->id, cfg::project_id_for_root(repo));
  // The id is a SHA-1 digest in hex: 20 bytes at two digits each give 40 characters.
  EXPECT_EQ(first->id.size(), 40u);
  EXPECT_FALSE(first->brain_id.has_value());  // no brain engine answers here
  // Registering does not activate. That is a separate step, which set_project adds.
  EXPECT_FALSE(first->active);
  EXPECT_FALSE(first->git_init_note.has_value());
  EXPECT_EQ(read_file_text(std::filesystem::path(repo) / ".gitignore"), ".vorn/\n.vornbrain/\n");

  // The second registration (trailing "/", through a "." piece) still saves.
  std::filesystem::remove(env.registry_file());
  auto second = cfg::project_register(env.app, repo + "/");
  ASSERT_TRUE(second) << second.error();
  auto third = cfg::project_register(env.app, env.tmp.str() + "/Work/./Repo");
  ASSERT_TRUE(third) << third.error();
  // The installed sink refers to a local vector, so it is replaced by an empty one before the
  // captured lines are examined and the vector goes out of scope.
  vorn::log::install({});
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(third->id, first->id);
  EXPECT_EQ(registry_size(env), 1u);
  EXPECT_EQ(env.journal_count("project.registered"), 1u);
  auto registered_events = env.journalled("project.registered");
  EXPECT_EQ(registered_events[0].project_id, first->id);
  // The payload is compared as parsed JSON, so key order and spacing in the stored text do not
  // matter.
  EXPECT_EQ(json::parse(registered_events[0].payload), (json{{"root", repo}}));
  // The file was removed after the first registration, so whatever is loaded here was written by a
  // repeated one.
  auto saved = cfg::projects_registry_load(env.registry_file());
  ASSERT_TRUE(saved && saved->has_value());
  ASSERT_EQ((*saved)->open.size(), 1u);
  EXPECT_EQ((*saved)->open[0].root, repo);
  EXPECT_FALSE((*saved)->active.has_value());

  std::size_t not_ready = 0, registered = 0;
  for (const auto& l : debug_lines) {
    // rfind with position 0 is a "starts with" test, used because the reason after the colon
    // varies. The bool counts as 0 or 1 in the sum.
    not_ready += l.rfind("project_register: /brains/open not available yet for '" + repo + "': ", 0) == 0;
    registered += l == "project_register: registered '" + repo + "' (" + first->id + ")";
  }
  // One failed open for each of the three calls, but a single "registered" line, because the two
  // later calls found the entry already there.
  EXPECT_EQ(not_ready, 3u);
  EXPECT_EQ(registered, 1u);
}

// The link is resolved before the id is computed. Otherwise "alias" and "real" would hash to
// different ids and the same folder would be listed twice.
TEST(ProjectRegister, LinkedFolderRegistersUnderItsCanonicalRoot) {
  ProjectTestEnv env;
  auto real = env.make_dir("real");
  std::filesystem::create_directory_symlink(real, env.tmp.path / "alias");
  auto via_link = cfg::project_register(env.app, (env.tmp.path / "alias").string());
  ASSERT_TRUE(via_link) << via_link.error();
  EXPECT_EQ(via_link->root, real);
  auto direct = cfg::project_register(env.app, real);
  ASSERT_TRUE(direct);
  EXPECT_EQ(registry_size(env), 1u);
}

// Besides the messages, this checks that a refusal leaves no trace: no entry, no registry file, no
// .gitignore and no event.
TEST(ProjectRegister, RefusesWhatIsNoProjectFolder) {
  ProjectTestEnv env;
  auto home = env.make_dir("home");
  // HOME points at a temporary folder, so the home rule can be exercised without going near the
  // real one. It has to be set before project_register is called.
  ScopedEnv home_env("HOME", home);
  write_file_text(env.tmp.path / "file.txt", "x");
  struct Case {
    std::string path;
    std::string text;
  } cases[] = {
      {(env.tmp.path / "file.txt").string(),
       "project_register: '" + (env.tmp.path / "file.txt").string() + "' is not a directory"},
      {(env.tmp.path / "missing").string(),
       "project_register: '" + (env.tmp.path / "missing").string() + "' is not a directory"},
      {"", "project_register: '' is not a directory"},
      {"/", "project_register: '/' is a filesystem root, which cannot be a project"},
      {home + "/", "project_register: '" + home + "/' is the home folder, which cannot be a project"},
  };
  for (const auto& c : cases) {
    auto r = cfg::project_register(env.app, c.path);
    ASSERT_FALSE(r) << c.path;
    // The message quotes the path as it was passed in. The home case keeps its trailing "/",
    // although the comparison with HOME is not misled by it.
    EXPECT_EQ(r.error(), c.text);
  }
  EXPECT_EQ(registry_size(env), 0u);
  EXPECT_FALSE(std::filesystem::exists(env.registry_file()));
  // The home folder exists and is writable, so the absence of this file shows that the check comes
  // before the step that writes .gitignore.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(home) / ".gitignore"));
  EXPECT_EQ(env.journal_count("project.registered"), 0u);
}

// No run_in_background is set here, so the brain steps run inside the call and the id is already
// in the answer. The next tests but one covers the deferred case.
TEST(ProjectRegister, BrainIdFromTheBrainServiceLandsInTheEntry) {
  ProjectTestEnv env;
  auto repo = env.make_dir("repo");
  auto services = std::make_shared<cfg::RegistrationBrainServices>();
  std::vector<std::string> calls;
  services->resolve_brain_path = [&](const std::string& root) { return root + "/.vornbrain/brain"; };
  services->init_brain = [&](const std::string& brain) { calls.push_back("init " + brain); };
  services->open_on_sidecar = [&](const std::string& brain) -> vorn::Result<std::string> {
    calls.push_back("open " + brain);
    return std::string("brain-7");
  };
  services->start_auto_index = [&](const vorn::AppHandle&, const std::string& root) {
    calls.push_back("index " + root);
  };
  // The services are looked up through the app's managed states, so they must be registered there
  // before project_register runs.
  env.states->manage(services);
  auto r = cfg::project_register(env.app, repo);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->brain_id, std::optional<std::string>("brain-7"));
  // The order matters: the brain is set up, then opened, then indexed. The first two steps receive
  // the brain path, while indexing receives the project root.
  EXPECT_EQ(calls, (std::vector<std::string>{"init " + repo + "/.vornbrain/brain",
                                             "open " + repo + "/.vornbrain/brain", "index " + repo}));
  // The brain id is never written to the file.
  EXPECT_EQ(read_file_text(env.registry_file()).find("brain-7"), std::string::npos);
}

// A repository may commit its ".vornbrain" or ".vornbrain/brain" as a link
// to a folder elsewhere: registering it must not set up, open or index a
// brain there.
TEST(ProjectRegister, AProjectBrainReachedThroughALinkIsLeftAlone) {
  // The first case links the brain folder itself; the second links its parent, so that
  // "/.vornbrain/brain" would lead to outside/brain. Looking at the last path component alone
  // would let the second one through.
  for (const char* linked : {".vornbrain/brain", ".vornbrain"}) {
    ProjectTestEnv env;
    auto repo = env.make_dir("repo");
    auto outside = env.make_dir("outside");
    write_file_text(std::filesystem::path(outside) / "diary.md", "dear diary");
    // For ".vornbrain/brain" this creates the real ".vornbrain" that will hold the link. For
    // ".vornbrain" the parent path is empty, so it names the existing repo folder and creates
    // nothing.
    std::filesystem::create_directories(std::filesystem::path(repo) / std::filesystem::path(linked).parent_path());
    std::filesystem::create_directory_symlink(outside, std::filesystem::path(repo) / linked);
    auto services = std::make_shared<cfg::RegistrationBrainServices>();
    std::vector<std::string> calls;
    services->resolve_brain_path = [&](const std::string& root) { return root + "/.vornbrain/brain"; };
    services->init_brain = [&](const std::string& brain) { calls.push_back("init " + brain); };
    services->open_on_sidecar = [&](const std::string& brain) -> vorn::Result<std::string> {
      calls.push_back("open " + brain);
      return std::string("brain-7");
    };
    services->start_auto_index = [&](const vorn::AppHandle&, const std::string& root) {
      calls.push_back("index " + root);
    };
    env.states->manage(services);
    auto r = cfg::project_register(env.app, repo);
    ASSERT_TRUE(r) << linked;
    EXPECT_EQ(r->root, repo) << linked;
    // The link is no reason to refuse the project: registration succeeds and just carries no brain
    // id.
    EXPECT_FALSE(r->brain_id) << linked;
    EXPECT_TRUE(calls.empty()) << linked << ": " << (calls.empty() ? "" : calls.front());
    // The default-constructed second argument is the end iterator, so the vector holds the full
    // listing. Finding the diary alone proves that nothing was created behind the link.
    EXPECT_EQ(std::vector<std::filesystem::path>(std::filesystem::directory_iterator(outside), {}),
              std::vector<std::filesystem::path>{std::filesystem::path(outside) / "diary.md"})
        << linked;
  }
}

// When run_in_background is set, all brain steps are handed over as one function. The answer
// therefore comes back without a brain id, which is filled into the registry entry later.
TEST(ProjectRegister, WithABackgroundTheBrainStepsRunAfterTheAnswer) {
  ProjectTestEnv env;
  auto repo = env.make_dir("repo");
  auto services = std::make_shared<cfg::RegistrationBrainServices>();
  std::vector<std::string> calls;
  std::vector<std::function<void()>> queued;
  services->resolve_brain_path = [&](const std::string& root) { return root + "/.vornbrain/brain"; };
  services->init_brain = [&](const std::string& brain) { calls.push_back("init " + brain); };
  services->open_on_sidecar = [&](const std::string&) -> vorn::Result<std::string> { return std::string("brain-9"); };
  services->start_auto_index = [&](const vorn::AppHandle&, const std::string& root) { calls.push_back("index " + root); };
  // The steps are stored instead of run, which lets the test look at the state between the answer
  // and the background work without threads or waiting.
  services->run_in_background = [&](std::function<void()> steps) { queued.push_back(std::move(steps)); };
  env.states->manage(services);

  auto r = cfg::project_register(env.app, repo);
  ASSERT_TRUE(r);
  // Answered and recorded before any brain step ran.
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(r->brain_id, std::nullopt);
  EXPECT_EQ(registry_size(env), 1u);
  EXPECT_EQ(env.journal_count("project.registered"), 1u);
  ASSERT_EQ(queued.size(), 1u);

  queued[0]();
  // The open callback of this test records no call, so just init and index appear. That the open
  // ran shows in the brain id checked below.
  EXPECT_EQ(calls, (std::vector<std::string>{"init " + repo + "/.vornbrain/brain", "index " + repo}));
  auto listed = cfg::project_list(*env.registry);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].brain_id, std::optional<std::string>("brain-9"));
}

// Several of these paths break more than one rule, and the expected text shows which check is
// reached first. "/" is an existing directory, for example, yet it is refused as a bare root.
TEST(ProjectCreate, RefusalsComeInTheirOrder) {
  ProjectTestEnv env;
  write_file_text(env.tmp.path / "file.txt", "x");
  auto t = env.tmp.str();
  struct Case {
    std::string path;
    std::string text;
  } cases[] = {
      {"Work/Repo", "project_create: 'Work/Repo' is not an absolute path"},
      {"", "project_create: '' is not an absolute path"},
      {"\\\\?\\C:\\Work\\New", "project_create: '\\\\?\\C:\\Work\\New' is not an absolute path"},
      {t + "/./New", "project_create: '" + t + "/./New' contains a '.' component, which is not allowed"},
      {t + "/../New", "project_create: '" + t + "/../New' contains a '..' component, which is not allowed"},
      {"/", "project_create: '/' is a bare drive/share root, not a project directory"},
      {"//", "project_create: '//' is a bare drive/share root, not a project directory"},
      {t + "/file.txt", "project_create: '" + t + "/file.txt' already exists and is not a directory"},
      {t + "/Missing/New", "project_create: parent directory '" + t + "/Missing' does not exist — create it first"},
  };
  for (const auto& c : cases) {
    auto r = cfg::project_create(env.app, c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.text);
  }
  // One level is created at most: a parent that does not exist is an error and is not made on the
  // way.
  EXPECT_FALSE(std::filesystem::exists(env.tmp.path / "Missing"));
  EXPECT_EQ(registry_size(env), 0u);
}

// Follows the full path of a new folder: create it, register it, initialise git and commit the
// scaffolding.
TEST(ProjectCreate, NewFolderGetsARepositoryOnMainWithOneCommit) {
  IsolatedGit git;
  ProjectTestEnv env;
  auto path = env.tmp.str() + "/New";
  auto r = cfg::project_create(env.app, path);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->git_init_note, std::optional<std::string>(cfg::git_init_note_committed()));
  // The check above compares with the function that builds the note; this one pins the actual
  // wording, so a change inside that function is noticed too.
  EXPECT_EQ(*r->git_init_note,
            "initialized a new git repository with an initial commit that includes the project's own scaffolding "
            "(.gitignore) — mission worktrees can be created here.");
  EXPECT_FALSE(r->active);
  EXPECT_EQ(r->root, path);
  EXPECT_EQ(git_out(path, {"symbolic-ref", "--short", "HEAD"}), "main");
  EXPECT_EQ(git_out(path, {"rev-list", "--count", "HEAD"}), "1");
  // The isolated configuration sets no user name, so the author shown here has to be supplied by
  // project_create itself. A commit must work on a machine where git has no identity.
  EXPECT_EQ(git_out(path, {"log", "-1", "--format=%an|%s"}), "Vorn Agent|chore: initialize project repository");
  // .gitignore has to exist before the commit is made, or the first commit would have nothing to
  // include.
  EXPECT_EQ(git_out(path, {"ls-tree", "--name-only", "HEAD"}), ".gitignore");
  EXPECT_EQ(git_out(path, {"show", "HEAD:.gitignore"}), ".vorn/\n.vornbrain/");
  EXPECT_EQ(git_out(path, {"status", "--porcelain"}), "");
  EXPECT_EQ(env.journal_count("project.registered"), 1u);
  // Several git processes were started, and each must have been waited for so that no child
  // process remains.
  EXPECT_TRUE(vorn::test::no_child_left());
}

// A folder that already exists is taken as it is. Creating a repository inside somebody's existing
// files is avoided, and the absent note tells the caller that git was not touched.
TEST(ProjectCreate, ExistingFolderIsOnlyRegistered) {
  IsolatedGit git;
  ProjectTestEnv env;
  auto dir = env.make_dir("Existing");
  auto r = cfg::project_create(env.app, dir + "/");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->git_init_note.has_value());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir) / ".git"));
  EXPECT_EQ(registry_size(env), 1u);
}

// The new folder lies two levels below the repository, at outer/sub/New. Looking for ".git" in the
// parent "sub" would miss it, so the check has to ask about the enclosing work tree.
TEST(ProjectCreate, InsideAWorkTreeTheRepositoryStepIsSkipped) {
  IsolatedGit git;
  ProjectTestEnv env;
  auto outer = env.make_dir("outer");
  // The quiet option suppresses the usual message, hence the empty output expected here.
  ASSERT_EQ(git_out(outer, {"init", "-q", "-b", "main"}), "");
  env.make_dir("outer/sub");
  auto r = cfg::project_create(env.app, outer + "/sub/New");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r->git_init_note, cfg::git_init_note_skipped());
  EXPECT_EQ(r->git_init_note->rfind("git init skipped: the parent directory is already inside a git repository", 0),
            0u);
  EXPECT_FALSE(std::filesystem::exists(outer + "/sub/New/.git"));
  // .gitignore belongs to registration, not to the repository step, so it is written even when git
  // init is skipped.
  EXPECT_TRUE(std::filesystem::exists(outer + "/sub/New/.gitignore"));
  EXPECT_EQ(registry_size(env), 1u);
}

// An empty folder as PATH makes the program lookup fail with error 2. Failing to start git is not
// fatal: the result is still a success, and the reason travels in the note.
TEST(ProjectCreate, WithoutGitTheProjectIsRegisteredAndTheNoteSaysWhy) {
  ProjectTestEnv env;
  auto empty_bin = env.make_dir("empty-bin");
  ScopedEnv path_env("PATH", empty_bin);
  auto r = cfg::project_create(env.app, env.tmp.str() + "/New");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r->git_init_note,
            cfg::git_init_note_failed("git init failed to start: No such file or directory (os error 2)"));
  EXPECT_EQ(*r->git_init_note,
            "git init did not complete (git init failed to start: No such file or directory (os error 2)) — this project is "
            "registered, but mission worktrees cannot be created here yet; run 'git init' manually to enable "
            "missions.");
  EXPECT_EQ(registry_size(env), 1u);
}

TEST(ProjectCreate, GitWithoutBranchOptionIsRetriedPlain) {
  // A plain "git init" takes its branch name from init.defaultBranch. Without this setting the
  // "main" check at the end would depend on git's built-in default.
  IsolatedGit git("[init]\n\tdefaultBranch = main\n");
  ProjectTestEnv env;
  // A git that refuses "init -b" and otherwise runs the real one.
  auto bin = env.make_dir("old-git-bin");
  // The script appends the arguments of each call here, one line per call.
  auto log = env.tmp.path / "git-calls.log";
  std::string real_git = "/usr/bin/git";
  // The script starts the real git by its absolute path, because a lookup through PATH would find
  // the script again and loop. Exit code 129 with "unknown switch" imitates a git that does not
  // know the option.
  make_executable(std::filesystem::path(bin) / "git",
                  "#!/bin/sh\necho \"$*\" >> '" + log.string() +
                      "'\nif [ \"$1\" = init ] && [ \"$2\" = -b ]; then echo \"error: unknown switch 'b'\" >&2; exit 129; fi\n"
                      "exec " + real_git + " \"$@\"\n");
  // The script's folder comes first so that it shadows the real git; the system folders stay for
  // other programs.
  ScopedEnv path_env("PATH", bin + ":/usr/bin:/bin");
  auto path = env.tmp.str() + "/New";
  auto r = cfg::project_create(env.app, path);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r->git_init_note, cfg::git_init_note_committed());
  // Read before the git_out calls below, since those go through the script as well and would add
  // lines to the log.
  auto calls = read_file_text(log);
  // The two lines must be adjacent: the plain init follows directly on the refused one.
  EXPECT_NE(calls.find("init -b main\ninit\n"), std::string::npos) << calls;
  EXPECT_EQ(git_out(path, {"rev-list", "--count", "HEAD"}), "1");
  EXPECT_EQ(git_out(path, {"symbolic-ref", "--short", "HEAD"}), "main");
}

// A hook that refuses the commit leaves a valid repository without commits. The project stays
// registered, and the note carries the hook's own message.
TEST(ProjectCreate, RejectedFirstCommitLeavesAnUnbornHeadAndSaysSo) {
  // Declared before the git configuration, whose text contains this folder's path.
  vorn::test::TempDir hooks;
  make_executable(hooks.path / "pre-commit", "#!/bin/sh\necho 'commits are closed today' >&2\nexit 1\n");
  IsolatedGit git("[core]\n\thooksPath = " + hooks.str() + "\n");
  ProjectTestEnv env;
  auto path = env.tmp.str() + "/New";
  auto r = cfg::project_create(env.app, path);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r->git_init_note, cfg::git_init_note_commit_failed("git commit: commits are closed today"));
  EXPECT_EQ(r->git_init_note->rfind("git init succeeded but the initial commit did not complete (git commit: commits "
                                    "are closed today) — this project is registered, but its git HEAD is still unborn",
                                    0),
            0u);
  // With no commit, HEAD names a branch that does not exist yet, so --verify exits non-zero.
  // run_git still returns a value, which is why the exit code is checked separately.
  auto head = vorn::commands::git::run_git(path, {"rev-parse", "--verify", "HEAD"});
  ASSERT_TRUE(head);
  EXPECT_NE(head->status.code, 0);
  EXPECT_EQ(registry_size(env), 1u);
  EXPECT_TRUE(vorn::test::no_child_left());
}

// set_project registers first and activates second, so it works for known and unknown folders
// alike, and a failure in the first step leaves the active project as it was.
TEST(SetProject, RegistersThenActivates) {
  ProjectTestEnv env;
  auto a = env.make_dir("a");
  auto b = env.make_dir("b");
  ASSERT_TRUE(cfg::project_register(env.app, a));
  ASSERT_TRUE(cfg::set_project(env.app, a + "/"));
  EXPECT_EQ(registry_size(env), 1u);
  // The first * unwraps the result of lock(), the second reaches the string through the guard.
  EXPECT_EQ(**env.project_state->root.lock(), a);
  EXPECT_EQ(env.event_count("project://changed"), 1u);

  ASSERT_TRUE(cfg::set_project(env.app, b));
  EXPECT_EQ(registry_size(env), 2u);
  EXPECT_EQ(**env.project_state->root.lock(), b);
  // Folder "a" was registered directly and then again through set_project, yet counts once. With
  // "b" that makes two registrations and two activations.
  EXPECT_EQ(env.journal_count("project.registered"), 2u);
  EXPECT_EQ(env.journal_count("project.opened"), 2u);

  write_file_text(env.tmp.path / "file.txt", "x");
  auto bad = cfg::set_project(env.app, (env.tmp.path / "file.txt").string());
  ASSERT_FALSE(bad);
  // The error keeps the project_register prefix, which shows that the call stopped in the
  // registration step. The root and the event count below are therefore unchanged.
  EXPECT_EQ(bad.error(), "project_register: '" + (env.tmp.path / "file.txt").string() + "' is not a directory");
  EXPECT_EQ(**env.project_state->root.lock(), b);
  EXPECT_EQ(env.event_count("project://changed"), 2u);
}
