/*
 * Commits a brain's folder to its own git repository and pushes it to GitHub, provided the target
 * is known to be private. publish_brain checks the folder, prepares the repository and its
 * .gitignore, stages and commits, then hands over to connect_and_push_brain, which picks the
 * remote. An existing or typed remote must pass the visibility check before the push; a repository
 * created here is requested as private and pushed to directly. The steps build on each other, and
 * the first failure ends the run with a message in the PublishResult. Work done before it, such as
 * the commit, stays in the folder.
 */
#include "commands/brain/publish/publish.hpp"

#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/canonical_path.hpp"
#include "base/os_error.hpp"
#include "base/text/ascii.hpp"
#include "base/text/case.hpp"
#include "base/text/utf8.hpp"
#include "base/text/white_space.hpp"
#include "base/whole_file.hpp"
#include "commands/brain/config/app_env.hpp"
#include "commands/brain/config/path_resolve.hpp"
#include "commands/git/runner.hpp"
#include "commands/github_oauth/github_api.hpp"
#include "commands/github_oauth/http_call.hpp"
#include "commands/brain/sidecar/loopback_http.hpp"
#include "ipc/json_text.hpp"
#include "platform/process/process.hpp"

namespace vorn::commands::brain::publish {

namespace fs = std::filesystem;

namespace {

constexpr const char* SUCCESS_TEXT = "Published successfully.";
constexpr const char* SUCCESS_GH_TEXT = "Published successfully (private repo created via gh).";
constexpr const char* SUCCESS_API_TEXT = "Published successfully (private repo created via GitHub API token).";
constexpr const char* UNVERIFIED_TEXT =
    "Refusing to publish: could not verify the connected GitHub repository's visibility. Install the gh CLI (and "
    "sign in), or set a GITHUB_TOKEN/GH_TOKEN environment variable, then try again \u2014 the brain is never pushed "
    "without confirming the repository is private.";
// Bounds each REST request, so an unreachable GitHub can't hold up the publishing for longer than
// this per call.
constexpr std::chrono::seconds REST_TIMEOUT{15};

// Visibility words are ASCII; other characters stay as they are.
std::string ascii_uppercase(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// A failed result carries no web address, only the message for the user.
PublishResult failure(std::string message) { return PublishResult{false, std::nullopt, std::move(message)}; }

std::string trimmed(std::string_view s) { return std::string(trim_white_space(s)); }

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// git in the publish folder; output that is read runs under the C locale.
Result<git::GitRun> run_git_in(const std::string& folder, std::vector<std::string> args) {
  git::GitOptions o;
  o.env = {{"LC_ALL", std::string("C")}};
  return git::run_git(folder, std::move(args), o);
}

struct ToolRun {
  platform::ExitStatus status;
  std::string out;
  std::string err;
};

// A non-zero exit is not an error of this function: it comes back as a ToolRun whose status the
// caller must test. Only a failure to run gh at all gives the error. Output is made valid UTF-8
// since it ends up in messages.
Result<ToolRun> run_gh(const std::string& folder, std::vector<std::string> args) {
  platform::SpawnOptions o;
  o.argv = {"gh"};
  for (auto& a : args) o.argv.push_back(std::move(a));
  o.cwd = folder;
  o.env = {{"LC_ALL", std::string("C")}};
  auto r = platform::run_and_collect(std::move(o));
  if (!r) return std::unexpected(r.error());
  return ToolRun{r->status, utf8_lossy(r->stdout_bytes), utf8_lossy(r->stderr_bytes)};
}

// Tells that gh can be run, not that it is signed in. A gh without a session still gets past this
// test and fails later, in the command that needs the account.
bool gh_cli_available() {
  platform::SpawnOptions o;
  o.argv = {"gh", "--version"};
  o.stdout_mode = platform::OutputMode::Null;
  o.stderr_mode = platform::OutputMode::Null;
  auto r = platform::run_and_collect(std::move(o));
  return r && r->status.success();
}

// GITHUB_TOKEN is looked at before GH_TOKEN. A variable set to an empty text counts as unset, so
// an empty GITHUB_TOKEN does not hide a filled GH_TOKEN.
std::optional<std::string> github_token_from_env() {
  for (const char* name : {"GITHUB_TOKEN", "GH_TOKEN"}) {
    if (auto v = config::app_env_var(name); v && !v->empty()) return v;
  }
  return std::nullopt;
}

// Builds the request without sending it, which lets create_with_token add its body and content
// type. The path must begin with "/". GitHub's REST service refuses requests that have no user
// agent.
github_oauth::HttpCall rest_call(const std::string& method, const std::string& path, const std::string& token) {
  const auto settings = github_oauth::github_settings();
  github_oauth::HttpCall c;
  c.method = method;
  // The root ends with "/" ("https://api.github.com/") and every path starts
  // with one: GitHub answers 404 to a path that starts with "//".
  std::string_view root = settings.api_root;
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  c.url = std::string(root) + path;
  c.headers = {{"Authorization", fmt::format("token {}", token)},
               {"Accept", "application/vnd.github+json"},
               {"X-GitHub-Api-Version", "2022-11-28"}};
  c.user_agent = "vorn-studio";
  c.timeout = REST_TIMEOUT;
  c.ca_file = settings.ca_file;
  return c;
}

std::optional<std::string> opt_text(const ipc::TextFieldValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  return std::nullopt;
}

// Before the first commit there is no HEAD to compare with, so this lists every staged file. That
// is the case publish_brain uses it for.
Result<std::vector<std::string>> git_staged_file_names(const std::string& folder) {
  auto r = run_git_in(folder, {"diff", "--cached", "--name-only"});
  if (!r) return errf("git diff --cached: {}", r.error());
  if (!r->success()) return errf("git diff --cached error: {}", trimmed(r->err));
  std::vector<std::string> names;
  std::istringstream in(r->out);
  std::string line;
  while (std::getline(in, line)) {
    // Some tools end lines with CR LF; the trailing CR would otherwise stay part of the name and
    // spoil the comparison with ".gitignore".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string t = trimmed(line);
    if (!t.empty()) names.push_back(std::move(t));
  }
  return names;
}

// A failure of git, a repository without that remote and an empty address all give none. The
// caller then treats the folder as not connected yet.
std::optional<std::string> git_origin_url(const std::string& folder) {
  auto r = run_git_in(folder, {"remote", "get-url", "origin"});
  if (!r || !r->success()) return std::nullopt;
  std::string t = trimmed(r->out);
  if (t.empty()) return std::nullopt;
  return t;
}

Result<void> git_add_origin(const std::string& folder, const std::string& address) {
  auto r = run_git_in(folder, {"remote", "add", "origin", address});
  if (!r) return errf("git remote add: {}", r.error());
  if (!r->success()) return errf("git remote add error: {}", trimmed(r->err));
  return {};
}

Result<void> commit_brain_snapshot(const std::string& folder) {
  auto r = run_git_in(folder, {"commit", "-m", "Publish brain"});
  if (!r) return errf("git commit: {}", r.error());
  if (r->success()) return {};
  const std::string joined = r->out + r->err;
  // git exits with a non-zero code when nothing changed since the last commit. That is taken as
  // success, so publishing again after a failed push still gets to the push. The phrase is sought
  // in both streams joined.
  if (joined.find("nothing to commit") != std::string::npos) return {};
  return errf("git commit error: {}", trimmed(joined));
}

// Older git releases do not know "-b" and fail on it, so a plain init follows. The first branch
// may then have another name than "main", which is why push_brain_branch asks git for the name.
Result<void> git_init(const std::string& folder) {
  auto first = run_git_in(folder, {"init", "-b", "main"});
  if (!first) return errf("git init failed: {}", fmt::format("git init: {}", first.error()));
  if (first->success()) return {};
  auto retry = run_git_in(folder, {"init"});
  if (!retry) return errf("git init failed: {}", fmt::format("git init (retry): {}", retry.error()));
  if (!retry->success()) return errf("git init failed: {}", fmt::format("git init failed: {}", trimmed(retry->err)));
  return {};
}

// Must run before "git add -A": files git does not track yet are kept out of the index only by
// rules that are already in place. Text outside the managed block is carried over.
Result<void> keep_managed_block(const std::string& folder) {
  const fs::path file = fs::path(folder) / ".gitignore";
  std::error_code ec;
  const auto link_status = fs::symlink_status(file, ec);
  std::optional<std::string> old;
  // With no file there, old stays unset and the block alone becomes the new file.
  if (!ec && fs::exists(link_status)) {
    // A ".gitignore" that came with an imported brain as a link is never
    // read or written through (it could name any file of the user's).
    if (fs::is_symlink(link_status)) {
      return errf("failed to write .gitignore: {} is a symbolic link", file.string());
    }
    auto text = read_whole_file_no_follow(file.string());
    if (!text) return errf("failed to write .gitignore: {}", std::error_code(text.error(), std::generic_category()).message());
    // A file that is not UTF-8 keeps every byte: the block is appended to it.
    old = std::move(*text);
  }
  const std::string next = gitignore_with_managed_block(old);
  AtomicWriteOptions options;
  options.mode = 0644;
  auto written = write_file_atomically(file, next, options);
  if (!written) {
    return errf("failed to write .gitignore: {}",
                std::error_code(written.error().code, std::generic_category()).message());
  }
  return {};
}

// Only a brain's own folder is ever published: the brain folder must be
// the one the engine marked (its ".vornbrain-config.json", a plain file,
// not reached through a link); a publish folder above it (".vornbrain" of
// ".vornbrain/brain") must hold nothing but the brain and what publishing
// adds; and the home folder, or a folder that holds it, never is.
std::optional<std::string> publish_folder_refusal(const std::string& brain, const std::string& folder) {
  // Links are resolved on both sides before the comparison, so a publish folder that is a link to
  // the home folder is caught too.
  auto real_folder = canonical_path(folder);
  if (!real_folder) return fmt::format("cannot read brain directory {}: {}", folder, os_error_text(real_folder.error()));
  if (auto home = config::app_env_var("HOME"); home && !home->empty()) {
    if (auto real_home = canonical_path(*home)) {
      // The slash is added so that only whole path parts match: "/home/u" holds "/home/u/x" but
      // not "/home/user2". The root needs its own test, since "/" plus "/" gives "//", which no
      // resolved path starts with.
      const bool holds_home = *real_folder == "/" || *real_home == *real_folder ||
                              real_home->starts_with(*real_folder + "/");
      if (holds_home) {
        return fmt::format(
            "Refusing to publish: {} is your home folder or holds it \u2014 only a brain's own folder is published.",
            folder);
      }
    }
  }
  // lstat describes the link itself, so a link to a directory or a file is neither and fails the
  // test.
  const auto is_plain = [](const fs::path& p, bool want_dir) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return false;
    return want_dir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
  };
  const fs::path brain_dir(brain);
  const bool above = fs::path(folder) != brain_dir;
  // The mark may lie in the brain folder or, when the publish folder is its parent, in that
  // parent. The brain folder itself must be a real directory in both cases.
  const bool marked = is_plain(brain_dir, true) &&
                      (is_plain(brain_dir / ".vornbrain-config.json", false) ||
                       (above && is_plain(fs::path(folder) / ".vornbrain-config.json", false)));
  if (!marked) {
    return fmt::format("Refusing to publish: {} is not a brain folder (it holds no .vornbrain-config.json).", brain);
  }
  if (above) {
    std::error_code ec;
    // The stepping form with an error code is used because the plain "++" throws. A failed step
    // ends the loop, and the test after it tells a read error from a normal end; without it a
    // half-read folder would pass as clean.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name == brain_dir.filename().string() || name == ".git" || name == ".gitignore" ||
          name == ".vornbrain-config.json") {
        continue;
      }
      return fmt::format("Refusing to publish: {} holds more than the brain ({}).", folder, name);
    }
    if (ec) return fmt::format("cannot read brain directory {}: {}", folder, ec.message());
  }
  return std::nullopt;
}

