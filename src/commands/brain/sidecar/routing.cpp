/*
 * Asks the engine to open a brain folder and returns the id it answers. The request goes out over
 * loopback HTTP, the status is checked before the body is parsed, and a failure at any of these
 * stages returns an error with a common prefix and its own cause.
 */
#include "commands/brain/sidecar/routing.hpp"

#include <nlohmann/json.hpp>

#include "commands/brain/sidecar/loopback_http.hpp"
#include "ipc/record.hpp"
#include "ipc/strict_json.hpp"
#include "ipc/value.hpp"

namespace vorn::commands::brain::sidecar {

// The checks run from the outside in: "[]" fails as a wrong type, "{}" as a missing field, and a
// brainId that is no string fails in the last read.
Result<std::string> parse_brain_open_response(std::string_view body) {
  auto doc = ipc::parse_json_strict(body);
  if (!doc) return err(doc.error());
  if (!doc->is_object()) return err(ipc::invalid_type_text(*doc, "struct BrainOpenResponse"));
  auto id = doc->find("brainId");
  if (id == doc->end()) return err(ipc::missing_field_text("brainId"));
  return ipc::read_string(*id);
}

Result<std::string> brain_open_on_sidecar(std::uint16_t port, const std::string& token, const std::string& brain) {
  ipc::JsonWriter body;
  body.begin_object().field("brainPath", brain).end_object();
  LoopbackRequest request;
  request.method = "POST";
  request.port = port;
  request.target = "/brains/open";
  request.headers = {bearer_header(token)};
  request.json_body = body.take();
  request.timeout = BRAIN_HTTP_TIMEOUT;
  auto reply = loopback_http(request);
  if (!reply) return errf("brain_open_on_sidecar: {}", reply.error());
  // Redirects are not followed, so a 302 ends here as an error too.
  if (reply->status < 200 || reply->status > 299) {
    return errf("brain_open_on_sidecar: sidecar returned status {}", status_with_reason(reply->status));
  }
  auto id = parse_brain_open_response(reply->body);
  if (!id) return errf("brain_open_on_sidecar: response parse failed: {}", id.error());
  return id;
}

}  // namespace vorn::commands::brain::sidecar
