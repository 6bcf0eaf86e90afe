/*
 * Keeps the list of project roots whose brains are shown together, merges their graphs into one,
 * and reads the health figures of the active brain. The list is a JSON file in the local data
 * folder; the merge reads it afresh on each call and runs the engine once per root, one after
 * another. The health figures do not use that list or the engine: they are cut out of the brain's
 * index page.
 */
#include "commands/brain/queries/projects.hpp"

#include <unordered_set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/os_error.hpp"
#include "base/path_status.hpp"
#include "base/text/utf8.hpp"
#include "base/text/white_space.hpp"
#include "base/whole_file.hpp"
#include "commands/brain/config/bin_resolve.hpp"
#include "commands/brain/queries/cold_run.hpp"
#include "commands/brain/config/path_resolve.hpp"
#include "commands/brain/queries/scoped.hpp"
#include "commands/brain/sidecar/command.hpp"
#include "ipc/json_text.hpp"
#include "ipc/record.hpp"
#include "ipc/value.hpp"

namespace vorn::commands::brain::queries {

namespace fs = std::filesystem;

namespace {

// The whole file as bytes, or the system's error text.
Result<std::string> read_bytes(const fs::path& file) {
  auto bytes = read_whole_file(file.string());
  if (!bytes) return err(os_error_text(bytes.error()));
  return std::move(*bytes);
}

// A non-negative whole number that fits 64 bits, written as such.
bool is_count(const nlohmann::json& v) { return v.is_number_unsigned(); }

}  // namespace

Result<fs::path> brain_projects_file_path(const AppHandle& app) {
  const auto& local = app.paths().local_data;
  if (!local) return err("get_brain_projects: app_local_data_dir failed: the local data folder is unknown");
  return *local / "vorn" / BRAIN_PROJECTS_FILE;
}

Result<std::vector<std::string>> get_brain_projects(const AppHandle& app) {
  auto file = brain_projects_file_path(app);
  if (!file) return err(file.error());
  // No file yet means no projects were chosen, which is not an error. A file that is there but
  // unreadable, not UTF-8 or not a list of strings is reported, so a damaged list is not mistaken
  // for an empty one.
  if (!path_exists(file->string())) return std::vector<std::string>{};
  auto bytes = read_bytes(*file);
  if (!bytes) return errf("get_brain_projects: read failed: {}", bytes.error());
  if (!utf8_valid(*bytes)) return errf("get_brain_projects: read failed: {}", INVALID_UTF8_TEXT);
  auto doc = ipc::parse_json_text(*bytes);
  if (!doc) return errf("get_brain_projects: parse failed: {}", doc.error());
  auto list = ipc::read_string_list(*doc);
  if (!list) return errf("get_brain_projects: parse failed: {}", list.error());
  return std::move(*list);
}

// Replaces the whole stored list with paths; nothing is merged with what was there, so a caller
// that adds one project must pass the others too.
Result<void> set_brain_projects(const AppHandle& app, const std::vector<std::string>& paths) {
  auto file = brain_projects_file_path(app);
  if (!file) return err(file.error());
  std::error_code ec;
  // The folder may not exist on first use, and the write needs it. An existing folder is no error
  // here.
  fs::create_directories(file->parent_path(), ec);
  if (ec) return errf("set_brain_projects: create_dir_all failed: {}", os_error_text(ec.value()));
  ipc::JsonWriter w(true);
  w.value(paths);
  const std::string text = w.take();
  if (auto written = write_whole_file_in_place(file->string(), text); !written) {
    return errf("set_brain_projects: write failed: {}", os_error_text(written.error()));
  }
  return {};
}

// Only an unreadable project list fails the call. A project whose brain is missing, whose run
// fails or whose output is not JSON is logged and skipped, so the result may cover fewer projects
// than the list, down to empty "edges" and "nodes".
Result<ipc::JsonText> brain_fetch_graph_merged(const AppHandle& app) {
  auto roots = get_brain_projects(app);
  if (!roots) return err(roots.error());
  // Looked up once for all projects. A failure is not returned at once but logged for each brain
  // that exists, and the merged graph then stays empty.
  auto bins = query_brain_bins();
  std::vector<nlohmann::json> nodes;
  std::vector<nlohmann::json> edges;
  std::unordered_set<std::string> node_keys;
  std::unordered_set<std::string> edge_keys;
  for (const auto& root : *roots) {
    const std::string brain = project_brain_folder(root);
    if (!path_exists(brain)) {
      VLOG_WARN(PROJECTS_LOG_TARGET, "brain_fetch_graph_merged: brain not found at {}, skipping", brain);
      continue;
    }
    if (!bins) {
      VLOG_WARN(PROJECTS_LOG_TARGET, "brain_fetch_graph_merged: vornbrain.js not found, skipping {}", root);
      continue;
    }
    auto command = sidecar::brain_command(*bins, brain, {"graph", "--json", "--brain", brain}, sidecar::Telemetry::Off);
    // The graph arrives on standard output, which has to be piped for stdout_bytes to hold it.
    command.stdout_mode = platform::OutputMode::Pipe;
    auto run = platform::run_and_collect(std::move(command));
    if (!run) {
      VLOG_WARN(PROJECTS_LOG_TARGET, "brain_fetch_graph_merged: spawn failed for {}: {}", root, run.error());
      continue;
    }
    if (!run->status.success()) {
      VLOG_WARN(PROJECTS_LOG_TARGET, "brain_fetch_graph_merged: graph --json exited {} for {}",
                sidecar::exit_status_text(run->status), root);
      continue;
    }
    auto doc = ipc::parse_json_text(trim_white_space(utf8_lossy(run->stdout_bytes)));
    if (!doc) {
      VLOG_WARN(PROJECTS_LOG_TARGET, "brain_fetch_graph_merged: JSON parse failed for {}: {}", root, doc.error());
      continue;
    }
    if (!doc->is_object()) continue;
    if (auto n = doc->find("nodes"); n != doc->end() && n->is_array()) {
      for (const auto& node : *n) {
        if (!node.is_object()) continue;
        auto id = node.find("id");
        if (id == node.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
        // Ids are unique across all projects, and the first project in the list wins: if two roots
        // both hold "n1", only the first one's node is kept, with that root as its sourceProject.
        // Reordering the list can therefore change the result.
        if (!node_keys.insert(id->get<std::string>()).second) continue;
        nlohmann::json copy = node;
        copy["sourceProject"] = root;
        nodes.push_back(std::move(copy));
      }
    }
    if (auto e = doc->find("edges"); e != doc->end() && e->is_array()) {
      for (const auto& edge : *e) {
        // Gives an empty text for an end that is missing or not a string, so a malformed edge
        // needs no separate branch.
        auto end = [&edge](const char* key) -> std::string {
          if (!edge.is_object()) return {};
          auto v = edge.find(key);
          return v != edge.end() && v->is_string() ? v->get<std::string>() : std::string();
        };
        const std::string key = end("source") + ":" + end("target");
        // An edge is dropped only when both ends are empty. With one end it is kept, under a key
        // such as "a:", and ends are not checked against the collected nodes. Of edges with the
        // same source and target the first is kept, along with its other fields.
        if (key == ":") continue;
        if (!edge_keys.insert(key).second) continue;
        edges.push_back(edge);
      }
    }
  }
  ipc::JsonWriter w;
  // The keys are written in byte order, "edges" before "nodes".
  w.begin_object().key("edges").begin_array();
  for (const auto& e : edges) w.any(e);
  w.end_array().key("nodes").begin_array();
  for (const auto& n : nodes) w.any(n);
  w.end_array().end_object();
  return ipc::JsonText{w.take()};
}

// Finds the health tag by plain text search, unescapes its content attribute and rewrites the JSON
// in it with a fixed set of keys. The content attribute must come after the name. Whatever is
// missing or unreadable on the way gives a score of 0 rather than an error.
std::string health_figures_of(const std::string& html) {
  static const std::string DEFAULT = "{\"score\":0}";
  const std::size_t name = html.find("name=\"cortesa-health\"");
  if (name == std::string::npos) return DEFAULT;
  const std::size_t content = html.find("content=\"", name);
  if (content == std::string::npos) return DEFAULT;
  // Steps over the 9 characters of content=" to the first one of the value. The next double quote
  // ends it, as quotes inside the value are expected as &quot;.
  const std::size_t from = content + 9;
  const std::size_t to = html.find('"', from);
  if (to == std::string::npos) return DEFAULT;
  std::string text = html.substr(from, to - from);
  auto replace_all = [](std::string& s, std::string_view what, std::string_view with) {
    std::string out;
    std::size_t i = 0;
    // Copies into a new text and goes on after each match, so replaced text is not scanned again
    // in the same pass.
    for (std::size_t at; (at = s.find(what, i)) != std::string::npos; i = at + what.size()) {
      out.append(s, i, at - i);
      out.append(with);
    }
    out.append(s, i, std::string::npos);
    s = std::move(out);
  };
  replace_all(text, "&quot;", "\"");
  replace_all(text, "&lt;", "<");
  replace_all(text, "&gt;", ">");
  // Must come last: "&amp;lt;" stands for the text "&lt;", and decoding the ampersand first would
  // turn it into "<".
  replace_all(text, "&amp;", "&");
  auto doc = ipc::parse_json_text(text);
  if (!doc) return DEFAULT;
  ipc::JsonWriter w;
  // The content may also be a bare number, taken as the score alone: 87 gives that score with the
  // four counts at 0 and no totals.
  if (doc->is_number()) {
    w.begin_object()
        .field("brokenLinks", 0)
        .field("dupes", 0)
        .field("orphans", 0)
        .key("score")
        .f64(doc->get<double>())
        .field("stale", 0)
        .end_object();
    return w.take();
  }
  if (!doc->is_object()) return DEFAULT;
  // Written in byte order of the keys.
  w.begin_object();
  for (const char* key : {"brokenLinks", "dupes", "orphans", "score", "stale", "totalLinks", "totalNotes"}) {
    auto v = doc->find(key);
    if (std::string_view(key) == "score") {
      // For an object the score is written in any case, as 0 when it is absent or not a number.
      w.key("score").f64(v != doc->end() && v->is_number() ? v->get<double>() : 0.0);
      continue;
    }
    // Other figures are left out instead of being set to 0 when they are absent or no count: 12 is
    // kept, while -1, 2.5 and "12" are dropped.
    if (v != doc->end() && is_count(*v)) w.key(key).u64(v->get<std::uint64_t>());
  }
  w.end_object();
  return w.take();
}

Result<ipc::JsonText> brain_fetch_health(ProjectState& project) {
  const fs::path index = fs::path(config::active_brain_dir(project)) / "_index.html";
  // A brain without an index page yet reports a score of 0; a page that exists but cannot be read
  // is an error.
  if (!path_exists(index.string())) return ipc::JsonText{"{\"score\":0}"};
  auto bytes = read_bytes(index);
  if (!bytes) return errf("brain_fetch_health: read _index.html failed: {}", bytes.error());
  if (!utf8_valid(*bytes)) return errf("brain_fetch_health: read _index.html failed: {}", INVALID_UTF8_TEXT);
  return ipc::JsonText{health_figures_of(*bytes)};
}

}  // namespace vorn::commands::brain::queries