// Pushes to the remote named origin, which must exist by now. The address is used only for the web
// link in the result, so callers must pass the one that belongs to origin. This function does not
// look at the visibility: that is settled before it is called.
PublishResult push_brain_branch(const std::string& folder, const std::string& address, const std::string& success) {
  auto head = run_git_in(folder, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!head) return failure(fmt::format("git rev-parse: {}", head.error()));
  if (!head->success()) return failure(fmt::format("git rev-parse error: {}", trimmed(head->err)));
  const std::string branch = trimmed(head->out);
  // git prints the word "HEAD" instead of a branch name when a commit is checked out directly.
  // There is no branch to push then.
  if (branch.empty() || branch == "HEAD") return failure("no current branch (detached HEAD)");
  auto push = run_git_in(folder, {"push", "-u", "origin", branch});
  if (!push) return failure(fmt::format("push failed: {}", fmt::format("git push: {}", push.error())));
  if (!push->success()) {
    return failure(fmt::format("push failed: {}", fmt::format("git push error: {}", trimmed(push->err))));
  }
  return PublishResult{true, web_url_of(address), success};
}

// The visibility in upper case, or none when it cannot be learned.
std::optional<std::string> visibility_of(const std::string& folder, const std::string& address) {
  // An address that is not on the known GitHub host gives no repository, so neither way of asking
  // is tried and the answer is none.
  const auto repo = github_repo_of(address);
  if (repo && gh_cli_available()) {
    // The repository the push goes to, named explicitly: never the one gh
    // would pick for the folder on its own.
    auto r = run_gh(folder, {"repo", "view", fmt::format("{}/{}", repo->owner, repo->name), "--json", "visibility",
                             "-q", ".visibility"});
    if (r && r->status.success()) {
      const std::string v = trimmed(r->out);
      if (!v.empty()) return ascii_uppercase(v);
    }
  }
  // Also reached when gh is present but failed or printed nothing, for example because it is not
  // signed in.
  auto token = github_token_from_env();
  if (!token || !repo) return std::nullopt;
  auto reply = github_oauth::send_http(rest_call("GET", fmt::format("/repos/{}/{}", repo->owner, repo->name), *token));
  // An error status counts as unknown, not as private. GitHub answers 404 for a private repository
  // the token may not see, so that case ends here as well.
  if (!reply || reply->status < 200 || reply->status > 299 || !reply->body) return std::nullopt;
  const ipc::TextFieldSpec fields[] = {{"visibility", ipc::TextFieldKind::OptionalString},
                                       {"private", ipc::TextFieldKind::OptionalBool}};
  auto values = ipc::read_record_text(*reply->body, "struct GhRepoVisibilityResponse", fields);
  if (!values) return std::nullopt;
  if (auto v = opt_text((*values)[0])) return ascii_uppercase(*v);
  // Used when the reply has no "visibility" text: private true gives "PRIVATE", false gives
  // "PUBLIC". If both fields are absent the visibility stays unknown.
  if (auto* p = std::get_if<bool>(&(*values)[1])) return std::string(*p ? "PRIVATE" : "PUBLIC");
  return std::nullopt;
}

