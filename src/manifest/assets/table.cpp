/*
 * Reads the compiled-in asset table. A lookup finds the entry by binary search and then
 * decompresses its stream into a new buffer owned by the caller, while listings and hashes only
 * hand out views into the table's storage.
 */
#include "manifest/assets/table.hpp"

#include <algorithm>

#include <brotli/decode.h>

namespace vorn::assets {

const AssetEntry* find_asset(const EmbeddedAssetTable& table, std::string_view path) {
  // lower_bound finds the first path not less than the wanted one, so equality must still be
  // checked. An unsorted table would make existing entries unfindable.
  auto it = std::lower_bound(table.assets.begin(), table.assets.end(), path,
                             [](const AssetEntry& e, std::string_view p) { return e.path < p; });
  if (it == table.assets.end() || it->path != path) return nullptr;
  return &*it;
}

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::vector<std::uint8_t> out;
  // The compressed size is only a starting guess; the vector grows as needed.
  out.reserve(stream.size());
  const std::uint8_t* next_in = stream.data();
  std::size_t avail_in = stream.size();
  std::uint8_t chunk[16384];
  BrotliDecoderResult result;
  do {
    // Each round reuses the chunk. The decoder advances next_in and avail_in itself, and next_out
    // ends up just past the bytes written.
    std::uint8_t* next_out = chunk;
    std::size_t avail_out = sizeof chunk;
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out,
                                           nullptr);
    out.insert(out.end(), chunk, next_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  // Freed before the result is examined, so success and failure both release the decoder.
  BrotliDecoderDestroyInstance(state);
  // A truncated stream ends in NEEDS_MORE_INPUT, never in SUCCESS.
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::optional<std::vector<std::uint8_t>> lookup_asset(const EmbeddedAssetTable& table,
                                                      std::string_view path) {
  const AssetEntry* entry = find_asset(table, path);
  if (entry == nullptr) return std::nullopt;
  return brotli_decompress(entry->data);
}

std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list_assets(
    const EmbeddedAssetTable& table) {
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> out;
  out.reserve(table.assets.size());
  for (const AssetEntry& e : table.assets) out.emplace_back(e.path, e.data);
  return out;
}

std::vector<CspSourceHash> page_source_hashes(const EmbeddedAssetTable& table,
                                              std::string_view page) {
  std::vector<CspSourceHash> out(table.csp_hash_list.begin(), table.csp_hash_list.end());
  for (const PageHashes& p : table.csp_page_hashes) {
    if (p.page == page) {
      out.insert(out.end(), p.hashes.begin(), p.hashes.end());
      // Only the first entry for a page counts; an unknown page gets just the shared list.
      break;
    }
  }
  return out;
}

}  // namespace vorn::assets
