/*
 * Brings a git repository in as the active brain in three steps: clone, check, switch the
 * configuration. Each step runs only when the one before it succeeded, so the stored configuration
 * is not touched by a failed clone or a folder that is no brain. The address is held in three
 * forms during the clone: as given, split for git with the credential apart, and without user info
 * for error texts and the clone's remote.
 */
#include "commands/brain/queries/import_github.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/core.h>

#include "base/os_error.hpp"
#include "base/text/utf8.hpp"
#include "base/text/white_space.hpp"
#include "commands/brain/queries/config_commands.hpp"
#include "commands/git/runner.hpp"
#include "commands/git/url_credentials.hpp"

namespace vorn::commands::brain::queries {

namespace fs = std::filesystem;

namespace {

// Every occurrence of the URL's credentials part in git's own words.
std::string scrub(std::string text, const std::string& url, const std::string& clean) {
  // Equal texts mean there was no user info to hide. Otherwise clean is shorter than url and
  // cannot contain it, so the replacing loop below comes to an end.
  if (url == clean || url.empty()) return text;
  for (std::size_t at; (at = text.find(url)) != std::string::npos;) text.replace(at, url.size(), clean);
  const std::size_t scheme = url.find("://");
  const std::size_t at_sign = url.find('@', scheme == std::string::npos ? 0 : scheme + 3);
  if (scheme != std::string::npos && at_sign != std::string::npos) {
    const std::string user_info = url.substr(scheme + 3, at_sign + 1 - (scheme + 3));
    for (std::size_t at; (at = text.find(user_info)) != std::string::npos;) text.erase(at, user_info.size());
  }
  return text;
}

}  // namespace

std::string url_without_user_info(const std::string& url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const std::size_t host_start = scheme + 3;
  const std::size_t authority_end = url.find_first_of("/?#", host_start);
  const std::size_t limit = authority_end == std::string::npos ? url.size() : authority_end;
  const std::size_t at_sign = url.rfind('@', limit == 0 ? 0 : limit - 1);
  if (at_sign == std::string::npos || at_sign < host_start) return url;
  return url.substr(0, host_start) + url.substr(at_sign + 1);
}

Result<void> clone_brain_repository(const std::string& url, const std::string& dest,
                                    std::chrono::milliseconds timeout) {
  if (trim_white_space(url).empty()) return err("import_brain_from_github: url must not be empty");
  std::error_code ec;
  if (fs::symlink_status(dest, ec).type() != fs::file_type::not_found && !ec) {
    // A destination that is a plain file fails here as well, since it cannot be listed.
    fs::directory_iterator it(dest, ec);
    if (ec) return errf("cannot read destination '{}': {}", dest, os_error_text(ec.value()));
    if (it != fs::directory_iterator()) {
      return errf("destination '{}' already exists and is not empty \u2014 choose an empty or new folder", dest);
    }
  }
  const std::string clean = url_without_user_info(url);
  // Must be noted before git runs: afterwards the folder may exist either way, and the clean-up at
  // the time limit depends on who made it.
  const bool dest_existed = fs::symlink_status(dest, ec).type() != fs::file_type::not_found;
  // A password in the URL reaches git through our credential helper, never
  // on its command line.
  const git::SplitUrl split = git::split_url_credential(url);
  git::GitOptions options;
  options.env = {{"GIT_ALLOW_PROTOCOL", std::string("https:ssh:file")}};
  if (split.credential) {
    for (auto& [k, v] : git::credential_env(*split.credential)) options.env.emplace_back(k, v);
  }
  options.timeout = timeout;
  std::error_code cwd_ec;
  // Git runs in the process's own folder so that a relative dest means the same place to git as to
  // the checks above; "/" stands in when that folder cannot be read.
  const std::string cwd = utf8_lossy(fs::current_path(cwd_ec).string());
  auto run = git::run_git(cwd.empty() ? std::string("/") : cwd,
                          {"clone", "--end-of-options", split.url, utf8_lossy(dest)}, options);
  if (!run) return errf("failed to run git: {}", run.error());
  // Tested before success() so that a killed clone gets its own message and clean-up.
  if (run->timed_out) {
    // What the killed clone left is removed: the folder when it made it,
    // its entries when the folder was there (empty) before.
    std::error_code rm_ec;
    if (!dest_existed) {
      fs::remove_all(dest, rm_ec);
    } else {
      // The user's own folder is kept and only emptied. Each entry has its own error code, so one
      // that cannot be removed does not stop the rest.
      for (fs::directory_iterator it(dest, rm_ec), end; !rm_ec && it != end; it.increment(rm_ec)) {
        std::error_code one;
        fs::remove_all(it->path(), one);
      }
    }
    return errf("git clone timed out after {} s: the server did not finish sending the repository",
                std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
  }
  if (!run->success()) {
    return errf(
        "git clone failed: {}. Check the URL, and that git has access \u2014 private repos need credentials (SSH key "
        "or a credential helper) already configured for this machine's git, same as any other git clone.",
        scrub(std::string(trim_white_space(run->err)), url, clean));
  }
  // git keeps the address as given in the clone's configuration: the
  // credentials go, the address without them stays. A failure here leaves
  // the clone as it is.
  if (clean != url) (void)git::run_git(utf8_lossy(dest), {"remote", "set-url", "origin", clean});
  return {};
}

Result<void> ensure_looks_like_brain(const std::string& dest) {
  const fs::path root(dest);
  std::error_code ec;
  // The checks go from the surest sign to the weakest, and the first hit is enough. A folder that
  // cannot be listed falls through to the refusal.
  if (fs::is_directory(root / "brain", ec)) return {};
  if (fs::is_regular_file(root / ".vornbrain-config.json", ec)) return {};
  fs::directory_iterator it(root, ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code kind_ec;
      if (!fs::is_regular_file(it->path(), kind_ec)) continue;
      const std::string name = it->path().filename().string();
      // The extension is what follows the last dot, compared by case: "a.b.json" counts, while
      // "README.MD", a name without a dot and a bare ".json" do not.
      const std::size_t dot = name.rfind('.');
      if (dot == std::string::npos || dot == 0) continue;
      const std::string ext = name.substr(dot + 1);
      if (ext == "md" || ext == "htm" || ext == "html" || ext == "json") return {};
    }
  }
  return errf(
      "'{}' does not look like a VornBrain brain (no brain/ directory, .vornbrain-config.json, or note files found) "
      "\u2014 refusing to adopt it as the active brain",
      dest);
}

Result<ipc::records::BrainInfo> import_brain_from_github(const AppHandle& app, const std::string& url,
                                                         const std::string& dest) {
  if (auto cloned = clone_brain_repository(url, dest); !cloned) return err(cloned.error());
  if (auto looks = ensure_looks_like_brain(dest); !looks) {
    std::error_code ec;
    // The clone step accepted only a new or empty folder, so what is removed here came from the
    // clone. The outcome of the removal is ignored and the caller gets the reason for the refusal.
    fs::remove_all(dest, ec);
    return err(looks.error());
  }
  return set_brain_config(app, "custom", dest);
}

}  // namespace vorn::commands::brain::queries
