#pragma once
// Registration of URL schemes ("vorn://…") for the current user, the
// freedesktop way: a desktop entry in the user's applications folder whose
// command starts the program with the URL as its argument, named as the
// default handler of "x-scheme-handler/<scheme>" in the user's
// mimeapps.list. Desktop environments (GIO, xdg-open) then start the
// program when a link of the scheme is opened.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.hpp"
#include "base/result.hpp"

namespace vorn::platform::deep_link {

// Where a registration goes.
struct UrlSchemeTarget {
  std::filesystem::path applications_dir;  // the desktop entry goes here
  std::filesystem::path mimeapps_list;     // the default handlers
};

// The current user's folders: $XDG_DATA_HOME/applications (else
// ~/.local/share/applications) and $XDG_CONFIG_HOME/mimeapps.list (else
// ~/.config/mimeapps.list). Empty variables count as unset; an error when
// neither the XDG variable nor HOME is set, or when they are not absolute.
Result<UrlSchemeTarget> user_url_scheme_target(const EnvReader& env = real_env);

// Writes "<desktop_id>.desktop" naming `program` as the handler of every
// scheme in `schemes`, and makes it the default handler of each in the
// mimeapps list, keeping every other line of that file. Both files are
// replaced whole (a temporary file and a rename), so a failure leaves the
// old ones. Running it again with the same values changes nothing.
// Schemes must be URI schemes (a letter, then letters, digits, "+", "-",
// "."); the program path must not hold control characters.
Result<void> register_url_schemes(const std::vector<std::string>& schemes, const std::filesystem::path& program,
                                  std::string_view desktop_id, std::string_view app_name,
                                  const UrlSchemeTarget& target);

// One argument of a desktop entry's Exec key, quoted when it needs to be,
// with the escapes of the entry's string values applied.
std::string desktop_exec_argument(std::string_view arg);

}  // namespace vorn::platform::deep_link
