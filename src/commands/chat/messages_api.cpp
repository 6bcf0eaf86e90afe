/*
 * Runs one streaming chat request against the Anthropic Messages API over libcurl and turns the
 * reply into chunk, done and error events. The calling thread blocks in the transfer while
 * callbacks push body bytes through a feeder that cuts them into data lines. Each data value is
 * parsed into a typed event, which updates the call's state or is emitted. One StreamCall per
 * request holds the state the callbacks share, and after the transfer the recorded ending is
 * examined before libcurl's own result code. A mutex-guarded set of cancel flags is the only state
 * shared between calls, so another thread can ask the running streams to end.
 */
#include "commands/chat/messages_api.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/json_nesting.hpp"
#include "base/text/utf8.hpp"
#include "base/text/white_space.hpp"
#include "commands/chat/cli_chat.hpp"
#include "commands/http_transport/curl_exchange.hpp"
#include "commands/web/http_client.hpp"
#include "ipc/record.hpp"

namespace vorn::commands::chat {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// ---- parsing the stream ----------------------------------------------------------

namespace {

// A token count: a non-negative JSON integer, kept as its low 32 bits.
std::uint32_t token_count(const json* v) {
  if (!v) return 0;
  // Unsigned is tested first because is_number_integer is also true for unsigned values, and those
  // above the signed 64-bit range would not fit the branch below. 4294967301 becomes 5, -3 becomes
  // 0, and a fraction such as 2.5 falls through to 0.
  if (v->is_number_unsigned()) return static_cast<std::uint32_t>(v->get<std::uint64_t>());
  if (v->is_number_integer()) {
    auto n = v->get<std::int64_t>();
    return n < 0 ? 0 : static_cast<std::uint32_t>(n);
  }
  return 0;
}

// The pointer borrows from `object` and dies with it. A value that is not an object gives null
// instead of an exception, so lookups on unexpected shapes can be chained.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Accepts the null that member returns, so a missing key and a value of the wrong type look the
// same to the caller.
const std::string* string_at(const json* v) {
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

}  // namespace

// Answers nullopt both for malformed data and for event types the chat does not use; on_data
// treats either as nothing to do and reads on. The strings found are borrowed from the local `v`,
// so each one is copied into the returned event.
std::optional<AnthropicStreamEvent> parse_anthropic_sse_event(std::string_view data) {
  if (json_nests_deeper_than(data)) return std::nullopt;
  json v = json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  const std::string* type = string_at(member(v, "type"));
  if (!type) return std::nullopt;
  if (*type == "error") {
    const json* error = member(v, "error");
    const std::string* message = error ? string_at(member(*error, "message")) : nullptr;
    return AnthropicError{message ? *message : std::string("unknown error")};
  }
  if (*type == "message_start") {
    const json* message = member(v, "message");
    const json* usage = message ? member(*message, "usage") : nullptr;
    if (!usage) return std::nullopt;
    // The zero stands for the count this event does not carry; on_data ignores zeros, so a start
    // event cannot disturb the output count and a delta event cannot disturb the input count.
    return AnthropicUsage{token_count(member(*usage, "input_tokens")), 0};
  }
  if (*type == "message_delta") {
    const json* usage = member(v, "usage");
    if (!usage) return std::nullopt;
    return AnthropicUsage{0, token_count(member(*usage, "output_tokens"))};
  }
  if (*type == "message_stop") return AnthropicStop{};
  if (*type == "content_block_delta") {
    const json* delta = member(v, "delta");
    const std::string* delta_type = delta ? string_at(member(*delta, "type")) : nullptr;
    if (!delta_type) return std::nullopt;
    if (*delta_type == "text_delta") {
      if (const std::string* text = string_at(member(*delta, "text"))) return AnthropicText{*text};
      return std::nullopt;
    }
    if (*delta_type == "thinking_delta") {
      if (const std::string* text = string_at(member(*delta, "thinking"))) return AnthropicThinking{*text};
      return std::nullopt;
    }
  }
  return std::nullopt;
}

namespace {

// How many bytes at the end of `bytes` begin a UTF-8 sequence that is valid
// so far but not complete (0 to 3).
std::size_t incomplete_utf8_tail(std::string_view bytes) {
  const std::size_t n = bytes.size();
  // Walks back from the end to the nearest lead byte; three steps are enough because the longest
  // sequence has four bytes. For a tail of E2 82, k=1 sees a continuation byte and k=2 sees E2,
  // which needs two more but has one, so the answer is 2. With E2 82 AC, k=3 exceeds the need of 2
  // and the answer is 0.
  for (std::size_t k = 1; k <= 3 && k <= n; ++k) {
    const auto c = static_cast<unsigned char>(bytes[n - k]);
    if (c >= 0x80 && c <= 0xBF) continue;  // a continuation byte: look further back
    std::size_t need;
    // Some lead bytes narrow the range of the second byte: E0 and F0 to rule out over-long forms,
    // ED to rule out surrogates, F4 to stay within U+10FFFF. A tail that breaks these ranges can
    // never become valid, so it is not held back.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return 0;
    }
    if (k > need) return 0;  // complete (or over-long): decoded as it is
    for (std::size_t j = 1; j < k; ++j) {
      const auto x = static_cast<unsigned char>(bytes[n - k + j]);
      const unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
      if (x < l || x > h) return 0;
    }
    return k;
  }
  return 0;
}

}  // namespace

// Pieces may be cut anywhere, even inside a character or a line. carry_ keeps the bytes of an
// unfinished character and lines_ the text of an unfinished line until the next piece. Once the
// sink has answered false, stopped_ stays set and later pieces are refused.
bool SseFeeder::feed(std::string_view bytes, const DataSink& sink) {
  if (stopped_) return false;
  // Declared outside the branch because `bytes` may point into it for the rest of the call.
  std::string joined;
  if (!carry_.empty()) {
    joined = carry_;
    joined.append(bytes);
    bytes = joined;
    carry_.clear();
  }
  // The cut must come before the lossy decoding, which would otherwise damage a character split
  // between pieces. If a piece ends in C3 and the next begins with A9, C3 waits in carry_ and both
  // are decoded together as one character.
  const std::size_t keep = incomplete_utf8_tail(bytes);
  carry_.assign(bytes.substr(bytes.size() - keep));
  lines_ += utf8_lossy(bytes.substr(0, bytes.size() - keep));

  std::size_t pos = 0;
  bool go_on = true;
  while (go_on) {
    const std::size_t nl = lines_.find('\n', pos);
    if (nl == std::string::npos) break;
    std::size_t end = nl;
    while (end > pos && lines_[end - 1] == '\r') --end;
    std::string_view line(lines_.data() + pos, end - pos);
    pos = nl + 1;
    // Event names, comments and blank lines are skipped, since the type is read from the JSON
    // itself. Each data line is handed on as a value of its own. The substr cannot throw on a
    // short line because it starts at 0.
    if (line.substr(0, 5) != "data:") continue;
    std::string_view data = trim_white_space(line.substr(5));
    // Ends this pass without setting stopped_, so feed still answers true and the transfer goes
    // on.
    if (data == "[DONE]") break;
    // `data` is a view into lines_, valid only during this call; the consumed text is erased after
    // the loop for that reason.
    if (!sink(data)) {
      stopped_ = true;
      go_on = false;
    }
  }
  lines_.erase(0, pos);
  return !stopped_;
}

// ---- the request ---------------------------------------------------------------

Result<std::string> resolve_anthropic_api_key(const std::optional<std::string>& api_key) {
  // A key in the request wins over the environment. One that is empty or only white space counts
  // as absent, so the environment variable is still tried.
  if (api_key) {
    std::string_view k = trim_white_space(*api_key);
    if (!k.empty()) return std::string(k);
  }
  if (const char* env = std::getenv("ANTHROPIC_API_KEY")) {
    std::string_view k = trim_white_space(env);
    if (!k.empty()) return std::string(k);
  }
  return err("no_api_key");
}

json to_api_messages(const std::vector<ipc::records::ChatMessageReq>& messages) {
  json out = json::array();
  for (const auto& m : messages) out.push_back(json{{"role", m.role}, {"content", m.content}});
  return out;
}

std::string anthropic_request_body(const ipc::records::ModelChatRequest& req) {
  ipc::JsonWriter w;
  w.begin_object();
  w.field("model", req.model);
  w.field("max_tokens", req.max_tokens.value_or(DEFAULT_MAX_TOKENS));
  w.key("messages").begin_array();
  for (const auto& m : req.messages) w.begin_object().field("role", m.role).field("content", m.content).end_object();
  w.end_array();
  // Fixed to true because the reply is read as an event stream by SseFeeder.
  w.field("stream", true);
  if (req.system && !req.system->empty()) w.field("system", *req.system);
  w.end_object();
  return w.take();
}

// ---- the exit cancel ------------------------------------------------------------

namespace {

// The flags are borrowed from the running calls. Every access to the set holds the mutex.
struct RunningStreams {
  std::mutex mutex;
  std::set<std::atomic<bool>*> flags;
};

// A function-local static is built on first use, and the language makes that initialisation
// thread-safe.
RunningStreams& running_streams() {
  static RunningStreams r;
  return r;
}

// Registers one call's own cancel flag for cancel_model_chat_streams.
class StreamRegistration {
 public:
  explicit StreamRegistration(std::atomic<bool>* flag) : flag_(flag) {
    std::lock_guard<std::mutex> g(running_streams().mutex);
    running_streams().flags.insert(flag_);
  }
  ~StreamRegistration() {
    // Waits while a cancel is walking the set, so a flag cannot be destroyed while it is being
    // written.
    std::lock_guard<std::mutex> g(running_streams().mutex);
    running_streams().flags.erase(flag_);
  }
  StreamRegistration(const StreamRegistration&) = delete;
  StreamRegistration& operator=(const StreamRegistration&) = delete;

