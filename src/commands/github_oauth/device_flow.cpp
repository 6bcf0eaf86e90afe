/*
 * Runs the two requests of GitHub's device sign-in and turns their JSON replies into result
 * records. Each command trims its arguments, refuses an empty code or id it depends on, and builds
 * a form body from encoded values. form_post then sets up the request and send_http sends it. The
 * reply goes through ipc::read_record_text with a field table, and the values are picked out by
 * their position in that table. The poll command additionally masks token values before it quotes
 * a body it could not parse.
 */
#include "commands/github_oauth/device_flow.hpp"

#include <array>

#include <fmt/core.h>

#include "base/text/white_space.hpp"
#include "commands/github_oauth/github_api.hpp"
#include "commands/github_oauth/http_call.hpp"
#include "ipc/json_text.hpp"

namespace vorn::commands::github_oauth {

using ipc::TextFieldKind;
using ipc::TextFieldSpec;
using ipc::TextFieldValue;
using ipc::records::DeviceCodeResult;
using ipc::records::TokenPollResult;

namespace {

// The order matters: github_oauth_device_code reads the parsed values by index, so 0 is the device
// code and 4 the interval. Moving a row here means changing the indexes there.
constexpr std::array<TextFieldSpec, 5> DEVICE_CODE_RESPONSE{{
    {"device_code", TextFieldKind::String},
    {"user_code", TextFieldKind::String},
    {"verification_uri", TextFieldKind::String},
    {"expires_in", TextFieldKind::U64},
    {"interval", TextFieldKind::U64},
}};

// Every member is optional because one reply shape serves both outcomes: a grant carries the first
// three, a refusal or a "not yet" carries the last two. github_oauth_poll_token relies on these
// positions.
constexpr std::array<TextFieldSpec, 5> POLL_RAW{{
    {"access_token", TextFieldKind::OptionalString},
    {"token_type", TextFieldKind::OptionalString},
    {"scope", TextFieldKind::OptionalString},
    {"error", TextFieldKind::OptionalString},
    {"error_description", TextFieldKind::OptionalString},
}};

std::optional<std::string> text_of(const TextFieldValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return std::nullopt;
}

// A value holding another alternative gives 0, which the caller has to be ready for; the interval
// is raised to 1 for that reason.
std::uint64_t u64_of(const TextFieldValue& v) {
  if (const auto* n = std::get_if<std::uint64_t>(&v)) return *n;
  return 0;
}

DeviceCodeResult device_failure(std::string error) {
  DeviceCodeResult r;
  r.error = std::move(error);
  return r;
}

TokenPollResult poll_failure(std::string error) {
  TokenPollResult r;
  r.error = std::move(error);
  return r;
}

// `form` must already be encoded, name by name and value by value; it is sent as it stands. The
// path has to begin with a slash, since the web base ends at the host. Without the Accept header
// GitHub would answer in form encoding, which the JSON reader cannot take.
HttpCall form_post(const std::string& path, std::string form) {
  HttpCall call = build_github_oauth_client();
  call.method = "POST";
  call.url = github_settings().web_base + path;
  call.headers = {{"Accept", "application/json"}, {"Content-Type", "application/x-www-form-urlencoded"}};
  call.body = std::move(form);
  return call;
}

// The body as a failure text may show it: the value of every
// "access_token" member is replaced by "[redacted]", so a token GitHub
// granted never reaches an error text, even in a reply that does not parse.
std::string redact_access_tokens(const std::string& body) {
  // The quotes belong to the key, so a longer member name that merely contains these words does
  // not match.
  static constexpr std::string_view KEY = "\"access_token\"";
  std::string out;
  std::size_t from = 0;
  for (;;) {
    const auto at = body.find(KEY, from);
    if (at == std::string::npos) break;
    std::size_t i = at + KEY.size();
    const auto skip_blanks = [&] {
      while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' || body[i] == '\r')) ++i;
    };
    skip_blanks();
    // No colon follows, so this was a string value and not a member name. The text is copied up to
    // `i` and the search goes on from there.
    if (i >= body.size() || body[i] != ':') {
      out.append(body, from, i - from);
      from = i;
      continue;
    }
    ++i;
    skip_blanks();
    // A value that is not a string, such as null, has nothing to mask and is copied through.
    if (i >= body.size() || body[i] != '"') {
      out.append(body, from, i - from);
      from = i;
      continue;
    }
    ++i;
    // Finds the closing quote, stepping over a backslash together with the character after it, so
    // an escaped quote does not end the value early. With {"access_token":"abc"} the value starts
    // at 17 and `end` stops at 20; the text before 17 is copied, the mask added, and copying
    // resumes with the quote at 20.
    std::size_t end = i;
    while (end < body.size() && body[end] != '"') end += body[end] == '\\' ? 2 : 1;
    out.append(body, from, i - from);
    out += "[redacted]";
    // The two-character step can pass the end when the body breaks off after a backslash. The
    // clamp keeps `from` a valid position for the next find and append; an unterminated value is
    // masked to the end.
    from = std::min(end, body.size());
  }
  out.append(body, from, std::string::npos);
  return out;
}

}  // namespace

std::string form_encode(std::string_view value) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : value) {
    // Where char is signed, a byte above 0x7F would be negative and the shift below would index
    // outside HEX. As unsigned, 0xC3 gives "%C3", and a colon (0x3A) gives "%3A".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0xF];
    }
  }
  return out;
}

