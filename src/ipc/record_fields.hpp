#pragma once
// Field tables for record readers. Include this only from .cpp files: it pulls
// in the full JSON header.
//
//   Result<AgentRunRequest> AgentRunRequest::from_json(const nlohmann::json& v) {
//     static const RecordSpec<AgentRunRequest> spec{"struct AgentRunRequest", {
//         field("id", &AgentRunRequest::id),
//         field("permissionMode", &AgentRunRequest::permission_mode, "permission_mode"),
//         ...}};
//     return spec.read(v);
//   }
//
// A member of type std::optional<T> is an optional field (missing or null reads
// as absent); every other member is required. Value types: std::string, bool,
// the integer types (u16/u32/u64/i64 with their range texts), float ("f32"),
// double ("f64"), std::vector<std::string>, std::map<std::string, std::string>,
// nlohmann::json (any value), another record, and std::vector of a record.
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/record.hpp"
#include "ipc/value.hpp"

namespace vorn::ipc {

template <class T>
struct ReadAs;

template <class T>
Result<T> read_as(const nlohmann::json& v) {
  return ReadAs<T>::read(v);
}

template <>
struct ReadAs<std::string> {
  static Result<std::string> read(const nlohmann::json& v) { return read_string(v); }
};
template <>
struct ReadAs<bool> {
  static Result<bool> read(const nlohmann::json& v) { return read_bool(v); }
};
template <>
struct ReadAs<std::uint16_t> {
  static Result<std::uint16_t> read(const nlohmann::json& v) { return read_u16(v); }
};
template <>
struct ReadAs<std::uint32_t> {
  static Result<std::uint32_t> read(const nlohmann::json& v) { return read_u32(v); }
};
template <>
struct ReadAs<std::uint64_t> {
  static Result<std::uint64_t> read(const nlohmann::json& v) { return read_u64(v); }
};
template <>
struct ReadAs<std::int64_t> {
  static Result<std::int64_t> read(const nlohmann::json& v) { return read_i64(v); }
};
template <>
struct ReadAs<std::int32_t> {
  static Result<std::int32_t> read(const nlohmann::json& v) {
    if (v.is_number_integer()) {
      bool fits = v.is_number_unsigned()
                      ? v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
                      : (v.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                         v.get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max());
      if (!fits) return err(invalid_value_text(v, "i32"));
      return static_cast<std::int32_t>(v.get<std::int64_t>());
    }
    return err(invalid_type_text(v, "i32"));
  }
};
// Any JSON number is taken as a float.
template <>
struct ReadAs<double> {
  static Result<double> read(const nlohmann::json& v) {
    if (!v.is_number()) return err(invalid_type_text(v, "f64"));
    return v.get<double>();
  }
};
template <>
struct ReadAs<float> {
  static Result<float> read(const nlohmann::json& v) {
    if (!v.is_number()) return err(invalid_type_text(v, "f32"));
    return static_cast<float>(v.get<double>());
  }
};
template <>
struct ReadAs<std::vector<std::string>> {
  static Result<std::vector<std::string>> read(const nlohmann::json& v) { return read_string_list(v); }
};
template <>
struct ReadAs<std::map<std::string, std::string>> {
  static Result<std::map<std::string, std::string>> read(const nlohmann::json& v) { return read_string_map(v); }
};
template <>
struct ReadAs<nlohmann::json> {
  static Result<nlohmann::json> read(const nlohmann::json& v) { return v; }
};
template <ReadableRecord R>
struct ReadAs<R> {
  static Result<R> read(const nlohmann::json& v) { return R::from_json(v); }
};
template <ReadableRecord R>
struct ReadAs<std::vector<R>> {
  static Result<std::vector<R>> read(const nlohmann::json& v) {
    std::vector<R> out;
    auto r = read_sequence(v, [&](const nlohmann::json& item) -> Result<void> {
      auto one = R::from_json(item);
      if (!one) return err(one.error());
      out.push_back(std::move(*one));
      return {};
    });
    if (!r) return err(r.error());
    return out;
  }
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using inner = T;
};

template <class R>
struct FieldBinding {
  FieldDesc desc;
  std::function<Result<void>(const nlohmann::json&, R&)> set;
};

// A field bound to a member; optional when the member is a std::optional.
template <class R, class M>
FieldBinding<R> field(std::string_view name, M R::*member, std::string_view alias = {}) {
  FieldBinding<R> b;
  b.desc.name = name;
  b.desc.alias = alias;
  if constexpr (IsOptional<M>::value) {
    b.desc.optional = true;
    b.set = [member](const nlohmann::json& v, R& r) -> Result<void> {
      auto x = read_as<typename IsOptional<M>::inner>(v);
      if (!x) return err(x.error());
      r.*member = std::move(*x);
      return {};
    };
  } else {
    b.set = [member](const nlohmann::json& v, R& r) -> Result<void> {
      auto x = read_as<M>(v);
      if (!x) return err(x.error());
      r.*member = std::move(*x);
      return {};
    };
  }
  return b;
}

template <class R>
class RecordSpec {
 public:
  RecordSpec(std::string_view description, std::vector<FieldBinding<R>> fields)
      : description_(description), fields_(std::move(fields)) {
    for (const auto& f : fields_) descs_.push_back(f.desc);
  }

  Result<R> read(const nlohmann::json& v) const {
    R out{};
    auto r = read_record(v, description_, descs_,
                         [&](std::size_t i, const nlohmann::json& value) { return fields_[i].set(value, out); });
    if (!r) return err(r.error());
    return out;
  }

  std::size_t size() const { return fields_.size(); }

 private:
  std::string_view description_;
  std::vector<FieldBinding<R>> fields_;
  std::vector<FieldDesc> descs_;
};

}  // namespace vorn::ipc