 private:
  std::atomic<bool>* flag_;
};

}  // namespace

// Only raises the flags and returns without waiting. Each stream notices at its next body piece or
// progress call and ends itself there.
void cancel_model_chat_streams() {
  std::lock_guard<std::mutex> g(running_streams().mutex);
  for (auto* flag : running_streams().flags) flag->store(true);
}

// ---- streaming -------------------------------------------------------------------

namespace {

// A header value may not carry line breaks or other control characters: a
// key holding them would add lines of its own to the request.
bool valid_header_value(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
    // control characters. Tab is allowed.
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7F;
  });
}

// The text of an error body, by the charset its content type names: ISO
// 8859-1 (and its aliases) byte for byte, anything else as UTF-8.
std::string decode_body(std::string_view bytes, const char* content_type) {
  std::string charset;
  if (content_type) {
    std::string ct(content_type);
    std::transform(ct.begin(), ct.end(), ct.begin(), [](unsigned char c) { return std::tolower(c); });
    auto at = ct.find("charset=");
    if (at != std::string::npos) {
      charset = ct.substr(at + 8);
      // Cuts at the next parameter or space; without one, npos keeps the rest. A content type of
      // `text/html; charset="ISO-8859-1"` has been lowered already and yields iso-8859-1 once the
      // quotes are removed.
      charset = charset.substr(0, charset.find_first_of("; "));
      charset.erase(std::remove(charset.begin(), charset.end(), '"'), charset.end());
    }
  }
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "l1" || charset == "iso_8859-1") {
    std::string out;
    for (unsigned char c : bytes) {
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
      } else {
        // Each Latin-1 byte equals its code point, so the upper half becomes two UTF-8 bytes: E9
        // gives C3 (C0 | 3) and A9 (80 | 29).
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      }
    }
    return out;
  }
  return utf8_lossy(bytes);
}

