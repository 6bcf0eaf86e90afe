/*
 * Answers recall and search questions for one named project, for the active brain or across
 * several brains, and shapes the answers as JSON records. Each entry point parses the scope first
 * or nearly so, then takes one of three branches: a project's root, a string other than "current",
 * or "current". The first two start cold runs per brain folder and tag what comes back with the
 * root it came from; the last sends an HTTP request to the running engine, using the port and
 * token held in BrainState. Only recall falls back from the engine to a cold run. An unreadable
 * scope is returned as a failed Result, while trouble with the engine script or a brain folder
 * travels in the record's own error field.
 */
#include "commands/brain/queries/scoped.hpp"

#include <filesystem>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/path_status.hpp"
#include "base/text/percent.hpp"
#include "base/text/utf8.hpp"
#include "base/text/white_space.hpp"
#include "commands/brain/config/path_resolve.hpp"
#include "commands/brain/queries/projects.hpp"
#include "commands/brain/sidecar/loopback_http.hpp"
#include "commands/brain/sidecar/routing.hpp"
#include "commands/brain/sidecar/state.hpp"
#include "ipc/json_text.hpp"
#include "ipc/records/brain.hpp"

namespace vorn::commands::brain::queries {

namespace {

using ipc::records::BrainScope;
using sidecar::bearer_header;
using sidecar::loopback_http;
using sidecar::LoopbackRequest;

// Copies the root out while the lock is held, so the caller keeps a stable value. A lock that
// cannot be taken gives an empty string, which the search over several brains reads as "no project
// open".
std::string active_root(ProjectState& project) {
  auto l = project.root.lock();
  if (!l) return {};
  return **l;
}

std::string missing_brain_text(const std::string& brain) {
  return fmt::format("Brain introuvable \u00e0 {} \u2014 lance `vornbrain init`", brain);
}

ScopedRecallResult recall_error(std::string message) {
  ScopedRecallResult r;
  r.error = std::move(message);
  return r;
}

ScopedRecallResult recall_text(std::string text, std::vector<std::string> sources) {
  ScopedRecallResult r;
  r.text = std::move(text);
  r.source_projects = std::move(sources);
  return r;
}

// A cold recall's outcome as an answer with `cwd` as its source.
ScopedRecallResult cold_recall_answer(const config::BrainBins& bins, const std::string& brain, const std::string& query,
                                      const std::string& cwd, const std::optional<std::string>& session_id) {
  // The run has three outcomes: a failure becomes the error text, success without a value becomes
  // a wholly empty answer with no source, and success with text names cwd as its one source.
  auto cold = run_recall_for_brain(bins, brain, query, cwd, session_id);
  if (!cold) return recall_error(cold.error());
  if (!*cold) return ScopedRecallResult{};
  return recall_text(std::move(**cold), {cwd});
}

// Keeps "could not connect" apart from "answered badly", because only Unreachable leads to another
// attempt or to a cold run. Empty is a valid answer, not a failure.
enum class WarmOutcome { Text, Empty, Unreachable, Failed };

struct WarmAttempt {
  WarmOutcome outcome = WarmOutcome::Empty;
  std::string text;                  // the trimmed text, or the failure
  std::optional<std::string> level;  // a string "level"
};

// Makes one request and sorts the reply into a WarmOutcome; it neither waits nor retries, which is
// left to recall_via_warm_sidecar. The port and token are read on each call, so an attempt after
// an engine restart uses the new pair.
WarmAttempt warm_recall_once(const std::string& query, const std::string& cwd,
                             const std::optional<std::string>& session_id, BrainState& state) {
  auto [port, token] = sidecar::snapshot_brain_connection(state);
  LoopbackRequest request;
  request.port = port;
  // The query and cwd are encoded because a raw "&" or "#" in them would end the parameter early:
  // "a&b" has to arrive as one value of q, not as q=a plus a second parameter.
  request.target = "/_api/recall?q=" + percent_encode(query) + "&maxTokens=1500&nudge=tool&cwd=" + percent_encode(cwd);
  if (session_id) request.target += "&sessionId=" + percent_encode(*session_id);
  request.headers = {bearer_header(token)};
  request.timeout = WARM_RECALL_TIMEOUT;
  auto reply = loopback_http(request);
  WarmAttempt a;
  if (!reply) {
    a.outcome = WarmOutcome::Unreachable;
    a.text = fmt::format("warm sidecar unreachable: {}", reply.error());
    return a;
  }
  if (reply->status < 200 || reply->status > 299) {
    a.outcome = WarmOutcome::Failed;
    a.text = fmt::format("warm sidecar returned {}", sidecar::status_with_reason(reply->status));
    return a;
  }
  auto doc = ipc::parse_json_text(reply->body);
  if (!doc) {
    a.outcome = WarmOutcome::Failed;
    a.text = fmt::format("warm sidecar bad JSON: {}", doc.error());
    return a;
  }
  // A reply that is valid JSON but not an object, or whose "text" is absent, not a string or blank
  // after trimming, falls through to Empty. The level is read only when there is text to go with
  // it.
  if (doc->is_object()) {
    auto text = doc->find("text");
    if (text != doc->end() && text->is_string()) {
      const std::string trimmed(trim_white_space(text->get_ref<const std::string&>()));
      if (!trimmed.empty()) {
        a.outcome = WarmOutcome::Text;
        a.text = trimmed;
        auto level = doc->find("level");
        if (level != doc->end() && level->is_string()) a.level = level->get<std::string>();
        return a;
      }
    }
  }
  a.outcome = WarmOutcome::Empty;
  return a;
}

// Uses the steady clock, so a change of the system time during a search cannot make the figure
// jump or go negative. The start has to come from the same clock.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

ScopedSearchResult search_error(std::string message) {
  ScopedSearchResult r;
  r.error = std::move(message);
  return r;
}

// Wraps the whole printed output of one cold search as a single hit, so a brain contributes at
// most one hit however many results it printed. The id is built from the root, which keeps hits of
// different roots distinct, and the score is a constant 1.0, so it does not rank one brain above
// another.
nlohmann::json cold_hit(const std::string& root, const std::string& output) {
  nlohmann::json hit = nlohmann::json::object();
  hit["id"] = "search-" + root;
  hit["title"] = root;
  hit["snippet"] = first_chars(output, SCOPED_SNIPPET_CHARS);
  hit["score"] = 1.0;
  hit["sourceProject"] = root;
  return hit;
}

}  // namespace

// The level depends on from_engine rather than on its own presence: a cold answer has no such key,
// while an engine answer keeps the key even without a level.
void ScopedRecallResult::write_json(ipc::JsonWriter& w) const {
  w.begin_object().field("text", text).field("sourceProjects", source_projects).field_if("error", error);
  if (from_engine) w.field("level", level);
  w.end_object();
}

// These members are defined here because the header sees only a forward declaration of
// nlohmann::json, and a vector of an incomplete type cannot be built or destroyed there. Declaring
// the moves also removes the copies, so a result can only be moved.
ScopedSearchResult::ScopedSearchResult() = default;
ScopedSearchResult::~ScopedSearchResult() = default;
ScopedSearchResult::ScopedSearchResult(ScopedSearchResult&&) noexcept = default;
ScopedSearchResult& ScopedSearchResult::operator=(ScopedSearchResult&&) noexcept = default;

void ScopedSearchResult::write_json(ipc::JsonWriter& w) const {
  w.begin_object().key("hits").begin_array();
  for (const auto& h : hits) w.any(h);
  w.end_array().field("total_ms", total_ms).field_if("error", error).end_object();
}

std::string project_brain_folder(const std::string& root) {
  return utf8_lossy((std::filesystem::path(root) / ".vornbrain" / "brain").string());
}

// Invalid bytes are replaced first, so the walk and the cut work on the same valid text and a
// character is never split. The index i counts bytes and n counts code points: for "héllo" and a
// maximum of 2, i ends at 3 and the result is "hé". A shorter text comes back whole.
std::string first_chars(const std::string& text, std::size_t max_chars) {
  const std::string valid = utf8_lossy(text);
  std::size_t i = 0;
  std::size_t n = 0;
  while (i < valid.size() && n < max_chars) {
    (void)utf8_next_code_point(valid, i);
    ++n;
  }
  return valid.substr(0, i);
}

ScopedRecallResult recall_via_warm_sidecar(const std::string& query, const std::string& brain, const std::string& cwd,
                                           const std::optional<std::string>& session_id, BrainState& state,
                                           const config::BrainBins& bins, const MonoClock& clock) {
  const auto deadline = clock.now() + WARM_RECALL_BUDGET;
  WarmAttempt a;
  for (;;) {
    a = warm_recall_once(query, cwd, session_id, state);
    // The deadline is tested after an attempt, so there is always at least one, and the budget
    // does not cut a running attempt short. If an attempt fails at 14.9 s, the loop still pauses
    // to 15.2 s and tries once more before giving up.
    if (a.outcome != WarmOutcome::Unreachable || clock.now() >= deadline) break;
    VLOG_DEBUG(SEARCH_LOG_TARGET,
               "brain_fetch_recall_scoped: warm sidecar unreachable on port {} ({}) \u2014 retrying, likely "
               "mid-restart",
               sidecar::snapshot_brain_connection(state).first, a.text);
    clock.sleep(WARM_RECALL_PAUSE);
  }
  switch (a.outcome) {
    case WarmOutcome::Text: {
      ScopedRecallResult r = recall_text(std::move(a.text), {cwd});
      r.from_engine = true;
      r.level = std::move(a.level);
      return r;
    }
    case WarmOutcome::Empty:
      return ScopedRecallResult{};
    case WarmOutcome::Unreachable:
      VLOG_WARN(SEARCH_LOG_TARGET,
                "brain_fetch_recall_scoped: warm sidecar still unreachable after retry budget ({}); falling back to "
                "cold subprocess",
                a.text);
      // The folder is checked only on this path, since a reachable engine answers without this
      // function touching the disk. Here a.text holds the reason of the last failed attempt.
      if (!path_exists(brain)) return recall_error(missing_brain_text(brain));
      return cold_recall_answer(bins, brain, query, cwd, session_id);
    case WarmOutcome::Failed:
      break;
  }
  VLOG_WARN(SEARCH_LOG_TARGET,
            "brain_fetch_recall_scoped: warm sidecar reachable but failed/timed out ({}) \u2014 NOT retrying via cold "
            "subprocess (same pipeline, would just double the wait on a genuinely slow/large brain); surfacing the "
            "error directly",
            a.text);
  return recall_error(std::move(a.text));
}

Result<ScopedRecallResult> brain_fetch_recall_scoped(const AppHandle& app, const std::string& query,
                                                     const nlohmann::json& scope_value,
                                                     const std::optional<std::string>& session_id,
                                                     ProjectState& project, BrainState& state, const MonoClock& clock) {
  // The script is looked up before the scope is read, even for "current", because the warm path
  // needs it ready for its cold fallback. When both are bad, the caller therefore sees the
  // script's error.
  auto bins = query_brain_bins();
  if (!bins) return recall_error(fmt::format("VornBrain introuvable: {}", bins.error()));
  auto scope = BrainScope::from_json(scope_value);
  if (!scope) return errf("brain_fetch_recall_scoped: invalid scope: {}", scope.error());

  if (const auto* p = scope->project()) {
    const std::string brain = project_brain_folder(p->project);
    if (!path_exists(brain)) {
      VLOG_WARN(SEARCH_LOG_TARGET, "brain_fetch_recall_scoped: brain not found at {}", brain);
      return recall_error(missing_brain_text(brain));
    }
    return cold_recall_answer(*bins, brain, query, p->project, session_id);
  }
  // Since project() was null, the scope is a plain name and name() can be dereferenced. Any name
  // but "current" is treated as the whole list.
  if (*scope->name() != "current") {
    auto roots = get_brain_projects(app);
    std::vector<std::string> pieces;
    std::vector<std::string> sources;
    // A list that cannot be read counts as an empty one, so the answer is then an empty text
    // without sources. In this loop a brain that is missing, fails or has nothing to say is passed
    // over, and the others still answer.
    for (const auto& root : roots ? *roots : std::vector<std::string>{}) {
      const std::string brain = project_brain_folder(root);
      if (!path_exists(brain)) {
        VLOG_WARN(SEARCH_LOG_TARGET, "brain_fetch_recall_scoped: brain not found at {}, skipping", brain);
        continue;
      }
      auto cold = run_recall_for_brain(*bins, brain, query, root, session_id);
      if (!cold) {
        VLOG_WARN(SEARCH_LOG_TARGET, "brain_fetch_recall_scoped all-scope {}: {}", root, cold.error());
        continue;
      }
      if (!*cold) continue;
      // The piece and its source are added together, so the two lists stay in step and
      // sourceProjects names just the projects that appear in the text.
      pieces.push_back(fmt::format("[Project: {}]\n{}", root, **cold));
      sources.push_back(root);
    }
    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      // The separator goes before each piece but the first: two pieces give "[Project:
      // /a]\nX\n\n---\n\n[Project: /b]\nY", with no rule at either end.
      if (i) joined += "\n\n---\n\n";
      joined += pieces[i];
    }
    return recall_text(std::move(joined), std::move(sources));
  }
  const std::string brain = config::active_brain_dir(project);
  const std::string cwd = active_root(project);
  return recall_via_warm_sidecar(query, brain, cwd, session_id, state, *bins, clock);
}

