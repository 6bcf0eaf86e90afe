#pragma once
// Answers one request of the main window's view from the embedded table:
// resolves the path (single-page routes fall back to the entry page), picks
// the content type, and sends every page with its content-security policy.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "manifest/assets/table.hpp"

namespace vorn::assets {

struct Response {
  int status = 200;
  std::string content_type;
  // "Access-Control-Allow-Origin", "Content-Type", and on pages
  // "Content-Security-Policy", in that order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;

  // The value of header `name` (exact name), or empty.
  std::string header(std::string_view name) const;
};

struct ServeOptions {
  const EmbeddedAssetTable* table = nullptr;  // null: the embedded table
  std::string policy;   // the manifest's content-security policy text
  std::string origin;   // the view's own origin, e.g. "vorn-app://localhost"
};

// `request_path` is what follows the origin in the request URL, query and
// fragment included or not ("/", "", "/index.html?x=1", "/assets/a.js").
Response serve(const ServeOptions& options, std::string_view request_path);

// The policy text of a page: `policy` with "'self'" and the page's hashes
// added to "script-src" / "style-src".
std::string page_policy(std::string_view policy, const std::vector<CspSourceHash>& hashes);

// Content type by file signature, then by the text after the last ".".
std::string content_type_for(std::string_view path, std::span<const std::uint8_t> bytes);

}  // namespace vorn::assets
