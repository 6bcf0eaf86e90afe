#pragma once
// One chat turn through the Anthropic Messages API (`model_chat_stream`).
//
// The conversation of a ModelChatRequest goes out as one streaming POST to
// "/v1/messages"; the server-sent events of the answer come back as the chat
// events of cli_chat.hpp: "model://chunk/{id}" for every text delta and for
// the collected thinking text (as one reasoning block, before the next text,
// at the stop or at the end of the body), "model://done/{id}" with the token
// counts, "model://error/{id}" for a refused provider, a status outside
// 200-299 and an error event in the stream. The call stays open until the
// stream is over.
//
// A stalled server never holds the call's thread forever: the connection
// must be made within `connect_timeout`, and once it is, the transfer gives
// up when no byte arrived for `idle_timeout`. A call also ends when its
// cancel flag is set (checked between pieces of the body and while waiting
// for one) or when cancel_model_chat_streams() runs at exit; a cancelled
// chat ends with an error event, as a cancelled command-line chat does.
//
// The API key comes from the request or ANTHROPIC_API_KEY and is used for
// the "x-api-key" header alone: no log line, event or error text carries it
// (where a server's own text echoes it, "[redacted]" stands in its place),
// and a key holding line breaks or other control characters is refused
// before anything is sent. Nothing of a chat is logged.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "ipc/app_handle.hpp"
#include "ipc/records/chat.hpp"

namespace vorn::commands::chat {

inline constexpr const char* ANTHROPIC_API_BASE_URL = "https://api.anthropic.com";
inline constexpr const char* ANTHROPIC_VERSION = "2023-06-01";
inline constexpr std::uint32_t DEFAULT_MAX_TOKENS = 1024;
inline constexpr const char* CHAT_CANCELLED_TEXT = "chat cancelled";

// How one call reaches the API. The defaults are the product's; tests point
// `base_url` at a loopback server and shorten the limits.
struct MessagesApiSettings {
  std::string base_url = ANTHROPIC_API_BASE_URL;  // scheme and host, no path
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds idle_timeout{300000};
  // Set from outside to end the call; none: only the exit cancel applies.
  std::shared_ptr<std::atomic<bool>> cancel;
};

// ---- the events of the stream ----

struct AnthropicText {
  std::string text;
  bool operator==(const AnthropicText&) const = default;
};
struct AnthropicThinking {
  std::string text;
  bool operator==(const AnthropicThinking&) const = default;
};
struct AnthropicStop {
  bool operator==(const AnthropicStop&) const = default;
};
struct AnthropicUsage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  bool operator==(const AnthropicUsage&) const = default;
};
struct AnthropicError {
  std::string message;
  bool operator==(const AnthropicError&) const = default;
};
using AnthropicStreamEvent =
    std::variant<AnthropicText, AnthropicThinking, AnthropicStop, AnthropicUsage, AnthropicError>;

// What one data value of the stream means, by its "type": "error" (the
// message at "error"/"message", else "unknown error"), "message_start"
// (input tokens at "message"/"usage"/"input_tokens"), "message_delta"
// (output tokens at "usage"/"output_tokens"), "message_stop", and
// "content_block_delta" with a "text_delta" or "thinking_delta". Anything
// else, text that is not JSON included, means nothing. A token count is a
// non-negative JSON integer kept as its low 32 bits; other values count 0.
std::optional<AnthropicStreamEvent> parse_anthropic_sse_event(std::string_view data);

// Splits the body into lines and hands on the data values. Bytes are
// decoded as UTF-8 (invalid sequences become U+FFFD; a character split
// between two pieces is kept whole). A line runs to the next line feed,
// which goes with every carriage return before it; a line beginning with
// "data:" carries the rest of the line, trimmed, and every other line is
// ignored. The value "[DONE]" stops the taking of lines until the next
// piece arrives. Text after the last line feed waits for more.
class SseFeeder {
 public:
  // Receives a data value; false stops the feeder for good.
  using DataSink = std::function<bool(std::string_view data)>;

  // Takes one piece of the body; false once a sink call asked to stop.
  bool feed(std::string_view bytes, const DataSink& sink);

  // What is buffered and not yet taken (decoded text).
  const std::string& pending() const { return lines_; }

 private:
  std::string lines_;
  std::string carry_;  // the start of a UTF-8 sequence the next piece completes
  bool stopped_ = false;
};

// The key: `api_key` trimmed when that leaves something, else
// ANTHROPIC_API_KEY trimmed when that leaves something, else "no_api_key".
Result<std::string> resolve_anthropic_api_key(const std::optional<std::string>& api_key);

// [{"role", "content"}, ...] in the order of the list, both unchanged.
nlohmann::json to_api_messages(const std::vector<ipc::records::ChatMessageReq>& messages);

// The request body as compact JSON text: "model", "max_tokens" (1024 when
// absent), "messages", "stream": true, and "system" only when present and
// not empty.
std::string anthropic_request_body(const ipc::records::ModelChatRequest& req);

// Everything after the provider check: null when the stream ended normally,
// else the error text.
Result<void> stream_anthropic_messages(const AppHandle& app, const ipc::records::ModelChatRequest& req,
                                       const MessagesApiSettings& settings = {});

// The command: the provider must be exactly "anthropic".
Result<void> model_chat_stream(const AppHandle& app, const ipc::records::ModelChatRequest& req);
// The same with the API reached through `settings` (tests).
Result<void> model_chat_stream_with(const AppHandle& app, const ipc::records::ModelChatRequest& req,
                                    const MessagesApiSettings& settings);

// Ends every Messages API chat running now, as its cancel flag would (the
// exit clean-up).
void cancel_model_chat_streams();

}  // namespace vorn::commands::chat
