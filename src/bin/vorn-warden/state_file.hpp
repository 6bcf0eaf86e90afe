#pragma once
// The runner state file: "state.json" in the folder "vorn-warden" of the data
// folder, holding the loopback port and the bearer token every request must
// carry. The daemon keeps a port and a token it finds there (so the token
// survives restarts) and writes the file only when it has to make a token.
//
// The file gives the token to whoever can read it: it is created with mode
// 0600 inside a folder made 0700, written through a sibling temporary file
// and a rename, so no reader ever sees it half written.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::warden {

inline constexpr std::uint16_t DEFAULT_RUNNER_PORT = 17395;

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

// A random UUID version 4, lower-case canonical form (36 characters), from
// the system's cryptographic random source.
std::string random_uuid_v4();

}  // namespace vorn::warden