// Texts that come from the server (an error body, an error event) are shown
// to the interface; a server that echoes the key back must not put it there.
std::string without_key(std::string text, std::string_view key) {
  if (key.empty()) return text;
  // The search resumes after the 10 characters of the replacement. Otherwise a key that occurs
  // inside the replacement text would be found again without end.
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 10))
    text.replace(at, key.size(), "[redacted]");
  return text;
}

// Records that the stream's own content ended the call. Both endings abort the transfer, so
// libcurl reports an error that must not be taken for a real one.
enum class Ending { None, Stopped, StreamError };

// One call's state, shared with libcurl's callbacks.
struct StreamCall {
  const AppHandle* app = nullptr;
  ChatChannels channels;
  CURL* curl = nullptr;
  const MessagesApiSettings* settings = nullptr;
  // A view of the resolved key, whose owner must outlive this object.
  std::string_view key;
  // Atomic because cancel_model_chat_streams sets it from other threads. The plain fields are
  // touched by the callbacks, which run inside curl_easy_perform on the calling thread.
  std::atomic<bool> exit_cancel{false};

  // The response.
  long status = 0;  // 0 until the first piece of the body
  bool ok_status = false;
  std::string error_body;

  // The stream.
  SseFeeder feeder;
  std::string thinking;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  Ending ending = Ending::None;
  std::string stream_error;