// The gate for every remote that was not created in this run. Just the word "private", in any
// case, lets the push go ahead; "PUBLIC", "INTERNAL" or an unknown value ends in a refusal.
PublishResult verify_remote_is_private(const std::string& folder, const std::string& address,
                                       const std::string& success) {
  auto visibility = visibility_of(folder, address);
  if (!visibility) return failure(UNVERIFIED_TEXT);
  if (ascii_lowercase(*visibility) == "private") return push_brain_branch(folder, address, success);
  return failure(fmt::format(
      "Refusing to publish: the connected GitHub repository is {} \u2014 the brain (your personal notes and memory) "
      "must never be pushed to a repository that is not private. Make the repository private on GitHub, or "
      "disconnect it and let Vorn create a new private one.",
      unicode_lowercase(*visibility)));
}

PublishResult create_with_gh(const std::string& folder, const std::string& name) {
  std::string inner;
  std::string address;
  // "--source=." refers to the publish folder, which run_gh makes the working directory, and
  // "--remote=origin" has gh add the remote. Without a push flag gh sends nothing, so
  // push_brain_branch does that next.
  auto r = run_gh(folder, {"repo", "create", name, "--private", "--source=.", "--remote=origin"});
  if (!r) {
    inner = fmt::format("gh repo create: {}", r.error());
  } else if (!r->status.success()) {
    inner = fmt::format("gh repo create error: {}", trimmed(r->err));
  } else {
    address = strip_url_userinfo(trimmed(r->out));
    // When gh printed no address, the remote it has just added is asked for it. With neither, the
    // result could not name the repository and the run stops before the push.
    if (address.empty()) address = git_origin_url(folder).value_or("");
    if (address.empty()) inner = "gh repo create succeeded but returned no URL";
  }
  if (!inner.empty()) {
    return failure(
        fmt::format("Automatic repo creation via gh failed: {}. Provide an existing GitHub repo URL instead.", inner));
  }
  return push_brain_branch(folder, address, SUCCESS_GH_TEXT);
}