Result<ScopedSearchResult> brain_fetch_search_scoped(const AppHandle& app, const std::string& query,
                                                     const nlohmann::json& scope_value,
                                                     std::optional<std::uint32_t> limit_arg, ProjectState& project,
                                                     BrainState& state) {
  auto scope = BrainScope::from_json(scope_value);
  if (!scope) return errf("brain_fetch_search_scoped: invalid scope: {}", scope.error());
  const auto start = std::chrono::steady_clock::now();
  // The default fills in only for an absent limit; an explicit 0 stays 0.
  const std::uint32_t limit = limit_arg.value_or(SCOPED_SEARCH_DEFAULT_LIMIT);

  if (const auto* p = scope->project()) {
    auto bins = query_brain_bins();
    if (!bins) return search_error(fmt::format("VornBrain not found: {}", bins.error()));
    const std::string brain = project_brain_folder(p->project);
    if (!path_exists(brain)) {
      VLOG_WARN(SEARCH_LOG_TARGET, "brain_fetch_search_scoped: brain not found at {}", brain);
      return search_error(missing_brain_text(brain));
    }
    ScopedSearchResult r;
    auto out = run_search_for_brain(*bins, brain, query, limit);
    if (!out) {
      // A failed run is only logged here: the caller gets no hits and no error, unlike a missing
      // folder, which is reported in the error field.
      VLOG_WARN(SEARCH_LOG_TARGET, "brain_fetch_search_scoped project {}: {}", p->project, out.error());
    } else if (*out) {
      r.hits.push_back(cold_hit(p->project, **out));
    }
    r.total_ms = elapsed_ms(start);
    return r;
  }
  if (*scope->name() != "current") {
    auto bins = query_brain_bins();
    if (!bins) return search_error(fmt::format("VornBrain not found: {}", bins.error()));
    auto roots = get_brain_projects(app);
    ScopedSearchResult r;
    // The active brain is one of all brains, listed or not (no project open,
    // a configured brain): it is searched first, under the active project's
    // root, or its own folder when no project is open.
    const std::string active_brain = config::active_brain_dir(project);
    const std::string active_label = active_root(project).empty() ? active_brain : active_root(project);
    std::vector<std::pair<std::string, std::string>> brains;  // (label, folder)
    bool active_listed = false;
    for (const auto& root : roots ? *roots : std::vector<std::string>{}) {
      brains.emplace_back(root, project_brain_folder(root));
      // The comparison is on the exact folder text. It keeps an active brain that is also in the
      // list from being searched twice, in which case it stays at its listed position.
      active_listed |= brains.back().second == active_brain;
    }
    if (!active_listed && path_exists(active_brain)) brains.insert(brains.begin(), {active_label, active_brain});
    for (const auto& [root, brain] : brains) {
      if (!path_exists(brain)) {
        VLOG_WARN(SEARCH_LOG_TARGET, "brain_fetch_search_scoped: brain not found at {}, skipping", brain);
        continue;
      }
      auto out = run_search_for_brain(*bins, brain, query, limit);
      if (!out) {
        VLOG_WARN(SEARCH_LOG_TARGET, "brain_fetch_search_scoped all-scope {}: {}", root, out.error());
        continue;
      }
      if (*out) r.hits.push_back(cold_hit(root, **out));
    }
    // The limit is applied twice, to each brain's own run and then to the merged hits. With a
    // limit of 2 and three brains that answer, the first two in search order remain, which is why
    // the position of the active brain matters.
    if (r.hits.size() > limit) r.hits.resize(limit);
    r.total_ms = elapsed_ms(start);
    return r;
  }

  const std::string brain = config::active_brain_dir(project);
  if (!path_exists(brain)) return search_error(missing_brain_text(brain));
  const std::string cwd = active_root(project);
  // Unlike recall, this makes a single attempt with one reading of port and token, and has no cold
  // fallback. A failed request is logged and leaves the hits empty.
  auto [port, token] = sidecar::snapshot_brain_connection(state);
  LoopbackRequest request;
  request.port = port;
  request.target = "/_api/search?q=" + percent_encode(query) + "&top=" + std::to_string(limit);
  // The engine refuses every request without its token, this one included.
  request.headers = {bearer_header(token)};
  request.timeout = sidecar::BRAIN_HTTP_TIMEOUT;
  auto reply = loopback_http(request);
  ScopedSearchResult r;
  if (!reply) {
    VLOG_WARN(SEARCH_LOG_TARGET, "brain_fetch_search_scoped HTTP sidecar: {}", reply.error());
  } else if (auto doc = ipc::parse_json_text(reply->body); doc && doc->is_object()) {
    auto results = doc->find("results");
    if (results != doc->end() && results->is_array()) {
      for (auto& e : *results) {
        // Only objects can take the extra key; indexing another kind of JSON value by a string
        // would throw, so such elements are passed on unchanged. Moving them is fine because doc
        // is local and not read again.
        if (e.is_object()) e["sourceProject"] = cwd;
        r.hits.push_back(std::move(e));
      }
    }
  }
  r.total_ms = elapsed_ms(start);
  return r;
}

}  // namespace vorn::commands::brain::queries
