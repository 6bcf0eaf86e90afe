#pragma once
// The web interface carried in the program: every file of the web build,
// Brotli-compressed, with the policy hashes of its scripts. The build step
// tools/embed_assets generates the constant data; nothing here is written at
// run time, so lookups may run on any thread without a lock.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::assets {

// One file: its absolute URL path ("/assets/index-abc.js", case matters) and
// the complete Brotli stream of its bytes.
struct AssetEntry {
  std::string_view path;
  std::span<const std::uint8_t> data;
};

enum class HashKind : std::uint8_t { Script = 0, Style = 1 };

// One source of a content-security policy: "'sha256-<base64>'".
struct CspSourceHash {
  HashKind kind = HashKind::Script;
  std::string_view source;
  bool operator==(const CspSourceHash&) const = default;
};

// The hashes of the inline scripts of one page.
struct PageHashes {
  std::string_view page;
  std::span<const CspSourceHash> hashes;
};

// The record start-up hands to the manifest. `assets` is sorted by path
// (byte order) so a lookup is a binary search over exact paths.
struct EmbeddedAssetTable {
  std::span<const AssetEntry> assets;
  std::span<const CspSourceHash> csp_hash_list;   // one per script file
  std::span<const PageHashes> csp_page_hashes;    // sorted by page path
};

// The table generated from the web build and compiled into the program.
const EmbeddedAssetTable& embedded_table();

// The stored entry of `path` (exact match), or null.
const AssetEntry* find_asset(const EmbeddedAssetTable& table, std::string_view path);

// The uncompressed bytes of `path`, or nothing when no entry has that exact
// path or its stream does not decompress completely. Decompresses anew on
// every call.
std::optional<std::vector<std::uint8_t>> lookup_asset(const EmbeddedAssetTable& table,
                                                      std::string_view path);

// (path, stored compressed bytes) of every entry, in stored order.
std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list_assets(
    const EmbeddedAssetTable& table);

// Every hash of the script list in order, then the page's own list when the
// table holds `page` exactly.
std::vector<CspSourceHash> page_source_hashes(const EmbeddedAssetTable& table,
                                              std::string_view page);

// Decompresses one complete Brotli stream; nothing when it is corrupt or
// truncated.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream);

}  // namespace vorn::assets
