#include "platform/deep_link/url_scheme.hpp"

#include <cerrno>
#include <cstring>
#include <sstream>

#include <fmt/core.h>

#include "base/atomic_file.hpp"
#include "base/text/ascii.hpp"
#include "base/whole_file.hpp"

namespace vorn::platform::deep_link {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view DEFAULTS_GROUP = "[Default Applications]";

bool valid_scheme(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
              c == '.';
    if (!ok) return false;
  }
  return true;
}

// The bytes of `file`: empty when it does not exist, an error when it
// cannot be read.
Result<std::string> current_text(const fs::path& file) {
  auto text = read_whole_file(file.string());
  if (text) return std::move(*text);
  if (text.error() == ENOENT) return std::string();
  return errf("cannot read {}: {}", file.string(), std::strerror(text.error()));
}

// Replaces `file` with `text` through a temporary sibling and a rename,
// unless `current` (what the file holds now) is already exactly `text`.
Result<void> replace_file(const fs::path& file, const std::string& current, const std::string& text) {
  if (current == text) return {};
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return errf("cannot create {}: {}", file.parent_path().string(), ec.message());
  auto written = write_file_atomically(file, text, {.mode = 0644});
  if (written) return {};
  const auto& e = written.error();
  if (failed_before_rename(e)) return errf("cannot write {}: {}", e.temp.string(), std::strerror(e.code));
  return errf("cannot replace {}: {}", file.string(), std::strerror(e.code));
}

// The mimeapps list with `keys` (each "x-scheme-handler/<scheme>") set to
// `value` in its defaults group; every other line kept as it was.
std::string with_defaults(const std::string& old, const std::vector<std::string>& keys, const std::string& value) {
  std::vector<std::string> lines;
  {
    std::istringstream in(old);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  auto key_of = [](const std::string& line) -> std::string {
    auto eq = line.find('=');
    if (eq == std::string::npos) return {};
    std::string k = line.substr(0, eq);
    while (!k.empty() && (k.back() == ' ' || k.back() == '\t')) k.pop_back();
    return k;
  };
  std::vector<std::string> out;
  bool in_group = false, seen_group = false;
  std::vector<bool> written(keys.size(), false);
  auto flush_missing = [&] {
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (!written[i]) {
        out.push_back(keys[i] + "=" + value);
        written[i] = true;
      }
  };
  for (const auto& line : lines) {
    bool header = !line.empty() && line.front() == '[';
    if (header) {
      if (in_group) {
        // Keep the group's entries together, ahead of blank lines before the next header.
        std::size_t blanks = 0;
        while (!out.empty() && out.back().empty()) {
          out.pop_back();
          ++blanks;
        }
        flush_missing();
        out.insert(out.end(), blanks, std::string());
      }
      in_group = line == DEFAULTS_GROUP;
      if (in_group) seen_group = true;
      out.push_back(line);
      continue;
    }
    if (in_group) {
      std::string k = key_of(line);
      bool replaced = false;
      for (std::size_t i = 0; i < keys.size(); ++i)
        if (k == keys[i]) {
          if (!written[i]) out.push_back(keys[i] + "=" + value);
          written[i] = true;
          replaced = true;
        }
      if (replaced) continue;
    }
    out.push_back(line);
  }
  if (in_group) flush_missing();
  if (!seen_group) {
    if (!out.empty() && !out.back().empty()) out.emplace_back();
    out.emplace_back(DEFAULTS_GROUP);
    flush_missing();
  }
  std::string text;
  for (const auto& l : out) text += l + "\n";
  return text;
}

}  // namespace

Result<UrlSchemeTarget> user_url_scheme_target(const EnvReader& env) {
  auto get = [&](const char* name) -> std::optional<std::string> {
    auto v = env(name);
    if (!v || v->empty()) return std::nullopt;
    return v;
  };
  auto folder = [&](const char* xdg, const char* home_relative) -> Result<fs::path> {
    fs::path p;
    if (auto v = get(xdg)) {
      p = *v;
    } else if (auto home = get("HOME")) {
      p = fs::path(*home) / home_relative;
    } else {
      return errf("neither {} nor HOME is set", xdg);
    }
    if (!p.is_absolute()) return errf("{} is not an absolute path", p.string());
    return p;
  };
  auto data = folder("XDG_DATA_HOME", ".local/share");
  if (!data) return err(data.error());
  auto config = folder("XDG_CONFIG_HOME", ".config");
  if (!config) return err(config.error());
  return UrlSchemeTarget{*data / "applications", *config / "mimeapps.list"};
}

std::string desktop_exec_argument(std::string_view arg) {
  // Reserved characters make an argument quoted. Inside the quotes a
  // backslash goes before each double quote, backquote, dollar sign and
  // backslash; then every backslash of the value is doubled once more, as in
  // any string value of the entry. A literal percent sign is written twice.
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  bool quote = arg.empty() || arg.find_first_of(reserved) != std::string_view::npos;
  std::string inner;
  for (char c : arg) {
    if (c == '%') {
      inner += "%%";
    } else if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
      inner += '\\';
      inner += c;
    } else {
      inner += c;
    }
  }
  std::string out = quote ? "\"" + inner + "\"" : inner;
  std::string escaped;
  for (char c : out) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

Result<void> register_url_schemes(const std::vector<std::string>& schemes, const fs::path& program,
                                  std::string_view desktop_id, std::string_view app_name,
                                  const UrlSchemeTarget& target) {
  if (schemes.empty()) return {};
  for (const auto& s : schemes)
    if (!valid_scheme(s)) return errf("`{}` is not a URL scheme", s);
  if (!program.is_absolute()) return errf("the program path {} is not absolute", program.string());
  if (has_control_characters(program.string()))
    return err("the program path holds control characters and cannot be named in a desktop entry");
  if (desktop_id.empty() || has_control_characters(desktop_id) || desktop_id.find('/') != std::string_view::npos)
    return errf("`{}` is not a desktop entry name", desktop_id);

  std::vector<std::string> keys;
  std::string mime_types;
  for (const auto& s : schemes) {
    keys.push_back("x-scheme-handler/" + ascii_lowercase(s));
    mime_types += keys.back() + ";";
  }
  const std::string file_name = std::string(desktop_id) + ".desktop";
  std::string entry = fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Exec={} %u\n"
      "NoDisplay=true\n"
      "Terminal=false\n"
      "MimeType={}\n",
      app_name, desktop_exec_argument(program.string()), mime_types);
  const fs::path entry_file = target.applications_dir / file_name;
  // An entry that cannot be read is simply written anew.
  if (auto r = replace_file(entry_file, current_text(entry_file).value_or(std::string()), entry); !r) return r;

  // A mimeapps list kept as a link elsewhere (a dotfiles folder) is updated
  // where it lives.
  fs::path list = target.mimeapps_list;
  std::error_code ec;
  if (fs::is_symlink(list, ec)) {
    fs::path resolved = fs::weakly_canonical(list, ec);
    if (!ec) list = resolved;
  }
  auto old = current_text(list);
  if (!old) return err(old.error());
  return replace_file(list, *old, with_defaults(*old, keys, file_name));
}

}  // namespace vorn::platform::deep_link
