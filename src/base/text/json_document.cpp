/*
 * Parses JSON text through nlohmann's SAX events, since the finished value no longer shows that an
 * object held a key twice. The builder puts each value into the innermost open container and notes
 * a repeated key under the address of that object's key map. Lookups and the extraction of a
 * member use the same address, so the notes hold only while the maps stay where they are.
 */
#include "base/text/json_document.hpp"

#include <algorithm>
#include <utility>

namespace vorn {

using nlohmann::json;

namespace {

const void* object_key(const json& v) { return static_cast<const void*>(v.get_ptr<const json::object_t*>()); }

// Calls `f` with the address of every object in `root`, `root` included.
template <class F>
void for_each_object(const json& root, F&& f) {
  // An explicit work list rather than recursion, so deep nesting uses heap and not call stack.
  std::vector<const json*> todo{&root};
  while (!todo.empty()) {
    const json* v = todo.back();
    todo.pop_back();
    if (v->is_object()) {
      f(object_key(*v));
      for (const auto& [k, child] : v->items()) todo.push_back(&child);
    } else if (v->is_array()) {
      for (const auto& child : *v) todo.push_back(&child);
    }
  }
}

}  // namespace

// Builds the value like nlohmann's own DOM parser and notes the keys that an
// object repeats.
class JsonDocumentBuilder : public nlohmann::json_sax<json> {
 public:
  JsonDocument doc;

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool v) override { return put(json(v)); }
  bool number_integer(number_integer_t v) override { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
  bool string(string_t& v) override { return put(json(std::move(v))); }
  bool binary(binary_t& v) override { return put(json::binary(std::move(v))); }
  bool start_object(std::size_t) override { return put(json::object()); }
  bool key(string_t& k) override {
    // Held until the value event that follows. In {"a":{"b":1}} it is "a" when the inner object is
    // stored, and "b" overwrites it only afterwards.
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return put(json::array()); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  // False ends the parse without an exception, and sax_parse then returns false.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool put(json v) {
    // Read before `v` is moved from, which leaves it null.
    const bool container = v.is_object() || v.is_array();
    json* slot = nullptr;
    if (stack_.empty()) {
      doc.value = std::move(v);
      slot = &doc.value;
    } else if (stack_.back()->is_array()) {
      stack_.back()->push_back(std::move(v));
      slot = &stack_.back()->back();
    } else {
      auto& object = *stack_.back()->get_ptr<json::object_t*>();
      auto [it, inserted] = object.try_emplace(key_);
      if (!inserted) {
        // The last value stays; what the replaced one held is forgotten.
        forget(it->second);
        // For {"a":1,"a":2,"a":3} the value ends as 3 and this list holds "a" once: the third
        // occurrence finds it already noted.
        auto& keys = doc.repeated_[static_cast<const void*>(&object)];
        if (std::find(keys.begin(), keys.end(), key_) == keys.end()) keys.push_back(key_);
      }
      it->second = std::move(v);
      slot = &it->second;
    }
    // Only containers are opened; the matching end event pops them, so a scalar never becomes the
    // target of a later put.
    if (container) stack_.push_back(slot);
    return true;
  }

  // Must run before the old value is overwritten: its maps are then freed, and a later object
  // allocated at the same address would inherit their repeated keys.
  void forget(const json& replaced) {
    if (doc.repeated_.empty()) return;
    for_each_object(replaced, [&](const void* key) { doc.repeated_.erase(key); });
  }

  // The open containers, outermost first. The pointers stay valid because only the innermost one
  // grows: an array can reallocate its elements only once the child that was open has been popped.
  std::vector<json*> stack_;
  std::string key_;
};

// `object` must be a reference into this document's value; a copy has its key map at another
// address and is not found.
bool JsonDocument::repeats(const json& object, std::string_view key) const {
  if (repeated_.empty() || !object.is_object()) return false;
  auto it = repeated_.find(object_key(object));
  if (it == repeated_.end()) return false;
  return std::find(it->second.begin(), it->second.end(), key) != it->second.end();
}

JsonDocument JsonDocument::take_member(std::string_view key) {
  JsonDocument out;
  if (!value.is_object()) return out;
  auto it = value.find(key);
  if (it == value.end()) return out;
  out.value = std::move(*it);
  value.erase(it);
  // The move kept the addresses of the maps inside the member, so their entries are handed over as
  // they are. What the top-level object itself repeats stays here.
  if (!repeated_.empty()) {
    for_each_object(out.value, [&](const void* object) {
      if (auto found = repeated_.find(object); found != repeated_.end()) {
        out.repeated_.insert(repeated_.extract(found));
      }
    });
  }
  return out;
}

std::optional<JsonDocument> parse_json_document(std::string_view text) {
  JsonDocumentBuilder builder;
  if (!json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, /*strict=*/true,
                       /*ignore_comments=*/false)) {
    return std::nullopt;
  }
  return std::move(builder.doc);
}

}  // namespace vorn
