#include "base/json_file.hpp"

#include "base/whole_file.hpp"

namespace vorn {

std::optional<nlohmann::json> parse_json_value(std::string_view text) {
  auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<nlohmann::json> read_json_file(const std::filesystem::path& path) {
  auto text = read_whole_file(path.string());
  if (!text) return std::nullopt;
  return parse_json_value(*text);
}

}  // namespace vorn
