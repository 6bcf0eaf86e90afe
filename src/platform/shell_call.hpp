#pragma once
// One IPC call from a view: the command name, the payload (a JSON object of
// named arguments as text, or raw bytes), the calling window and the one-shot
// reply. Both reply forms carry JSON text: resolve with the result value,
// reject with the error value (a JSON string for every command error).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorn {
class JsonDocument;  // base/text/json_document.hpp
}

namespace vorn::platform {

struct Reply {
  std::function<void(std::string json_text)> resolve;
  std::function<void(std::string json_text)> reject;
};

struct InvokeMessage {
  std::string command;
  std::string payload_json = "{}";                        // used when payload_bytes is empty
  std::optional<std::vector<std::uint8_t>> payload_bytes;  // a raw-bytes payload
  // The named arguments already read (parse_json_document), from a caller
  // that read the whole message: payload_json is then not read, and the
  // receiver may take the value.
  std::shared_ptr<JsonDocument> payload_args;
  std::string window_label = "main";
  Reply reply;
};

}  // namespace vorn::platform
