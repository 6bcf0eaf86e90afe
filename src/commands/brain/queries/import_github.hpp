#pragma once
// Adopting a brain kept in a git repository: clone it into an empty or new
// folder with the machine's own git (and its credentials), check that the
// clone looks like a brain, then make it the "custom" brain. The URL and the
// folder follow git's end-of-options marker, git may use only the https, ssh
// and file transports and never asks for a password; a user name and
// password written into the URL never reach an error text, nor the clone's
// own configuration, and a password never reaches git's command line (git
// gets it from a credential helper, commands/git/url_credentials.hpp). The
// clone has a time limit.
#include <chrono>
#include <string>

#include "base/result.hpp"
#include "ipc/app_handle.hpp"
#include "ipc/records/brain.hpp"

namespace vorn::commands::brain::queries {

// The URL with its "user[:password]@" part removed ("https://u:t@host/x" ->
// "https://host/x"); anything else unchanged.
std::string url_without_user_info(const std::string& url);

// How long a clone may take: a server that stops sending (or never
// answers) does not hold the import forever.
inline constexpr std::chrono::milliseconds CLONE_TIMEOUT = std::chrono::minutes(10);

// The clone step: refuses an empty URL and a destination that exists and is
// not an empty folder, then clones. At the time limit git is killed with its
// tree and what it left is removed.
Result<void> clone_brain_repository(const std::string& url, const std::string& dest,
                                    std::chrono::milliseconds timeout = CLONE_TIMEOUT);

// Success when the folder holds a "brain" folder, a .vornbrain-config.json
// file, or a top-level .md, .htm, .html or .json file.
Result<void> ensure_looks_like_brain(const std::string& dest);

// Clone, check (a clone that is no brain is removed) and set_brain_config
// "custom" on the clone.
Result<ipc::records::BrainInfo> import_brain_from_github(const AppHandle& app, const std::string& url,
                                                         const std::string& dest);

}  // namespace vorn::commands::brain::queries
