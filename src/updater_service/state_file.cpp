/*
 * Turns the updater's state into JSON text and back, and moves that text to and from disk. Reading
 * passes the text through a UTF-8 check and the strict JSON parser to a table of setters, one per
 * field, which fill a default-constructed struct. Writing renders the same keys in the same order
 * and replaces the file by a rename. Parsing reports why a text is refused, but loading drops the
 * reason and returns the default state. Load and save do not take the cycle lock themselves, so a
 * caller that changes the state must hold it from before the load until after the save.
 */
#include "updater_service/state_file.hpp"

#include <array>
#include <functional>
#include <span>
#include <vector>
#include <system_error>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/os_error.hpp"
#include "base/text/utf8.hpp"
#include "base/whole_file.hpp"
#include "ipc/record.hpp"
#include "ipc/strict_json.hpp"
#include "ipc/value.hpp"

namespace vorn::updater_service {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using Setter = std::function<Result<void>(const json&)>;

// A record read by exact keys from an object, or by position from an array
// whose missing trailing values keep their defaults; `required` counts the
// leading fields that must be present.
Result<void> read_fields(const json& v, std::string_view description, std::span<const std::string_view> names,
                         std::size_t required, std::span<const Setter> set) {
  // `names` and `set` run in parallel: the value under names[i] goes to set[i], so both need the
  // same length and order. The first setter that fails ends the read, and the callers then drop
  // the partly filled struct.
  const std::size_t n = names.size();
  if (v.is_object()) {
    std::vector<bool> seen(n, false);
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (std::size_t i = 0; i < n; ++i) {
        if (it.key() != names[i]) continue;
        seen[i] = true;
        if (auto r = set[i](it.value()); !r) return r;
        break;
      }
    }
    // A staged object with just `version` and `sha256` stops at i = 1 with the missing-field text
    // for `file`.
    for (std::size_t i = 0; i < required; ++i)
      if (!seen[i]) return err(ipc::missing_field_text(names[i]));
    return {};
  }
  if (v.is_array()) {
    if (v.size() > n) return errf("invalid length {}, expected fewer elements in array", v.size());
    // With 5 names and 3 required, arrays of 3, 4 or 5 values are read; one of 3 leaves `notes`
    // empty and `attempts` at 0.
    if (v.size() < required) return errf("invalid length {}, expected {} with {} elements", v.size(), description, n);
    for (std::size_t i = 0; i < v.size(); ++i)
      if (auto r = set[i](v[i]); !r) return r;
    return {};
  }
  return err(ipc::invalid_type_text(v, description));
}

// The setter keeps a reference to `out`, so it must not outlive the struct it fills; the tables
// below are locals beside that struct.
Setter text_into(std::string& out) {
  return [&out](const json& v) -> Result<void> {
    auto s = ipc::read_string(v);
    if (!s) return err(s.error());
    out = std::move(*s);
    return {};
  };
}

Setter optional_text_into(std::optional<std::string>& out) {
  return [&out](const json& v) -> Result<void> {
    // Null clears the field, the same result as leaving the key out, so the nulls that rendering
    // writes can be read back.
    if (v.is_null()) {
      out.reset();
      return {};
    }
    auto s = ipc::read_string(v);
    if (!s) return err(s.error());
    out = std::move(*s);
    return {};
  };
}

Result<StagedUpdate> read_staged(const json& v) {
  StagedUpdate s;
  static constexpr std::array<std::string_view, 5> names = {"version", "file", "sha256", "notes", "attempts"};
  const std::array<Setter, 5> set = {
      text_into(s.version), text_into(s.file), text_into(s.sha256), optional_text_into(s.notes),
      [&s](const json& a) -> Result<void> {
        auto n = ipc::read_u32(a);
        if (!n) return err(n.error());
        s.attempts = *n;
        return {};
      }};
  if (auto r = read_fields(v, "struct StagedUpdate", names, 3, set); !r) return err(r.error());
  return s;
}