DeviceCodeResult github_oauth_device_code(const std::string& client_id) {
  const std::string_view id = trim_white_space(client_id);
  if (id.empty()) return device_failure("client_id is empty");

  auto reply = send_http(form_post(DEVICE_CODE_PATH, "client_id=" + form_encode(id)));
  if (!reply) return device_failure(fmt::format("device code request failed: {}", reply.error()));
  if (!reply->body) return device_failure(fmt::format("read device code response: {}", reply->body_error));
  const std::string& body = *reply->body;
  if (reply->status != 200) {
    return device_failure(fmt::format("device code endpoint returned {}: {}", reply->status, body));
  }
  auto fields = ipc::read_record_text(body, "struct DeviceCodeResponse", DEVICE_CODE_RESPONSE);
  if (!fields) return device_failure(fmt::format("parse device code response: {} ({})", fields.error(), body));

  DeviceCodeResult r;
  r.ok = true;
  r.device_code = text_of((*fields)[0]);
  r.user_code = text_of((*fields)[1]);
  r.verification_uri = text_of((*fields)[2]);
  r.expires_in = u64_of((*fields)[3]);
  const std::uint64_t interval = u64_of((*fields)[4]);
  // An interval of 0 becomes 1, so a caller that waits this long between polls does not poll
  // without pause.
  r.interval = interval == 0 ? 1 : interval;
  return r;
}

TokenPollResult github_oauth_poll_token(const std::string& client_id, const std::string& device_code) {
  const std::string_view code = trim_white_space(device_code);
  if (code.empty()) return poll_failure("device_code is empty");
  const std::string_view id = trim_white_space(client_id);

  const std::string form = "client_id=" + form_encode(id) + "&device_code=" + form_encode(code) +
                           "&grant_type=" + form_encode(DEVICE_GRANT_TYPE);
  auto reply = send_http(form_post(ACCESS_TOKEN_PATH, form));
  if (!reply) return poll_failure(fmt::format("poll request failed: {}", reply.error()));
  if (!reply->body) return poll_failure(fmt::format("read poll response: {}", reply->body_error));
  // The status is not looked at: GitHub answers its device-flow errors in the body.
  const std::string& body = *reply->body;
  auto fields = ipc::read_record_text(body, "struct PollRaw", POLL_RAW);
  if (!fields) return poll_failure(fmt::format("parse poll response: {} ({})", fields.error(), redact_access_tokens(body)));

  TokenPollResult r;
  // A token decides the outcome before the error members are looked at, and only this branch sets
  // `ok`. While the user has not yet confirmed, GitHub sends an error code such as
  // "authorization_pending", which is handed on unchanged below for the caller to act on.
  if (auto token = text_of((*fields)[0])) {
    r.ok = true;
    r.access_token = std::move(token);
    r.token_type = text_of((*fields)[1]);
    r.scope = text_of((*fields)[2]);
    return r;
  }
  r.error = text_of((*fields)[3]);
  r.error_description = text_of((*fields)[4]);
  return r;
}

}  // namespace vorn::commands::github_oauth