PublishResult create_with_token(const std::string& folder, const std::string& name, const std::string& token) {
  auto call = rest_call("POST", "/user/repos", token);
  call.headers.emplace_back("Content-Type", "application/json");
  // The name goes through the JSON writer, which adds the quotes and escapes what needs it: notes
  // becomes {"name":"notes","private":true}. The doubled braces are how fmt writes single ones.
  call.body = fmt::format("{{\"name\":{},\"private\":true}}", nlohmann::json(name).dump());
  std::string inner;
  std::optional<std::string> html_url, clone_url;
  auto reply = github_oauth::send_http(call);
  if (!reply) {
    inner = fmt::format("GitHub API request failed: {}", reply.error());
  } else if (reply->status < 200 || reply->status > 299) {
    inner = fmt::format("GitHub API create repo failed ({}): {}", sidecar::status_with_reason(reply->status),
                        reply->body.value_or(""));
  } else {
    const ipc::TextFieldSpec fields[] = {{"html_url", ipc::TextFieldKind::OptionalString},
                                         {"clone_url", ipc::TextFieldKind::OptionalString}};
    // A reply whose body could not be read is turned into the same kind of error as a body that
    // does not parse, so one branch reports both.
    auto values = reply->body ? ipc::read_record_text(*reply->body, "struct GhCreateRepoResponse", fields)
                              : Result<std::vector<ipc::TextFieldValue>>(err(reply->body_error));
    if (!values) {
      inner = fmt::format("GitHub API: unexpected response: {}", values.error());
    } else {
      html_url = opt_text((*values)[0]);
      clone_url = opt_text((*values)[1]);
      // clone_url is required because it becomes origin. html_url may be absent; the clone address
      // then serves for the link shown to the user.
      if (!clone_url) inner = "GitHub API response missing clone_url";
    }
  }
  if (!inner.empty()) {
    return failure(fmt::format(
        "Automatic repo creation via GitHub API failed: {}. Provide an existing GitHub repo URL instead.", inner));
  }
  // Any user name or password in the address is dropped before it is written into the repository's
  // git configuration.
  const std::string clone = strip_url_userinfo(*clone_url);
  if (auto added = git_add_origin(folder, clone); !added) return failure(added.error());
  return push_brain_branch(folder, html_url ? strip_url_userinfo(*html_url) : clone, SUCCESS_API_TEXT);
}

