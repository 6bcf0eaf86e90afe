#pragma once
// Members of parsed JSON values whose shape is not promised (the tools'
// output lines, agent files): a missing member, or one of another type,
// reads as absent. For .cpp files that parse JSON themselves.
#include <string>

#include <nlohmann/json.hpp>

namespace vorn::commands::agent::json_read {

// The member `key` of `v` when `v` is an object that has it.
inline const nlohmann::json* member(const nlohmann::json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// The member `key` of `v` when it is text.
inline const std::string* text_member(const nlohmann::json& v, const char* key) {
  const nlohmann::json* m = member(v, key);
  return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

}  // namespace vorn::commands::agent::json_read
