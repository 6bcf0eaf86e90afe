/*
 * Finds the git folder that belongs to a repository folder and derives a branch label from its
 * HEAD file. The lookup accepts a ".git" folder, a ".git" file that points elsewhere, or a folder
 * that is itself a git folder, and checks its layout before HEAD is read. Files are read through
 * one size-limited helper, and failures come back as error texts.
 */
#include "commands/git/head.hpp"

#include <cctype>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include "base/text/utf8.hpp"

namespace vorn::commands::git {
namespace fs = std::filesystem;

namespace {

// 65536 bytes; a larger file is treated as unreadable, which bounds what is loaded into memory.
constexpr std::size_t kMaxSmallFile = 64 * 1024;

// The whole content of a small regular file, or none.
std::optional<std::string> read_small_file(const fs::path& p) {
  // The error_code overloads report trouble through ec instead of throwing, so a missing file
  // simply gives no content.
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  auto size = fs::file_size(p, ec);
  if (ec || size > kMaxSmallFile) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// The first line without its line end and trailing blanks.
std::string first_line(std::string_view text) {
  auto nl = text.find('\n');
  if (nl != std::string_view::npos) text = text.substr(0, nl);
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// A git folder: HEAD there, objects and refs in its common folder.
bool is_git_dir(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_regular_file(dir / "HEAD", ec)) return false;
  fs::path common = dir;
  // A linked worktree keeps its own HEAD but shares objects and refs. Its commondir is taken
  // relative to dir: "../.." in ".git/worktrees/x" leads back to ".git".
  if (auto c = read_small_file(dir / "commondir")) {
    fs::path named = first_line(*c);
    if (named.empty()) return false;
    common = named.is_absolute() ? named : dir / named;
  }
  return is_dir(common / "objects") && is_dir(common / "refs");
}

Result<fs::path> find_git_dir(const fs::path& repo) {
  const fs::path dotgit = repo / ".git";
  std::error_code ec;
  // An existing ".git" settles the matter: if it is not valid, the search fails here and does not
  // go on to try repo itself as a git folder.
  if (fs::is_directory(dotgit, ec)) {
    if (is_git_dir(dotgit)) return dotgit;
    return err("'.git' is not a git folder");
  }
  if (fs::is_regular_file(dotgit, ec)) {
    auto text = read_small_file(dotgit);
    if (!text) return err("'.git' file unreadable");
    std::string line = first_line(*text);
    constexpr std::string_view prefix = "gitdir: ";
    if (!line.starts_with(prefix)) return err("'.git' file does not name a git folder");
    fs::path named = line.substr(prefix.size());
    // A relative target counts from the repository folder, not from the current folder of the
    // process.
    fs::path dir = named.is_absolute() ? named : repo / named;
    if (is_git_dir(dir)) return dir;
    return err("'.git' file names no git folder");
  }
  if (is_git_dir(repo)) return repo;
  return err("no repository at this folder");
}

bool is_hex_id(std::string_view s) {
  // A full commit id has 40 hex digits with SHA-1 and 64 with SHA-256; shortened ids are not
  // accepted.
  if (s.size() != 40 && s.size() != 64) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

Result<std::string> read_head_branch(const fs::path& repo) {
  auto dir = find_git_dir(repo);
  if (!dir) return err(dir.error());
  auto head = read_small_file(*dir / "HEAD");
  if (!head) return err("HEAD unreadable");
  std::string line = first_line(*head);

  constexpr std::string_view ref_prefix = "ref:";
  if (line.starts_with(ref_prefix)) {
    std::string_view name = std::string_view(line).substr(ref_prefix.size());
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    constexpr std::string_view heads = "refs/heads/";
    // Only the branch prefix is cut: "refs/heads/feature/a" gives "feature/a", while a reference
    // outside "refs/heads/" keeps its full name.
    if (name.starts_with(heads)) name.remove_prefix(heads.size());
    if (name.empty()) return err("HEAD names no branch");
    return utf8_lossy(name);
  }
  if (is_hex_id(line)) {
    // is_hex_id has ensured at least 40 characters, so seven are there to take. An id starting
    // "ABCDEF12" gives "detached@abcdef1".
    std::string shortid = line.substr(0, 7);
    for (char& c : shortid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "detached@" + shortid;
  }
  return err("HEAD is neither a reference nor a commit id");
}

}  // namespace vorn::commands::git