Result<UpdaterState> read_state(const json& v) {
  UpdaterState st;
  static constexpr std::array<std::string_view, 6> names = {"autoUpdate", "ignoredVersion", "lastCheckAt",
                                                            "lastError",  "staged",         "installingFrom"};
  const std::array<Setter, 6> set = {
      [&st](const json& a) -> Result<void> {
        auto b = ipc::read_bool(a);
        if (!b) return err(b.error());
        st.auto_update = *b;
        return {};
      },
      optional_text_into(st.ignored_version), optional_text_into(st.last_check_at), optional_text_into(st.last_error),
      [&st](const json& a) -> Result<void> {
        if (a.is_null()) {
          st.staged.reset();
          return {};
        }
        auto s = read_staged(a);
        if (!s) return err(s.error());
        st.staged = std::move(*s);
        return {};
      },
      optional_text_into(st.installing_from)};
  // With 0 required fields, `{}` gives the default state with `auto_update` true. A staged record
  // that fails makes the whole state fail, not just `staged`.
  if (auto r = read_fields(v, "struct UpdaterState", names, 0, set); !r) return err(r.error());
  return st;
}

}  // namespace

fs::path updates_dir(const fs::path& local_profile) { return local_profile / "updates"; }
fs::path state_file_path(const fs::path& local_profile) { return updates_dir(local_profile) / "state.json"; }

Result<UpdaterState> parse_updater_state(std::string_view text) {
  if (!utf8_valid(text)) return err("stream did not contain valid UTF-8");
  // nlohmann skips a byte-order mark; a state file never starts with one.
  if (text.starts_with("\xEF\xBB\xBF")) return err("expected value at line 1 column 1");
  auto doc = ipc::parse_json_strict(text);
  if (!doc) return err(doc.error());
  return read_state(*doc);
}

// The keys written here must match the names in the two readers: a key the reader does not know is
// skipped without an error, so a mismatch would silently lose that field on the next load.
std::string render_updater_state(const UpdaterState& s) {
  ipc::JsonWriter w(true);
  w.begin_object()
      .field("autoUpdate", s.auto_update)
      .field("ignoredVersion", s.ignored_version)
      .field("lastCheckAt", s.last_check_at)
      .field("lastError", s.last_error);
  w.key("staged");
  if (!s.staged) {
    w.null();
  } else {
    const StagedUpdate& g = *s.staged;
    w.begin_object()
        .field("version", g.version)
        .field("file", g.file)
        .field("sha256", g.sha256)
        .field("notes", g.notes)
        .field("attempts", g.attempts)
        .end_object();
  }
  w.field("installingFrom", s.installing_from).end_object();
  return w.take();
}

std::mutex& state_cycle_lock() {
  static std::mutex lock;
  return lock;
}

UpdaterState load_updater_state(const fs::path& local_profile) {
  auto text = read_whole_file(state_file_path(local_profile).string());
  // A file that does not exist yet and one that cannot be read look the same to the caller.
  if (!text) return UpdaterState{};
  auto state = parse_updater_state(*text);
  if (!state) return UpdaterState{};
  return std::move(*state);
}

Result<void> save_updater_state(const fs::path& local_profile, const UpdaterState& state) {
  const fs::path dir = updates_dir(local_profile);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return errf("create_dir_all({}) failed: {}", dir.string(), os_error_text(ec.value()));
  const std::string text = render_updater_state(state);
  const fs::path target = dir / "state.json";
  AtomicWriteOptions options;
  // The temporary name is the same on each save, so two saves at once would meet in one file;
  // holding the cycle lock keeps the saves of this process apart.
  options.fixed_temp_suffix = ".tmp";
  auto written = write_file_atomically(target, text, options);
  if (written) return {};
  const AtomicWriteError& e = written.error();
  if (e.step == AtomicWriteStep::SyncFolder) return {};  // the new file is in place
  // The step picks the text: before the rename the temporary file is what failed, otherwise it is
  // the move, so both paths are named.
  if (failed_before_rename(e)) return errf("write({}) failed: {}", e.temp.string(), os_error_text(e.code));
  return errf("rename({} -> {}) failed: {}", e.temp.string(), target.string(), os_error_text(e.code));
}

}  // namespace vorn::updater_service
