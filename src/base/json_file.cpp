/*
 * Turns read and parse failures into nullopt, and cuts the library's leading tag from its
 * exception messages.
 */
#include "base/json_file.hpp"

#include "base/whole_file.hpp"

namespace vorn {

std::optional<nlohmann::json> parse_json_value(std::string_view text) {
  auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, the parser reports bad input as a discarded value, which is distinct from
  // a valid JSON null.
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string json_error_text(const std::exception& error) {
  std::string what = error.what();
  if (!what.empty() && what[0] == '[') {
    auto close = what.find("] ");
    if (close != std::string::npos) what = what.substr(close + 2);
  }
  return what;
}

std::optional<nlohmann::json> read_json_file(const std::filesystem::path& path) {
  auto text = read_whole_file(path.string());
  if (!text) return std::nullopt;
  return parse_json_value(*text);
}

}  // namespace vorn