  // Limits.
  Clock::time_point last_activity = Clock::now();
  curl_off_t last_dl = 0;
  curl_off_t last_ul = 0;
  bool idle_expired = false;
  bool cancelled = false;

  bool cancel_requested() const {
    return exit_cancel.load() || (settings->cancel && settings->cancel->load());
  }

  // Thinking arrives in fragments and is sent as one formatted chunk. "Let " and "me see" followed
  // by the text "Hi" give one reasoning chunk for "Let me see", then "Hi". It must run before text
  // or done is emitted, or the order would be lost.
  void flush_thinking() {
    if (thinking.empty()) return;
    app->emit(channels.chunk, json(format_reasoning_chunk(thinking)));
    thinking.clear();
  }

  // Handles one data value; false ends the stream.
  bool on_data(std::string_view data) {
    auto event = parse_anthropic_sse_event(data);
    if (!event) return true;
    if (auto* text = std::get_if<AnthropicText>(&*event)) {
      flush_thinking();
      app->emit(channels.chunk, json(text->text));
    } else if (auto* thought = std::get_if<AnthropicThinking>(&*event)) {
      thinking += thought->text;
    } else if (auto* usage = std::get_if<AnthropicUsage>(&*event)) {
      if (usage->input_tokens != 0) input_tokens = usage->input_tokens;
      if (usage->output_tokens != 0) output_tokens += usage->output_tokens;
    } else if (std::holds_alternative<AnthropicStop>(*event)) {
      flush_thinking();
      app->emit_json_text(channels.done, done_payload_text(input_tokens, output_tokens));
      ending = Ending::Stopped;
      return false;
    } else if (auto* error = std::get_if<AnthropicError>(&*event)) {
      stream_error = without_key(error->message, key);
      app->emit(channels.error, json(stream_error));
      ending = Ending::StreamError;
      return false;
    }
    return true;
  }
};

// Returning fewer bytes than were given makes libcurl abort the transfer; that is how a cancel, a
// stop event or an error event ends it early.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* call = static_cast<StreamCall*>(user);
  const size_t n = size * count;
  call->last_activity = Clock::now();
  if (call->cancel_requested()) {
    call->cancelled = true;
    return 0;
  }
  // The status is looked up once, on the first piece of the body, and decides whether the bytes
  // are fed to the stream parser or collected as an error text.
  if (call->status == 0) {
    curl_easy_getinfo(call->curl, CURLINFO_RESPONSE_CODE, &call->status);
    call->ok_status = call->status >= 200 && call->status <= 299;
  }
  if (!call->ok_status) {
    call->error_body.append(data, n);
    return n;
  }
  const bool go_on = call->feeder.feed(std::string_view(data, n), [call](std::string_view v) { return call->on_data(v); });
  return go_on ? n : 0;
}

// Headers count as activity for the idle limit. The full size must be returned, or libcurl would
// abort.
size_t on_header(char*, size_t size, size_t count, void* user) {
  static_cast<StreamCall*>(user)->last_activity = Clock::now();
  return size * count;
}

// libcurl also calls this about once a second when nothing moves, so a cancel or an expired idle
// limit is noticed on a silent connection. A non-zero answer aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* call = static_cast<StreamCall*>(user);
  const auto now = Clock::now();
  // Bytes sent count as well as bytes received, so a slow upload of a long prompt is not taken for
  // an idle connection.
  if (dlnow != call->last_dl || ulnow != call->last_ul) {
    call->last_dl = dlnow;
    call->last_ul = ulnow;
    call->last_activity = now;
  }
  if (call->cancel_requested()) {
    call->cancelled = true;
    return 1;
  }
  if (now - call->last_activity >= call->settings->idle_timeout) {
    call->idle_expired = true;
    return 1;
  }
  return 0;
}

}  // namespace