// Tries the sources of a remote in a fixed order: the origin already set, the address typed by the
// user, a new repository through gh, a new one through the token. An existing origin wins, so
// remote_url is not looked at when there is one.
PublishResult connect_and_push_brain(const std::string& folder, const std::optional<std::string>& remote_url) {
  if (auto origin = git_origin_url(folder)) {
    return verify_remote_is_private(folder, strip_url_userinfo(*origin), SUCCESS_TEXT);
  }
  if (remote_url) {
    const std::string typed = strip_url_userinfo(trimmed(*remote_url));
    // An address of nothing but white space is treated as not given, and the automatic creation
    // follows.
    if (!typed.empty()) {
      if (auto added = git_add_origin(folder, typed); !added) return failure(added.error());
      return verify_remote_is_private(folder, typed, SUCCESS_TEXT);
    }
  }
  const std::string name = default_repo_name(folder);
  // The token is tried only when gh can't be run. If gh runs but fails to create the repository,
  // its error is the result.
  if (gh_cli_available()) return create_with_gh(folder, name);
  if (auto token = github_token_from_env()) return create_with_token(folder, name, *token);
  return failure(
      "No remote configured. Create an empty private GitHub repo and paste its URL, or install gh (GitHub CLI) / set "
      "a GITHUB_TOKEN env var for automatic private creation.");
}

}  // namespace

// Built once and shared. It must begin with MANAGED_BEGIN and end with MANAGED_END plus a line
// feed, since gitignore_with_managed_block finds an older copy by these two markers and replaces
// what lies between them.
const std::string& managed_block() {
  static const std::string block = std::string(MANAGED_BEGIN) +
                                   "\n"
                                   "_cache/\n"
                                   "_cache_dream_init/\n"
                                   "_clean_brain_backup/\n"
                                   "# Any underscore-prefixed directory is a VornBrain-internal/regenerable\n"
                                   "# artifact by convention \u2014 covers future cache dirs without editing this file.\n"
                                   "_*/\n"
                                   "*.db\n"
                                   "*.db-wal\n"
                                   "*.db-shm\n"
                                   "# Downloaded local embedding models: large and re-downloadable, not user notes.\n"
                                   "models/\n"
                                   "*.log\n"
                                   "# Internal bookkeeping written by ensure_brain_init's failure-caching \u2014\n"
                                   "# never a user note (see commands/brain/sidecar).\n"
                                   ".vornbrain-init-failed\n" +
                                   std::string(MANAGED_END) + "\n";
  return block;
}

