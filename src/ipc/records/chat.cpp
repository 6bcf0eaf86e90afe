/*
 * Turns the JSON arguments of the chat commands into typed records and writes the answers of the
 * web tools as JSON. Each from_json pairs the JSON keys with members in a table and lets that
 * table read the value, while each write_json chains its keys onto the writer it is given. The
 * chat requests hold lists of ChatMessageReq and WebSearchResult holds a list of WebSearchHit.
 */
#include "ipc/records/chat.hpp"

#include "ipc/record_fields.hpp"

namespace vorn::ipc::records {

Result<ChatMessageReq> ChatMessageReq::from_json(const nlohmann::json& v) {
  using R = ChatMessageReq;
  // Built on the first call, under the language's thread-safe initialisation of local statics,
  // then shared by later calls, so it must hold nothing that belongs to one call.
  static const RecordSpec<R> spec{"struct ChatMessageReq", {field("role", &R::role), field("content", &R::content)}};
  return spec.read(v);
}

Result<AgentCliChatRequest> AgentCliChatRequest::from_json(const nlohmann::json& v) {
  using R = AgentCliChatRequest;
  // Apart from "tool", these are the keys of ClaudeCodeChatRequest; a change to a shared key has
  // to be made in both tables.
  static const RecordSpec<R> spec{"struct AgentCliChatRequest",
                                  {field("tool", &R::tool), field("id", &R::id), field("model", &R::model),
                                   field("system", &R::system), field("messages", &R::messages),
                                   field("mode", &R::mode)}};
  return spec.read(v);
}

Result<ClaudeCodeChatRequest> ClaudeCodeChatRequest::from_json(const nlohmann::json& v) {
  using R = ClaudeCodeChatRequest;
  static const RecordSpec<R> spec{"struct ClaudeCodeChatRequest",
                                  {field("id", &R::id), field("model", &R::model), field("system", &R::system),
                                   field("messages", &R::messages), field("mode", &R::mode)}};
  return spec.read(v);
}

Result<ModelChatRequest> ModelChatRequest::from_json(const nlohmann::json& v) {
  using R = ModelChatRequest;
  // The strings are what callers send: "apiKey" fills api_key and "maxTokens" fills max_tokens. A
  // member can be renamed freely, a key cannot.
  static const RecordSpec<R> spec{"struct ModelChatRequest",
                                  {field("id", &R::id), field("provider", &R::provider), field("model", &R::model),
                                   field("system", &R::system), field("messages", &R::messages),
                                   field("apiKey", &R::api_key), field("maxTokens", &R::max_tokens)}};
  return spec.read(v);
}

void WebFetchResult::write_json(JsonWriter& w) const {
  w.begin_object()
      .field("url", url)
      .field("content", content)
      .field("contentType", content_type)
      .field("wasTruncated", was_truncated)
      .field("statusCode", status_code)
      .end_object();
}

void WebSearchHit::write_json(JsonWriter& w) const {
  w.begin_object().field("title", title).field("url", url).field("snippet", snippet).end_object();
}

void WebSearchResult::write_json(JsonWriter& w) const {
  w.begin_object().field("query", query).field("results", results).end_object();
}

}  // namespace vorn::ipc::records
