/*
 * Keeps a local folder in step with its git remote: a pull clones, or fetches and merges, and a
 * push commits what changed and sends it. Both first split a credential off the URL, so the answer
 * and git's arguments carry the bare URL, while token and credential travel in the environment of
 * the runs that contact the remote. When a merge fails, conflicted canvas files are merged as JSON
 * and staged before the merge is committed. The repository itself holds the state between steps,
 * so the order of the git runs matters.
 */
#include "commands/teams/repo_sync.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <set>
#include <system_error>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/canonical_path.hpp"
#include "base/os_error.hpp"
#include "base/text/white_space.hpp"
#include "base/unique_fd.hpp"
#include "commands/git/runner.hpp"
#include "commands/git/url_credentials.hpp"
#include "ipc/json_text.hpp"
#include "ipc/record.hpp"

namespace vorn::commands::teams {

namespace fs = std::filesystem;
using ipc::records::TeamRepoSyncResult;
using nlohmann::json;

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// `git <args>` in `folder`: the trimmed standard output, or "git failed to
// start: {}" / "git: {}" (trimmed standard error, else standard output).
// Every run reaches https remotes only; `extra` adds the token's header
// variables to the runs that talk to the remote.
Result<std::string> run_git(const std::string& folder, std::vector<std::string> args, const Env& extra = {}) {
  // The protocol limit is set here rather than by the callers, so a local run has it as well.
  git::GitOptions o;
  o.env.emplace_back("GIT_ALLOW_PROTOCOL", "https");
  for (const auto& [k, v] : extra) o.env.emplace_back(k, v);
  auto run = git::run_git(folder, std::move(args), o);
  if (!run) return errf("git failed to start: {}", run.error());
  if (!run->success()) {
    std::string_view text = trim_white_space(run->err);
    // Git prints some refusals, such as "nothing to commit", on standard output; teams_push_repo
    // looks for that text in the error built here.
    if (text.empty()) text = trim_white_space(run->out);
    return errf("git: {}", text);
  }
  return std::string(trim_white_space(run->out));
}

// Must come before a merge or commit, as both can create a commit and need an identity. The values
// go into the repository's own configuration, and a failure to write them is not reported.
void set_sync_git_identity(const std::string& folder, const std::string& name, const std::string& email) {
  (void)run_git(folder, {"config", "user.name", name});
  (void)run_git(folder, {"config", "user.email", email});
}

// False in a repository fresh from `git init`, where HEAD names a branch that has no commit yet.
bool has_commit(const std::string& folder) {
  auto head = run_git(folder, {"rev-parse", "--verify", "HEAD"});
  return head && !head->empty();
}

// True only when the current branch has an upstream and no local commit is
// missing from it.
bool nothing_unpushed(const std::string& folder) {
  // Without an upstream git rejects "@{u}" and the answer is false, which sends teams_push_repo on
  // to a push that sets one.
  auto ahead = run_git(folder, {"rev-list", "@{u}..HEAD"});
  return ahead && ahead->empty();
}

// Whether the remote has exactly refs/heads/<branch>.
bool remote_branch_exists(const std::string& folder, const Env& auth, const std::string& branch) {
  // ls-remote matches a pattern against the tail of ref names, so its answer can list other refs
  // ending in this text. Hence the exact comparison below of what follows the tab in each
  // "<id><tab><ref>" line.
  const std::string ref = "refs/heads/" + branch;
  auto listed = run_git(folder, {"ls-remote", "origin", ref}, auth);
  if (!listed) return false;
  std::string_view rest = *listed;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto tab = line.find('\t');
    if (tab != std::string_view::npos && line.substr(tab + 1) == ref) return true;
  }
  return false;
}

