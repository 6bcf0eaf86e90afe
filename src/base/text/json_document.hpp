#pragma once
// Reading a JSON message the way the command surface reads a call's
// arguments. The value is what nlohmann's parser gives (of a key that one
// object holds twice, the last value stays), and the document also remembers,
// for every object that repeats a key, which keys it repeats: a record read
// field by field from that object refuses them ("duplicate field `k`"), while
// a value taken whole keeps the last, as before.
//
// The harness and the window's bridge read every request with this reader.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorn {

class JsonDocument {
 public:
  JsonDocument() = default;
  explicit JsonDocument(nlohmann::json v) : value(std::move(v)) {}

  nlohmann::json value;

  // Whether `object`, an object of this document, holds `key` more than once.
  bool repeats(const nlohmann::json& object, std::string_view key) const;
  bool repeats_any() const { return !repeated_.empty(); }

  // Moves the member `key` of the top-level object out into a document of its
  // own (null when there is no such member), with the repeated keys of the
  // objects inside it.
  JsonDocument take_member(std::string_view key);

 private:
  friend class JsonDocumentBuilder;
  // Keyed by the address of an object's key map, which stays where it is
  // while the value holding it is moved.
  std::map<const void*, std::vector<std::string>> repeated_;
};

// The document of `text`; none when `text` is not one JSON value (with white
// space around it) or not valid UTF-8.
std::optional<JsonDocument> parse_json_document(std::string_view text);

}  // namespace vorn
