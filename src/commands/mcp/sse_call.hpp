#pragma once
// mcp_sse_call: one JSON-RPC 2.0 request to a remote MCP server over HTTP,
// after the outbound address guard, through the shared web client (whose
// redirects are guarded too). The response body comes back untouched, whatever
// its status.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace vorn::commands::mcp {

// {"id":<id>,"jsonrpc":"2.0","method":<method>,"params":<params>}, compact,
// in this key order.
std::string jsonrpc_request_text(std::uint64_t id, std::string_view method, const nlohmann::json& params);

// The body as text: UTF-8 (invalid sequences replaced by U+FFFD) unless the
// Content-Type names another charset that the system can convert from.
std::string decode_body_text(std::string_view bytes, std::string_view content_type);

Result<std::string> mcp_sse_call(const std::string& url, const std::string& method, const nlohmann::json& params,
                                 const std::map<std::string, std::string>& headers, std::uint64_t timeout_ms);

}  // namespace vorn::commands::mcp
