#include "bin/vorn-warden/state_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "bin/vorn-warden/support.hpp"

namespace vorn::warden {

namespace fs = std::filesystem;

namespace {

// The parsed document, or nothing when the text is not one JSON text. A
// byte-order mark is not part of JSON (the parser would skip it).
std::optional<nlohmann::json> parse_document(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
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

std::optional<std::string> read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Sibling "state.json.tmp" (created afresh, 0600, never through a link),
// flushed, then renamed over the target. False when any step failed; the
// temporary file is not left behind.
bool write_private_file_atomically(const fs::path& target, std::string_view bytes) {
  fs::path tmp = target;
  tmp += ".tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0600) == 0 && write_all(fd, bytes) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(tmp.c_str(), target.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

}  // namespace

fs::path runner_state_path(const fs::path& data_dir) { return data_dir / "vorn-warden" / "state.json"; }

std::optional<std::uint64_t> read_unsigned_member(std::string_view json_text, const char* key) {
  auto doc = parse_document(json_text);
  if (!doc) return std::nullopt;
  return unsigned_member(*doc, key);
}

std::string random_uuid_v4() {
  std::array<unsigned char, 16> b{};
  std::size_t got = 0;
  while (got < b.size()) {
    ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::abort();  // no random source: never hand out a guessable token
    got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
  return out;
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
  auto text = read_text_file(path);
  if (text && is_valid_utf8(*text)) {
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
  write_private_file_atomically(path, out.dump());
  return made;
}

}  // namespace vorn::warden
