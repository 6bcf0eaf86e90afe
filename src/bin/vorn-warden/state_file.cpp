#include "bin/vorn-warden/state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/json_file.hpp"
#include "base/unique_fd.hpp"
#include "base/uuid.hpp"
#include "bin/vorn-warden/support.hpp"

namespace vorn::warden {

namespace fs = std::filesystem;

namespace {

// The parsed document, or nothing when the text is not one JSON text. A
// byte-order mark is not part of JSON (the parser would skip it).
std::optional<nlohmann::json> parse_document(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  return parse_json_value(text);
}

std::optional<std::uint64_t> unsigned_member(const nlohmann::json& doc, const char* key) {
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find(key);
  if (it == doc.end()) return std::nullopt;
  // Integers only: 8080.0 and numbers past 64 bits are parsed as floats.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

// The state folder, opened without following a link, and its mode made
// private (group and other bits taken away). Nothing when it is missing, a
// link, not a folder or another user's: the token is then neither read from
// it nor written to it.
UniqueFd open_private_folder(const fs::path& folder) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return {};
  if (!make_private(dir.get(), S_IFDIR)) return {};
  return dir;
}

}  // namespace

bool make_private(int fd, mode_t kind) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || (st.st_mode & S_IFMT) != kind || st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & 077) == 0) return true;
  return ::fchmod(fd, st.st_mode & 07700) == 0;
}

std::optional<std::string> read_capped(int fd, std::size_t max_bytes) {
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    if (text.size() + static_cast<std::size_t>(n) > max_bytes) return std::nullopt;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> read_private_file(int dir_fd, const char* name, std::size_t max_bytes) {
  UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd || !make_private(fd.get(), S_IFREG)) return std::nullopt;
  return read_capped(fd.get(), max_bytes);
}

fs::path runner_state_path(const fs::path& data_dir) { return data_dir / "vorn-warden" / "state.json"; }

std::optional<std::uint64_t> read_unsigned_member(std::string_view json_text, const char* key) {
  auto doc = parse_document(json_text);
  if (!doc) return std::nullopt;
  return unsigned_member(*doc, key);
}

std::string random_uuid_v4() {
  try {
    return uuid_v4();
  } catch (...) {
    std::abort();  // no random source: never hand out a guessable token
  }
}

RunnerState load_runner_state(const fs::path& data_dir) {
  const fs::path folder = data_dir / "vorn-warden";
  {
    // Parents as usual; the folder that holds the token is private.
    std::error_code ec;
    if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
    ::mkdir(folder.c_str(), 0700);
  }
  const fs::path path = folder / "state.json";

  std::uint16_t port = DEFAULT_RUNNER_PORT;
  std::optional<std::string> token;
  UniqueFd dir = open_private_folder(folder);
  if (!dir) {
    // A folder that is a link or another user's could hand the daemon a
    // token someone else chose, or show ours to them: neither is used.
    log_line("The token is not kept: " + folder.string() + " is not a private folder of this user");
    return {port, random_uuid_v4()};
  }
  auto text = read_private_file(dir.get(), "state.json", MAX_STATE_FILE_BYTES);
  if (text && utf8_valid(*text)) {
    nlohmann::json doc = parse_document(*text).value_or(nlohmann::json::object());
    port = static_cast<std::uint16_t>(unsigned_member(doc, "port").value_or(0) & 0xFFFF);
    if (port == 0) port = DEFAULT_RUNNER_PORT;
    if (doc.is_object()) {
      auto it = doc.find("token");
      if (it != doc.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
        token = it->get<std::string>();
    }
  }
  if (token) return {port, *token};

  RunnerState made{port, random_uuid_v4()};
  nlohmann::json out = {{"port", made.port}, {"token", made.token}};
  // A new file (0600) is renamed over whatever the name held: a link there
  // is replaced, never written through.
  (void)write_file_atomically(path, out.dump(), AtomicWriteOptions{.mode = 0600});
  return made;
}

}  // namespace vorn::warden
