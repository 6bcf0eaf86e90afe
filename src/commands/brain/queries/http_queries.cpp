/*
 * Turns each reading of the active brain into one request to the running engine and shapes the
 * reply for the caller. A fetch function builds the path, engine_get adds the brain suffix and the
 * bearer token, and the reply ends either as text with a labelled error or as a list that is empty
 * on failure. The state shared between calls is the brain id on the project's registry entry,
 * filled in here on first use and reset by restart_brain_sidecar.
 */
#include "commands/brain/queries/http_queries.hpp"

#include <optional>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/text/percent.hpp"
#include "base/text/utf8.hpp"
#include "commands/brain/config/path_resolve.hpp"
#include "commands/brain/sidecar/loopback_http.hpp"
#include "commands/brain/sidecar/routing.hpp"
#include "commands/brain/sidecar/state.hpp"
#include "ipc/json_text.hpp"
#include "ipc/states.hpp"
#include "ipc/value.hpp"

namespace vorn::commands::brain::queries {

namespace {

using sidecar::bearer_header;
using sidecar::BRAIN_HTTP_TIMEOUT;
using sidecar::loopback_http;
using sidecar::LoopbackReply;
using sidecar::LoopbackRequest;

std::pair<std::uint16_t, std::string> engine_connection(const AppHandle& app) {
  auto state = app.try_state<BrainState>();
  if (!state) return {DEFAULT_BRAIN_PORT, std::string()};
  return sidecar::snapshot_brain_connection(*state);
}

// has_query must say whether path already contains a "?", since it picks the separator of the
// suffix. The suffix may first have to open the brain, so one reading can cost two requests. When
// the suffix comes back empty the request is still sent, without a brainId.
Result<LoopbackReply> engine_get(const AppHandle& app, const std::string& path, bool has_query) {
  auto [port, token] = engine_connection(app);
  LoopbackRequest request;
  request.port = port;
  request.target = path + active_brain_query_suffix(app, has_query);
  request.headers = {bearer_header(token)};
  request.timeout = BRAIN_HTTP_TIMEOUT;
  return loopback_http(request);
}

// Only a failed exchange becomes an error, prefixed with the label; bytes that are not UTF-8 are
// replaced rather than refused.
Result<std::string> body_text(const char* label, const Result<LoopbackReply>& reply) {
  if (!reply) return errf("{}: {}", label, reply.error());
  return utf8_lossy(reply->body);
}

// A caller cannot tell a note without links from a failed request or a reply that is not a list of
// strings.
std::vector<std::string> string_array_or_empty(const Result<LoopbackReply>& reply) {
  if (!reply) return {};
  auto doc = ipc::parse_json_text(reply->body);
  if (!doc) return {};
  auto list = ipc::read_string_list(*doc);
  if (!list) return {};
  return std::move(*list);
}

}  // namespace

std::string active_brain_query_suffix(const AppHandle& app, bool has_query) {
  auto registry = app.try_state<ProjectRegistry>();
  if (!registry) return {};
  std::string id;
  std::string root;
  std::optional<std::string> brain_id;
  {
    // The fields are copied out so that the lock is released before the brain is opened over HTTP;
    // data and active must not be used after this block.
    auto l = registry->inner.lock();
    if (!l) {
      VLOG_WARN(ROUTING_LOG_TARGET, "active_brain_query_suffix: registry lock failed: {}", l.error());
      return {};
    }
    const auto& data = **l;
    if (!data.active_id) return {};
    const RegistryEntry* active = nullptr;
    for (const auto& e : data.open) {
      if (e.id == *data.active_id) {
        active = &e;
        break;
      }
    }
    if (!active) return {};
    id = active->id;
    root = active->root;
    brain_id = active->brain_id;
  }
  if (!brain_id) {
    auto [port, token] = engine_connection(app);
    const std::string brain = config::resolve_brain_path(root);
    auto opened = sidecar::brain_open_on_sidecar(port, token, brain);
    if (!opened) {
      VLOG_DEBUG(ROUTING_LOG_TARGET, "active_brain_query_suffix: vorn /brains/open retry failed: {}", opened.error());
      return {};
    }
    // The list may have changed while the lock was free, so the entry is looked up again by its
    // id. If the project was closed meanwhile, the new id still serves this request and is just
    // not cached.
    if (auto l = registry->inner.lock()) {
      for (auto& e : (*l)->open) {
        if (e.id == id) {
          e.brain_id = *opened;
          break;
        }
      }
    }
    brain_id = std::move(*opened);
  }
  return std::string(has_query ? "&" : "?") + "brainId=" + percent_encode(*brain_id);
}

Result<std::string> brain_fetch_graph(const AppHandle& app) {
  return body_text("brain_fetch_graph", engine_get(app, "/_api/graph", false));
}

Result<std::string> brain_fetch_search(const AppHandle& app, const std::string& query, std::uint32_t top) {
  // This path has its own query, so the brain follows with "&": a search for x with top 5 asks for
  // "/_api/search?q=x&top=5&brainId=...".
  const std::string path = "/_api/search?q=" + percent_encode(query) + "&top=" + std::to_string(top);
  return body_text("brain_fetch_search", engine_get(app, path, true));
}

Result<std::string> brain_fetch_note_meta(const AppHandle& app, const std::string& id) {
  return body_text("brain_fetch_note_meta", engine_get(app, "/_api/note-meta/" + percent_encode(id), false));
}

std::vector<std::string> brain_fetch_backlinks(const AppHandle& app, const std::string& id) {
  return string_array_or_empty(engine_get(app, "/_api/notes/" + percent_encode(id) + "/backlinks", false));
}

std::vector<std::string> brain_fetch_neighbors(const AppHandle& app, const std::string& id) {
  return string_array_or_empty(engine_get(app, "/_api/notes/" + percent_encode(id) + "/neighbors", false));
}

}  // namespace vorn::commands::brain::queries
