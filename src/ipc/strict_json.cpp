/*
 * Parses JSON text into a DOM through SAX callbacks, so that a repeated key can end the parse at
 * the spot where it occurs. Value events go through put, which attaches the value to the innermost
 * open container. A callback that returns false stops the parser and leaves its reason in error,
 * which parse_json_strict then returns.
 */
#include "ipc/strict_json.hpp"

#include <set>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_file.hpp"

namespace vorn::ipc {

namespace {

using nlohmann::json;

// Builds the document like nlohmann's own DOM parser, but refuses a key that
// appears twice in one object.
class StrictDomSax : public nlohmann::json_sax<json> {
 public:
  json root;
  std::string error;

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool v) override { return put(json(v)); }
  bool number_integer(number_integer_t v) override { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
  bool string(string_t& v) override { return put(json(v)); }
  bool binary(binary_t& v) override { return put(json::binary(v)); }
  bool start_object(std::size_t) override {
    if (!put(json::object())) return false;
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    if (!keys_.back().insert(k).second) {
      error = fmt::format("duplicate field `{}`", k);
      return false;
    }
    pending_key_ = k;
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return put(json::array()); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = json_error_text(ex);
    return false;
  }

 private:
  // The pointers in stack_ stay valid because only the innermost open container grows: an array
  // never reallocates while one of its elements is still open. For {"a":[1]} the object becomes
  // root, the array lands under "a" and is pushed, then 1 is appended to it.
  bool put(json v) {
    bool container = v.is_object() || v.is_array();
    json* slot = nullptr;
    if (stack_.empty()) {
      root = std::move(v);
      slot = &root;
    } else if (stack_.back()->is_array()) {
      stack_.back()->push_back(std::move(v));
      slot = &stack_.back()->back();
    } else {
      slot = &(*stack_.back())[pending_key_];
      *slot = std::move(v);
    }
    if (container) stack_.push_back(slot);
    return true;
  }

  std::vector<json*> stack_;
  std::vector<std::set<std::string>> keys_;
  std::string pending_key_;
};

}  // namespace

Result<nlohmann::json> parse_json_strict(std::string_view text) {
  StrictDomSax sax;
  // The last two arguments refuse text after the value and refuse comments.
  bool ok = json::sax_parse(text.begin(), text.end(), &sax, json::input_format_t::json, true, false);
  if (!ok) return err(sax.error.empty() ? std::string("invalid JSON") : sax.error);
  return std::move(sax.root);
}

}  // namespace vorn::ipc
