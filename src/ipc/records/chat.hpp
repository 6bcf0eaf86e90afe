/*
 * Defines the values that pass between the interface and the conversation and web commands.
 * Requests can only be read from JSON and web answers can only be written to it, so no record here
 * makes a round trip. Optional members keep "no value" apart from an empty string.
 */
#pragma once
// Records of the conversation and web-tool commands.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ipc/record.hpp"
#include "base/result.hpp"

namespace vorn::ipc::records {

// One message of a conversation ("struct ChatMessageReq", 2 fields).
struct ChatMessageReq {
  std::string role;
  std::string content;

  static Result<ChatMessageReq> from_json(const nlohmann::json& v);
};

// Argument "req" of agent_cli_chat_stream (6 fields).
struct AgentCliChatRequest {
  std::string tool;
  std::string id;
  std::optional<std::string> model;
  std::optional<std::string> system;
  std::vector<ChatMessageReq> messages;
  std::optional<std::string> mode;

  static Result<AgentCliChatRequest> from_json(const nlohmann::json& v);
};

// Argument "req" of claude_chat_stream (5 fields).
struct ClaudeCodeChatRequest {
  std::string id;
  std::optional<std::string> model;
  std::optional<std::string> system;
  std::vector<ChatMessageReq> messages;
  std::optional<std::string> mode;

  static Result<ClaudeCodeChatRequest> from_json(const nlohmann::json& v);
};

// Argument "req" of model_chat_stream (7 fields).
struct ModelChatRequest {
  std::string id;
  std::string provider;
  // A plain string, whereas the other two requests have an optional model, so code shared between
  // them cannot test for absence in the same way.
  std::string model;
  std::optional<std::string> system;
  std::vector<ChatMessageReq> messages;
  // A credential when present, so keep it out of logs and error texts.
  std::optional<std::string> api_key;        // "apiKey"
  // Unsigned 32 bits: the member holds 0 to 4294967295 and has no form for a negative limit.
  std::optional<std::uint32_t> max_tokens;  // "maxTokens"

  static Result<ModelChatRequest> from_json(const nlohmann::json& v);
};

struct WebFetchResult {
  std::string url;
  std::string content;
  std::string content_type;  // "contentType"
  bool was_truncated = false;
  // Stays 0 until a status is filled in; three-digit HTTP codes such as 404 fit well within 16
  // bits.
  std::uint16_t status_code = 0;

  void write_json(JsonWriter& w) const;
};

struct WebSearchHit {
  std::string title;
  std::string url;
  std::string snippet;

  void write_json(JsonWriter& w) const;
};

struct WebSearchResult {
  std::string query;
  std::vector<WebSearchHit> results;

  void write_json(JsonWriter& w) const;
};

}  // namespace vorn::ipc::records
