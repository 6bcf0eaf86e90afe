#pragma once
// web_fetch: one web resource as text a person or a model can read. HTML
// comes back cleaned (html_text.hpp), plain text, JSON and XML as they are.
// The URL passes the address guard first; the request then holds one of the
// application's two web request slots (request_slots.hpp, shared with web
// search) until the result is built.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "commands/web/http_client.hpp"
#include "ipc/app_handle.hpp"
#include "ipc/records/chat.hpp"

namespace vorn::commands::web {

// Declared lengths above this are refused; bodies are kept up to it.
inline constexpr std::uint64_t MAX_BODY_BYTES = 5'242'880;
// Text beyond this is not processed.
inline constexpr std::size_t MAX_PROCESSED_BYTES = 2'097'152;
inline constexpr std::uint64_t MAX_FETCH_TIMEOUT_SECS = 120;
inline constexpr std::uint64_t DEFAULT_FETCH_TIMEOUT_SECS = 30;
inline constexpr std::uint64_t MIN_MAX_CHARS = 500;
inline constexpr std::uint64_t MAX_MAX_CHARS = 120'000;

inline constexpr const char* BROWSER_USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";
inline constexpr const char* CHALLENGE_RETRY_USER_AGENT = "VornIDE/1.0";
inline constexpr const char* CONTENT_TRUNCATED_NOTE = "\n\n[Content truncated due to size limit]";

struct CappedBody {
  std::string text;           // UTF-8, invalid sequences replaced by U+FFFD
  bool exceeded_cap = false;  // more than MAX_BODY_BYTES arrived
};

// Reads the body up to MAX_BODY_BYTES + 1 bytes and keeps at most
// MAX_BODY_BYTES; or the read error.
Result<CappedBody> read_body_capped(HttpResponse& response);

// Blanks around removed; leading slashes of a "//host" form removed;
// "https://" put in front unless the URL begins with "http://" or "https://".
std::string normalize_fetch_url(std::string_view url);

// "page too large (5.0 MB, cap 5 MB): {url}" and its search form.
std::string megabytes_one_decimal(std::uint64_t bytes);

Result<ipc::records::WebFetchResult> web_fetch(const AppHandle& app, const std::string& url,
                                               std::optional<std::uint64_t> timeout_secs,
                                               std::optional<std::uint64_t> max_chars);

}  // namespace vorn::commands::web