// Writes `text` over the file at `relative` inside `root` (canonical),
// following no link on the way and leaving no way out of `root`.
std::expected<void, int> write_inside(const std::string& root, const std::string& relative, std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // "canvas/a.json" gives "canvas" and "a.json". A leading, doubled or closing slash yields an
  // empty part and is refused like "." and "..", and so is an empty path.
  while (start <= relative.size()) {
    const auto slash = relative.find('/', start);
    const std::string part = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return std::unexpected(EINVAL);
    parts.push_back(part);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (parts.empty()) return std::unexpected(EINVAL);
  // Opened without O_NOFOLLOW, as the caller passes a canonical path.
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(errno);
  // Each folder is opened relative to the descriptor of the one before it, so the walk does not
  // look up the full path again; a link in place of a folder makes the open fail. Missing folders
  // are not created.
  for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
    UniqueFd next(::openat(dir.get(), parts[k].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::unexpected(errno);
    dir = std::move(next);
  }
  // The same rule for the last name: a link there fails instead of being written through. An
  // existing file is emptied at this point.
  UniqueFd file(::openat(dir.get(), parts.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file) return std::unexpected(errno);
  std::size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from where it stopped; an
  // interrupted call is simply repeated.
  while (done < text.size()) {
    const ssize_t n = ::write(file.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // Closed by hand because close can report a write error that the destructor could not pass on.
  // release() first gives up ownership, so the descriptor is not closed twice.
  if (::close(file.release()) != 0) return std::unexpected(errno);
  return {};
}

// The save time of a canvas document: its top-level integer "savedAtMs"
// when it fits a signed 64-bit value, else 0.
std::int64_t saved_at_ms(const json& doc) {
  if (!doc.is_object()) return 0;
  auto it = doc.find("savedAtMs");
  if (it == doc.end()) return 0;
  // Asked before is_number_integer, which is true for unsigned numbers too; a value above the
  // signed maximum would otherwise come out negative.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0;
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 = 2 groups, so
  // 8 characters. EVP_EncodeBlock also writes a closing zero byte, which falls on the string's own
  // terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n < 0 ? 0 : n));
  return out;
}

// The token's header and the URL's credential for a run that reaches the remote.
static Env remote_auth_env(const std::string& token, const std::optional<git::UrlCredential>& credential) {
  // A token of white space only counts as none and adds no header.
  const std::string_view trimmed = trim_white_space(token);
  // The settings are gathered in one list before the conversion, because git reads a single count
  // variable for numbered settings; two separately numbered sets would collide.
  Env config;
  if (!trimmed.empty()) {
    config.emplace_back("http.extraheader",
                        "AUTHORIZATION: basic " + base64_encode("x-access-token:" + std::string(trimmed)));
  }
  if (credential) {
    for (auto& kv : git::credential_helper_config()) config.push_back(std::move(kv));
  }
  // With neither token nor credential the run gets no extra variables.
  if (config.empty()) return {};
  Env env = git::git_config_env(config);
  if (credential) {
    for (auto& kv : git::credential_helper_vars(*credential)) env.push_back(std::move(kv));
  }
  return env;
}

// Git reads numbered settings from the environment: a count of 1 makes it take KEY_0 and VALUE_0
// as one setting for that run. The token therefore appears neither in the arguments nor in a
// configuration file. A blank token gives no variables.
std::vector<std::pair<std::string, std::string>> git_auth_env(const std::string& token) {
  const std::string_view trimmed = trim_white_space(token);
  if (trimmed.empty()) return {};
  const std::string header = "AUTHORIZATION: basic " + base64_encode("x-access-token:" + std::string(trimmed));
  return {{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "http.extraheader"}, {"GIT_CONFIG_VALUE_0", header}};
}

Result<void> ensure_team_gitattributes(const std::string& folder) {
  const std::string path = (fs::path(folder) / ".gitattributes").string();
  std::string text;
  {
    // The inner block closes this descriptor before the file is opened again for writing. A
    // missing file is treated as empty text; other failures, a link among them, end the call.
    UniqueFd in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in && errno != ENOENT) return errf("write .gitattributes: {}", os_error_text(errno));
    if (in) {
      char buf[8192];
      for (;;) {
        const ssize_t n = ::read(in.get(), buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
          if (errno == EINTR) continue;
          return errf("write .gitattributes: {}", os_error_text(errno));
        }
        text.append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  // The marker makes repeated calls harmless: once the block is in the file, nothing is written.
  if (text.find(GITATTRIBUTES_MARKER) != std::string::npos) return {};
  // Keeps the block's first line from joining a last line that has no line break.
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += GITATTRIBUTES_BLOCK;
  // The file is rewritten whole, with its previous text followed by the block.
  UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out) return errf("write .gitattributes: {}", os_error_text(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(out.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errf("write .gitattributes: {}", os_error_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(out.release()) != 0) return errf("write .gitattributes: {}", os_error_text(errno));
  return {};
}

// Merges top-level members only: both sides' members are kept, and where a key is on both sides
// the newer document's value replaces the older one whole. Ours {"a":1,"b":2,"savedAtMs":5} and
// theirs {"b":3,"savedAtMs":7} give a 1, b 3, savedAtMs 7. A document without a usable save time
// counts as 0. Text that does not parse on either side fails the merge.
Result<std::string> merge_canvas_documents(std::string_view ours_text, std::string_view theirs_text) {
  auto ours = ipc::parse_json_text(ours_text);
  if (!ours) return errf("canvas merge: ours unparseable: {}", ours.error());
  auto theirs = ipc::parse_json_text(theirs_text);
  if (!theirs) return errf("canvas merge: theirs unparseable: {}", theirs.error());
  // Theirs wins a tie.
  const bool ours_newer = saved_at_ms(*ours) > saved_at_ms(*theirs);
  const json& older = ours_newer ? *theirs : *ours;
  const json& newer = ours_newer ? *ours : *theirs;
  json merged = json::object();
  // The older document is laid down first so that the newer one overwrites it. A document that is
  // not an object adds nothing.
  if (older.is_object()) {
    for (auto it = older.begin(); it != older.end(); ++it) merged[it.key()] = it.value();
  }
  if (newer.is_object()) {
    for (auto it = newer.begin(); it != newer.end(); ++it) merged[it.key()] = it.value();
  }
  // Members in byte order of their keys at every depth (the JSON object
  // keeps them sorted), two blanks a level, no line break at the end.
  ipc::JsonWriter w(true);
  w.any(merged);
  return w.take();
}

Result<std::vector<std::string>> resolve_canvas_conflicts(const std::string& folder) {
  // Lists the unmerged index entries as "<mode> <id> <stage><tab><path>". A path has one line for
  // each stage present, up to three, which is why `seen` filters repeats.
  auto listed = run_git(folder, {"ls-files", "-u"});
  if (!listed) return err(listed.error());
  std::vector<std::string> paths;
  std::set<std::string> seen;
  std::string_view rest = *listed;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::string path(line.substr(tab + 1));
    // Other conflicted paths are passed over and stay unmerged, so the commit that teams_pull_repo
    // tries afterwards fails while one remains.
    if (path.starts_with("canvas/") && path.ends_with(".json") && seen.insert(path).second) paths.push_back(path);
  }

  // Files are written inside the canonical folder only, never through a link.
  auto root = canonical_path(folder);
  std::vector<std::string> resolved;
  for (const auto& path : paths) {
    // Stage 2 of the index is our side and stage 3 theirs. A file deleted on one side lacks that
    // stage, so `show` fails and the resolution ends there. run_git trims the contents, which does
    // not matter to JSON.
    auto ours = run_git(folder, {"show", ":2:" + path});
    if (!ours) return err(ours.error());
    auto theirs = run_git(folder, {"show", ":3:" + path});
    if (!theirs) return err(theirs.error());
    auto merged = merge_canvas_documents(*ours, *theirs);
    if (!merged) return err(merged.error());
    // Reported only here, so a folder that cannot be made canonical is no error when there is
    // nothing to write.
    if (!root) return errf("write merged {}: {}", path, os_error_text(root.error()));
    if (auto w = write_inside(*root, path, *merged); !w) {
      return errf("write merged {}: {}", path, os_error_text(w.error()));
    }
    // Staging replaces the conflict stages with the merged file, which the final commit requires.
    // The "--" keeps the path from being read as an option.
    if (auto added = run_git(folder, {"add", "--", path}); !added) return errf("git add {}: {}", path, added.error());
    resolved.push_back(path);
  }
  return resolved;
}

// The answer of a pull or a push, naming the repository and the folder.
static TeamRepoSyncResult sync_result(bool ok, std::string action, std::string message, const std::string& repo_url,
                                      const std::string& local_dir) {
  TeamRepoSyncResult r;
  r.ok = ok;
  r.action = std::move(action);
  r.message = std::move(message);
  r.repo_url = repo_url;
  r.local_dir = local_dir;
  return r;
}

// Takes one of three routes: no .git means a clone; a repository without commits takes over the
// remote branch; otherwise the two histories are merged. Failures come back as an answer with the
// action "error".
TeamRepoSyncResult teams_pull_repo(const std::string& given_url, const std::string& local_dir, const std::string& token) {
  // A password in the URL goes to git through the credential helper only,
  // and the answer names the repository without it.
  const git::SplitUrl split = git::split_url_credential(given_url);
  const std::string& repo_url = split.url;
  const auto result = [&](bool ok, std::string action, std::string message) {
    return sync_result(ok, std::move(action), std::move(message), repo_url, local_dir);
  };
  const auto fail = [&](std::string message) { return result(false, "error", std::move(message)); };
  const Env auth = remote_auth_env(token, split.credential);
  const fs::path dir(local_dir);
  std::error_code ec;

  if (!fs::exists(dir / ".git", ec)) {
    // A missing or empty folder may be cloned into; one with contents is left alone.
    if (fs::is_directory(dir, ec)) {
      fs::directory_iterator it(dir, ec);
      if (!ec && it != fs::directory_iterator()) {
        return fail("destination directory exists and is not a git clone \u2014 refusing to clobber it");
      }
    }
    fs::path parent = dir.parent_path();
    // A bare name such as "team" has no parent part, so the clone then runs from the current
    // folder.
    if (parent.empty()) parent = ".";
    fs::create_directories(parent, ec);
    git::GitOptions o;
    o.env.emplace_back("GIT_ALLOW_PROTOCOL", "https");
    for (const auto& [k, v] : auth) o.env.emplace_back(k, v);
    // Git runs in the parent folder, so the destination is made absolute: a relative "a/b" would
    // otherwise land in a/a/b. git::run_git is called directly so that the messages can say "git
    // clone".
    auto clone = git::run_git(parent.string(),
                              {"clone", "--no-recurse-submodules", "--", repo_url, fs::absolute(dir, ec).string()}, o);
    if (!clone) return fail(fmt::format("git clone failed to start: {}", clone.error()));
    if (!clone->success()) return fail(fmt::format("git clone: {}", trim_white_space(clone->err)));
    (void)ensure_team_gitattributes(local_dir);
    set_sync_git_identity(local_dir, SYNC_AUTHOR_NAME, SYNC_AUTHOR_EMAIL);
    return result(true, "cloned", "cloned team brain repo");
  }

  // Unlike after a clone, a failure here ends the pull.
  if (auto g = ensure_team_gitattributes(local_dir); !g) return fail(g.error());
  set_sync_git_identity(local_dir, SYNC_AUTHOR_NAME, SYNC_AUTHOR_EMAIL);
  if (auto f = run_git(local_dir, {"fetch", "origin"}, auth); !f) return fail(fmt::format("git fetch: {}", f.error()));

  std::string remote_branch;
  // Asks the remote itself, because a plain fetch keeps tracking refs of branches deleted there.
  // "main" is preferred when both exist.
  if (remote_branch_exists(local_dir, auth, "main")) {
    remote_branch = "origin/main";
  } else if (remote_branch_exists(local_dir, auth, "master")) {
    remote_branch = "origin/master";
  } else {
    return result(true, "up-to-date", "remote has no branch yet \u2014 nothing to pull");
  }

  // With no local commit there is nothing to combine; the merge just moves the new branch to the
  // remote's commit.
  if (!has_commit(local_dir)) {
    auto merged = run_git(local_dir, {"merge", "--no-edit", remote_branch});
    if (!merged) return fail(fmt::format("git merge (initial): {}", merged.error()));
    return result(true, "pulled", fmt::format("initial pull from {}", remote_branch));
  }

  const std::string local_id = run_git(local_dir, {"rev-parse", "HEAD"}).value_or("");
  const std::string remote_id = run_git(local_dir, {"rev-parse", remote_branch}).value_or("");
  // A failed rev-parse leaves an empty id; the emptiness test keeps two failures from passing as
  // equal.
  if (!local_id.empty() && local_id == remote_id) {
    return result(true, "up-to-date", "already up to date with origin");
  }

  // Unrelated histories are allowed because a folder that teams_push_repo set up with `git init`
  // shares no commit with the remote.
  auto merged = run_git(local_dir, {"merge", "--no-edit", "--allow-unrelated-histories", remote_branch});
  if (merged) return result(true, "pulled", fmt::format("merged {}", remote_branch));

  auto resolved = resolve_canvas_conflicts(local_dir);
  // A merge can also fail without conflicts, for instance when local changes would be overwritten.
  // The list is then empty and git's own merge error is reported.
  if (!resolved || resolved->empty()) {
    return fail(fmt::format("merge failed and no canvas files were left to resolve: {}", merged.error()));
  }
  // Git still has the merge in progress, so this commit gets both parents; --no-edit takes the
  // prepared message without opening an editor.
  if (auto commit = run_git(local_dir, {"commit", "--no-edit"}); !commit) {
    return fail(fmt::format("canvas resolved but finalizing merge commit failed: {} (merge error was: {})",
                            commit.error(), merged.error()));
  }
  return result(true, "merged",
                fmt::format("merged {} and resolved {} canvas file(s)", remote_branch, resolved->size()));
}

// Prepares the repository if needed, stages, commits when there is something to commit, and
// pushes. Having nothing to send counts as success, with the action "nothing-to-push".
TeamRepoSyncResult teams_push_repo(const std::string& given_url, const std::string& local_dir, const std::string& token,
                                   const std::string& author_name, const std::string& author_email,
                                   const std::string& message) {
  const git::SplitUrl split = git::split_url_credential(given_url);
  const std::string& repo_url = split.url;
  const auto result = [&](bool ok, std::string action, std::string text) {
    return sync_result(ok, std::move(action), std::move(text), repo_url, local_dir);
  };
  const auto fail = [&](std::string text) { return result(false, "error", std::move(text)); };
  const auto nothing = [&] { return result(true, "nothing-to-push", "no local changes to push"); };
  std::error_code ec;

  // `origin` is set only for a new repository; an existing one keeps the remote it has, and the
  // URL given here then only appears in the answer.
  if (!fs::exists(fs::path(local_dir) / ".git", ec)) {
    if (auto init = run_git(local_dir, {"init"}); !init) return fail(fmt::format("git init: {}", init.error()));
    if (auto remote = run_git(local_dir, {"remote", "add", "--", "origin", repo_url}); !remote) {
      return fail(fmt::format("git remote add: {}", remote.error()));
    }
  }
  (void)ensure_team_gitattributes(local_dir);
  const std::string_view name = trim_white_space(author_name);
  const std::string_view email = trim_white_space(author_email);
  set_sync_git_identity(local_dir, name.empty() ? SYNC_AUTHOR_NAME : std::string(name),
                        email.empty() ? SYNC_AUTHOR_EMAIL : std::string(email));
  // Stages additions, changes and deletions alike, including a .gitattributes written just before.
  if (auto added = run_git(local_dir, {"add", "-A"}); !added) return fail(fmt::format("git add: {}", added.error()));

  const std::string staged = run_git(local_dir, {"diff", "--cached", "--name-only"}).value_or("");
  bool commit_needed = true;
  // Nothing staged leaves two cases once a commit exists: all is on the upstream, so the call
  // ends, or earlier commits still wait and only the push is needed. Without any commit the code
  // goes on to try one, and git's refusal is handled below.
  if (staged.empty() && has_commit(local_dir)) {
    if (nothing_unpushed(local_dir)) return nothing();
    commit_needed = false;  // nothing new, but commits the remote lacks
  }
  if (commit_needed) {
    const std::string_view given = trim_white_space(message);
    const std::string text = given.empty() ? DEFAULT_SYNC_MESSAGE : std::string(given);
    auto commit = run_git(local_dir, {"commit", "-m", text});
    if (!commit) {
      const std::string& e = commit.error();
      // These two texts mean there was nothing to record, not that the commit broke.
      if (e.find("nothing to commit") == std::string::npos && e.find("no changes added") == std::string::npos) {
        return fail(fmt::format("git commit: {}", e));
      }
      // Even then, earlier commits may be missing from the remote, in which case the push still
      // goes ahead.
      if (!has_commit(local_dir) || nothing_unpushed(local_dir)) return nothing();
    }
  }
  // Built only now, as the runs before this one are local and do not need the token.
  auto auth = remote_auth_env(token, split.credential);
  // HEAD sends the current branch under its own name, whatever it is called. -u records the
  // upstream that nothing_unpushed compares with on the next call.
  if (auto pushed = run_git(local_dir, {"push", "-u", "origin", "HEAD"}, auth); !pushed) {
    return fail(fmt::format("git push: {}", pushed.error()));
  }
  return result(true, "pushed", "pushed team brain changes");
}

}  // namespace vorn::commands::teams