// "/p/.vornbrain/brain" gives "/p/.vornbrain", while "/p/notes" is returned as it is. A bare
// "brain" has no parent part and is returned too, so the result is not empty for a non-empty
// input.
std::string publish_folder_for(const std::string& brain) {
  const fs::path p(brain);
  const fs::path parent = p.parent_path();
  if (p.filename() == "brain" && !parent.empty() && parent != p) return parent.string();
  return brain;
}

// Turns the folder's last part into a name of ASCII letters, digits, "_", "-" and ".". A name that
// is empty, not UTF-8 or ".vornbrain" in any case gives DEFAULT_REPO_NAME, as does one of which
// only dashes remain.
std::string default_repo_name(const std::string& publish_folder) {
  const std::string last = fs::path(publish_folder).filename().string();
  if (last.empty() || !utf8_valid(last) || ascii_lowercase(last) == ".vornbrain") {
    return std::string(DEFAULT_REPO_NAME);
  }
  std::string out;
  for (std::size_t i = 0; i < last.size();) {
    const unsigned char c = static_cast<unsigned char>(last[i]);
    // The lead byte tells how long the character is, so a character of several bytes becomes one
    // dash, not one per byte. For "é" the lead byte is 0xC3, and 0xC3 >> 5 is 6, so two bytes are
    // passed over. This relies on the UTF-8 check above.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    if (len == 1 && (std::isalnum(c) || c == '_' || c == '-' || c == '.')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('-');
    }
    i += len;
  }
  // Dashes at both ends are cut: "(my notes)" becomes "-my-notes-" in the loop and "my-notes"
  // here.
  const auto first = out.find_first_not_of('-');
  if (first == std::string::npos) return std::string(DEFAULT_REPO_NAME);
  const auto lastc = out.find_last_not_of('-');
  return out.substr(first, lastc - first + 1);
}

// Running it on its own result gives the same text again, so repeated publishing does not make the
// file grow. An absent or blank file is replaced by the block alone.
std::string gitignore_with_managed_block(const std::optional<std::string>& old) {
  const std::string& block = managed_block();
  if (!old || trim_white_space(*old).empty()) return block;
  const std::string& text = *old;
  const auto begin = text.find(MANAGED_BEGIN);
  const auto end = text.find(MANAGED_END);
  // Replacing needs both markers in the right order. If one is missing or they are swapped, the
  // old text is kept whole and a new block is appended.
  if (begin != std::string::npos && end != std::string::npos && begin <= end) {
    std::string after = text.substr(end + MANAGED_END.size());
    // The block brings its own line feed, so those that followed the old end marker are removed.
    // Keeping them would add an empty line with every run.
    const auto keep = after.find_first_not_of('\n');
    after = keep == std::string::npos ? std::string() : after.substr(keep);
    return text.substr(0, begin) + block + after;
  }
  // Leaves one empty line before the block: text ending in a line feed needs one more, other text
  // needs two.
  return text + (ends_with(text, "\n") ? "\n" : "\n\n") + block;
}

std::string strip_url_userinfo(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto authority = scheme_end + 3;
  auto authority_end = url.find_first_of("/?#", authority);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  const auto at = url.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
  if (at == std::string_view::npos || at < authority) return std::string(url);
  const std::string scheme = ascii_lowercase(std::string(url.substr(0, scheme_end)));
  std::string_view userinfo = url.substr(authority, at - authority);
  if (scheme == "http" || scheme == "https") {
    return std::string(url.substr(0, authority)) + std::string(url.substr(at + 1));
  }
  // Another scheme (ssh): the user name stays, a password goes.
  const auto colon = userinfo.find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, authority)) + std::string(userinfo.substr(0, colon)) +
         std::string(url.substr(at));
}