Result<void> stream_anthropic_messages(const AppHandle& app, const ipc::records::ModelChatRequest& req,
                                       const MessagesApiSettings& settings) {
  // 1-3.
  auto key = resolve_anthropic_api_key(req.api_key);
  if (!key) return err(key.error());
  if (!valid_header_value(*key)) return err("request failed: the API key is not a valid header value");
  StreamCall call;
  call.app = &app;
  call.channels = chat_channels(req.id);
  call.settings = &settings;
  call.key = *key;
  // Declared after `call` and therefore destroyed before it, so the set never keeps a pointer to a
  // dead flag.
  StreamRegistration registration(&call.exit_cancel);
  const std::string body = anthropic_request_body(req);

  // 4. One POST, a new client for the call.
  http_transport::CurlEasy curl;
  if (!curl.valid()) return err("request failed: the HTTP client could not be created");
  call.curl = curl.get();
  for (const std::string& h : {"x-api-key: " + *key, fmt::format("anthropic-version: {}", ANTHROPIC_VERSION),
                               std::string("content-type: application/json")}) {
    if (!curl.add_header_line(h)) return err("request failed: out of memory");
  }
  char error_text[CURL_ERROR_SIZE] = {0};
  const std::string url = settings.base_url + "/v1/messages";
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl.use_headers();
  // libcurl does not copy this data, so `body` has to live until the transfer is over. The
  // explicit size below spares it from measuring the string.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &call);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &call);
  // Progress calls are off by default; without this line on_progress would not run, and neither
  // the idle limit nor a cancel on a silent connection would work.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &call);
  const CURLcode rc = curl_easy_perform(c);

  // What the stream itself decided comes first.
  if (call.ending == Ending::Stopped) return {};
  if (call.ending == Ending::StreamError) return err(call.stream_error);
  if (call.cancelled) {
    app.emit(call.channels.error, json(CHAT_CANCELLED_TEXT));
    return err(CHAT_CANCELLED_TEXT);
  }
  // on_body never runs for a reply without a body, such as a 500 with headers alone, so the status
  // is fetched here. If it is still 0, no response arrived.
  if (call.status == 0) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &call.status);
  const bool response_arrived = call.status != 0;
  auto failure_text = [&]() -> std::string {
    // After an idle abort libcurl knows only that a callback ended the transfer, so the limit is
    // named instead.
    if (call.idle_expired)
      return fmt::format("no data received for {} ms", settings.idle_timeout.count());
    return http_transport::failure_text(error_text, rc);
  };

  // 5.
  if (!response_arrived) return err("request failed: " + failure_text());
  // 6.
  if (call.status < 200 || call.status > 299) {
    char* content_type = nullptr;
    curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &content_type);
    // The body is quoted only when it arrived completely; after a broken transfer the message
    // carries the status with an empty text.
    const std::string text = rc == CURLE_OK ? decode_body(call.error_body, content_type) : std::string();
    const std::string status = web::status_with_reason(static_cast<std::uint16_t>(call.status));
    std::string message = without_key(fmt::format("API error {}: {}", status, text), *key);
    app.emit(call.channels.error, json(message));
    return err(std::move(message));
  }
  // 7.
  if (rc != CURLE_OK) return err("stream read error: " + failure_text());
  // 10. The body ended without a stop.
  call.flush_thinking();
  app.emit_json_text(call.channels.done, done_payload_text(call.input_tokens, call.output_tokens));
  return {};
}

Result<void> model_chat_stream_with(const AppHandle& app, const ipc::records::ModelChatRequest& req,
                                    const MessagesApiSettings& settings) {
  // Refused before a key is looked up or a connection made; the text goes to the chat's error
  // channel and back to the caller.
  if (req.provider != "anthropic") {
    std::string text = fmt::format("provider '{}' not implemented", req.provider);
    app.emit(chat_channels(req.id).error, json(text));
    return err(std::move(text));
  }
  return stream_anthropic_messages(app, req, settings);
}

Result<void> model_chat_stream(const AppHandle& app, const ipc::records::ModelChatRequest& req) {
  return model_chat_stream_with(app, req, MessagesApiSettings{});
}

}  // namespace vorn::commands::chat
