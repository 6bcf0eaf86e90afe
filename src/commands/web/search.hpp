#pragma once
// web_search: a short list of results (title, address, snippet) read out of
// a search engine's plain HTML result page ("/html/?q=..."), no API and no
// key. Like web fetch it passes the address guard and holds one of the
// application's web request slots through the request and the extraction.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "ipc/app_handle.hpp"
#include "ipc/records/chat.hpp"

namespace vorn::commands::web {

inline constexpr const char* DEFAULT_SEARCH_BASE_URL = "https://html.duckduckgo.com";
inline constexpr std::size_t MAX_COLLECTED_HITS = 10;
inline constexpr std::uint32_t MAX_REQUESTED_HITS = 20;
inline constexpr std::uint32_t DEFAULT_HITS = 8;

// Where the result page is asked for ("https://host", no slash at the end).
// Tests point it at a server of their own.
void set_search_base_url(std::string base);
std::string search_base_url();

// Every byte but ASCII letters, digits and "-._~" as "%" and two upper-case
// hexadecimal digits.
std::string percent_encode(std::string_view text);

// "%" and two hexadecimal digits become that byte; anything else stays.
std::string percent_decode(std::string_view text);

// The hits of a result page in page order, at most MAX_COLLECTED_HITS.
std::vector<ipc::records::WebSearchHit> extract_search_hits(std::string_view page);

Result<ipc::records::WebSearchResult> web_search(const AppHandle& app, const std::string& query,
                                                 std::optional<std::uint32_t> max_results);

}  // namespace vorn::commands::web