// Only the four listed forms are known, compared letter by letter. An https address with a user
// name in it matches none of them, so callers pass it through strip_url_userinfo first; that
// function leaves the "git" user of the ssh form in place, which the second form needs.
std::optional<GitHubRepo> github_repo_of(std::string_view address) {
  std::string a = trimmed(address);
  if (ends_with(a, ".git")) a.resize(a.size() - 4);
  const std::string host(GITHUB_HOST);
  const std::string prefixes[] = {"git@" + host + ":", "ssh://git@" + host + "/", "https://" + host + "/",
                                  "http://" + host + "/"};
  std::optional<std::string> rest;
  for (const auto& p : prefixes) {
    if (starts_with(a, p)) {
      rest = a.substr(p.size());
      break;
    }
  }
  if (!rest) return std::nullopt;
  const auto slash = rest->find('/');
  if (slash == std::string::npos) return std::nullopt;
  // What precedes the first slash is the owner and the rest is the name: "o/r.git" gives "o" and
  // "r", the suffix having been cut above.
  GitHubRepo r{trimmed(rest->substr(0, slash)), trimmed(rest->substr(slash + 1))};
  if (r.owner.empty() || r.name.empty()) return std::nullopt;
  return r;
}

std::string web_url_of(std::string_view address) {
  std::string a = trimmed(address);
  if (ends_with(a, ".git")) a.resize(a.size() - 4);
  const std::string scp = "git@" + std::string(GITHUB_HOST) + ":";
  if (starts_with(a, scp)) return "https://" + std::string(GITHUB_HOST) + "/" + a.substr(scp.size());
  return a;
}

PublishResult publish_brain(const std::string& brain, const std::optional<std::string>& remote_url) {
  const std::string folder = publish_folder_for(brain);
  std::error_code ec;
  const auto st = fs::status(folder, ec);
  if (ec || !fs::exists(st)) return failure(fmt::format("brain directory does not exist: {}", folder));
  if (!fs::is_directory(st)) return failure(fmt::format("brain path is not a directory: {}", folder));
  fs::directory_iterator it(folder, ec);
  if (ec) return failure(fmt::format("cannot read brain directory {}: {}", folder, ec.message()));
  if (it == fs::directory_iterator()) {
    return failure(fmt::format("brain directory is empty \u2014 nothing to publish: {}", folder));
  }
  // Comes before the first change to the folder, so a refused folder gets no .git and no
  // .gitignore.
  if (auto refusal = publish_folder_refusal(brain, folder)) return failure(std::move(*refusal));
  // Looks at the entry itself without following a link, and accepts a file as well as a directory,
  // since git uses a plain ".git" file for linked work trees.
  if (!fs::exists(fs::symlink_status(fs::path(folder) / ".git", ec))) {
    if (auto r = git_init(folder); !r) return failure(r.error());
  }
  if (auto r = keep_managed_block(folder); !r) return failure(r.error());
  auto add = run_git_in(folder, {"add", "-A"});
  if (!add) return failure(fmt::format("git add: {}", add.error()));
  if (!add->success()) return failure(fmt::format("git add error: {}", trimmed(add->err)));
  // Fails when the repository has no commit yet. Only then is the staged content examined; with an
  // earlier commit, an unchanged folder is handled by commit_brain_snapshot.
  auto head = run_git_in(folder, {"rev-parse", "--verify", "-q", "HEAD"});
  if (!head || !head->success()) {
    auto staged = git_staged_file_names(folder);
    if (!staged) return failure(staged.error());
    // The engine's own mark is no content either.
    std::erase_if(*staged, [](const std::string& name) {
      return name == ".vornbrain-config.json" || name.ends_with("/.vornbrain-config.json");
    });
    // The .gitignore was written by this run, so on its own it does not count as content. Stopping
    // here avoids creating a remote repository that holds no notes.
    if (staged->empty() || (staged->size() == 1 && (*staged)[0] == ".gitignore")) {
      return failure(fmt::format("Nothing to publish: {} only contains excluded/regenerable files (caches). Add "
                                 "content under brain/ before publishing.",
                                 folder));
    }
  }
  if (auto r = commit_brain_snapshot(folder); !r) return failure(r.error());
  return connect_and_push_brain(folder, remote_url);
}

Result<PublishResult> brain_publish_github(const std::optional<std::string>& remote_url, ProjectState& project) {
  std::string root;
  {
    auto l = project.root.lock();
    if (!l) return errf("project state lock failed: {}", l.error());
    root = **l;
  }
  // An empty root is passed on as "no project", not as a path of no characters.
  const auto info = config::describe_brain(root.empty() ? std::nullopt : std::optional<std::string>(root));
  return publish_brain(info.path, remote_url);
}

}  // namespace vorn::commands::brain::publish
