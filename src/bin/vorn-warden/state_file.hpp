#pragma once
// The runner state file: "state.json" in the folder "vorn-warden" of the data
// folder, holding the loopback port and the bearer token every request must
// carry. The daemon keeps a port and a token it finds there (so the token
// survives restarts) and writes the file only when it has to make a token.
//
// The file gives the token to whoever can read it: it is created with mode
// 0600 inside a folder made 0700, written through a sibling temporary file
// and a rename, so no reader ever sees it half written. At every start the
// folder and the file lose any group and other permission bits they were
// given; neither is opened through a link, and a folder or file that belongs
// to another user is not used (the daemon then keeps a token of its own that
// no file shows).
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::warden {

inline constexpr std::uint16_t DEFAULT_RUNNER_PORT = 17395;
// A state file (or instance file) longer than this is not read.
inline constexpr std::size_t MAX_STATE_FILE_BYTES = 64 * 1024;

struct RunnerState {
  std::uint16_t port = DEFAULT_RUNNER_PORT;  // never 0
  std::string token;                         // never empty
};

std::filesystem::path runner_state_path(const std::filesystem::path& data_dir);

// Reads the state file, making a token (and writing the file) when it has
// none. Never fails: an unreadable, non-UTF-8 or non-JSON file counts as
// absent, and a file that cannot be written leaves the daemon with a token
// the file does not show.
RunnerState load_runner_state(const std::filesystem::path& data_dir);

// A non-negative JSON integer of at most 64 bits, written without a decimal
// point or exponent, read from the member `key` of `json_text`'s top object.
// Nothing for anything else, and for a text that is not JSON (a leading
// byte-order mark included).
std::optional<std::uint64_t> read_unsigned_member(std::string_view json_text, const char* key);

// True when the open `fd` is of the file type `kind` (S_IFDIR, S_IFREG) and
// belongs to this user; then it also has no group or other permission bits
// (they are taken away).
bool make_private(int fd, mode_t kind);

// What can be read from `fd` until its end; nothing after a read error or
// once it would grow past `max_bytes`.
std::optional<std::string> read_capped(int fd, std::size_t max_bytes);

// The text of the file `name` in the folder `dir_fd`, opened without
// following a link and made private (make_private). Nothing for a link,
// another type of file, another user's file or one longer than `max_bytes`.
std::optional<std::string> read_private_file(int dir_fd, const char* name, std::size_t max_bytes);

// A random UUID version 4, lower-case canonical form (36 characters), from
// the system's cryptographic random source.
std::string random_uuid_v4();

}  // namespace vorn::warden
