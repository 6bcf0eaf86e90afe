/*
 * Turns one capture record into an HTML note article and pipes it to the engine's "store" command
 * as a child process. brain_capture leads: it finds the engine and the active brain, fixes the
 * time, UUID and project root in a CaptureContext, has build_note_article render the text, and
 * passes it to run_capture_store. Rendering starts no process, so its result depends only on the
 * record and the context. The store run holds a limiter slot from before the spawn until it
 * returns, and it is bounded in time both while the article is fed in and while the exit is
 * awaited.
 */
#include "commands/brain/knowledge/capture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/core.h>

#include "base/os_error.hpp"
#include "base/text/case.hpp"
#include "base/text/unicode_class.hpp"
#include "base/text/utf8.hpp"
#include "base/text/white_space.hpp"
#include "base/uuid.hpp"
#include "commands/brain/config/path_resolve.hpp"
#include "commands/brain/knowledge/redact.hpp"
#include "commands/brain/sidecar/command.hpp"
#include "commands/brain/sidecar/ops_status.hpp"
#include "platform/process/pipes.hpp"
#include "platform/process/tree_kill.hpp"

namespace vorn::commands::brain::knowledge {
namespace {

// Limits differ in unit: note ids are cut by bytes, project slugs by characters, so a slug of 64
// non-ASCII letters can take more than 64 bytes.
constexpr std::size_t NOTE_ID_MAX_BYTES = 80;
constexpr std::size_t PROJECT_SLUG_MAX_CHARS = 64;
constexpr std::size_t OUTPUT_KEEP_BYTES = 64u * 1024 * 1024;

// Encodes one code point as one to four bytes, the lead byte carrying the top bits and each later
// byte six more. For U+00E9 the second branch gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Maps every character, then folds runs of "-" and drops them at both ends.
template <class Map>
std::string slug_with(std::string_view text, Map map) {
  // Invalid bytes are replaced first, so that the decoding loop below only meets well-formed
  // UTF-8.
  const std::string valid = utf8_lossy(text);
  std::string out;
  bool pending_dash = false;
  std::size_t i = 0;
  while (i < valid.size()) {
    char32_t c = map(utf8_next_code_point(valid, i));
    if (c == U'-') {
      // A dash is only remembered here and written when a kept character follows. With nothing
      // written yet it is forgotten, which drops leading dashes; one still pending at the end of
      // the text is never written, which drops trailing ones.
      pending_dash = !out.empty();
      continue;
    }
    if (pending_dash) out += '-';
    pending_dash = false;
    append_utf8(out, c);
  }
  return out;
}

// Secrets out, then HTML special characters escaped: every text of the record
// that reaches the article goes this way.
std::string clean(std::string_view text) { return escape_html(redact_secrets(text)); }

// An optional text that is set but empty counts as absent, so callers fall back or omit the
// attribute in both cases.
bool present(const std::optional<std::string>& v) { return v && !v->empty(); }

// Kinds not listed fall through to "episodic"; that includes "agent" and "edit", which
// build_note_article treats specially only when it picks the space.
std::string note_type(const std::string& kind) {
  if (kind == "commit") return "procedural";
  if (kind == "decision") return "decision";
  if (kind == "learning") return "learning";
  return "episodic";
}

// The results are fixed literals, so render_insight_blocks can put them into an attribute without
// escaping. An unknown kind gets the lowest value, 0.6.
const char* insight_confidence(const std::string& kind) {
  if (kind == "test_insight") return "0.8";
  if (kind == "success_pattern") return "0.9";
  if (kind == "failure_pattern") return "0.7";
  if (kind == "brain_adaptation") return "0.95";
  if (kind == "security_insight") return "0.85";
  if (kind == "performance_insight") return "0.75";
  return "0.6";
}

// An absent list and an empty one both give an empty string; the tags attribute is written even
// then.
std::string join_tags(const std::optional<std::vector<std::string>>& tags) {
  std::string out;
  if (!tags) return out;
  for (std::size_t i = 0; i < tags->size(); ++i) {
    if (i) out += ' ';
    out += (*tags)[i];
  }
  return out;
}

// Writes all of `bytes` to the child's stdin within `deadline`, then closes
// it. False with `error` set on a write failure; false with `timed_out` when
// the child did not take the bytes in time.
bool feed_stdin(UniqueFd fd, const std::string& bytes, std::chrono::steady_clock::time_point deadline,
                std::string& error, bool& timed_out) {
  // Non-blocking, so a child that stops reading never holds us past the deadline.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
  // Counts the bytes the pipe has accepted. A write may take only part of the rest, so each round
  // resumes at this offset and the loop ends when it reaches the full size.
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      return false;
    }
    pollfd p{fd.get(), POLLOUT, 0};
    // One wait lasts a second at most, or less when the deadline is nearer. A timeout here is no
    // failure: it leads back to the deadline check at the top of the loop.
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) continue;
    // Also reached when poll reports an error or a hang-up on the pipe; the write then fails and
    // supplies the errno for the message.
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // An interrupted write or a pipe that is full again took no bytes, so the same range is
      // tried again after another poll.
      if (errno == EINTR || errno == EAGAIN) continue;
      error = os_error_text(errno);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  // The descriptor is owned by this function and closes on return, which is how the child learns
  // that the article is complete.
  return true;
}

}  // namespace

char32_t slug_char_or_dash(char32_t c) { return is_unicode_letter_or_number(c) ? c : U'-'; }

// Letter case is kept: "Fix: a  b!" becomes "Fix-a-b". Callers that want lower case convert the
// text first.
std::string slug_of(std::string_view text) { return slug_with(text, slug_char_or_dash); }

std::string_view cut_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // The byte at the cut is the first one left out. If it is a continuation byte (10xxxxxx), the
  // cut would split a character, so it moves back to that character's lead byte. "aé" is three
  // bytes; with a limit of 2 the cut moves from 2 to 1 and leaves "a". The index is in range
  // because the text is longer than the limit.
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Takes the last non-empty piece of the path, or its parent when the last piece is a generic
// folder name. Both kinds of slash separate, and doubled or trailing ones add no piece. A path
// without pieces gives an empty slug, for which build_note_article omits the topic.
std::string project_slug_from_path(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  // The pieces are views into p, so p must stay alive and unchanged while they are used.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t slash = p.find('/', start);
    if (slash == std::string::npos) slash = p.size();
    if (slash > start) pieces.emplace_back(p.data() + start, slash - start);
    start = slash + 1;
  }
  if (pieces.empty()) return {};
  std::string_view taken = pieces.back();
  const std::string last_lower = unicode_lowercase(taken);
  // The parent is used only when there is one: "/src" alone still gives "src", while "/shop/SRC"
  // gives "shop", as the comparison is in lower case.
  if (pieces.size() >= 2 &&
      (last_lower == "src" || last_lower == "app" || last_lower == "code" || last_lower == "project")) {
    taken = pieces[pieces.size() - 2];
  }
  // Unlike slug_of, this mapping keeps underscores, so "my_app" stays as it is.
  std::string slug = slug_with(unicode_lowercase(taken), [](char32_t c) {
    return (is_unicode_letter_or_number(c) || c == U'_') ? c : U'-';
  });
  // The first 64 characters.
  std::size_t i = 0, chars = 0;
  // Walks whole characters while i advances in bytes, so the cut cannot fall inside a character.
  while (i < slug.size() && chars < PROJECT_SLUG_MAX_CHARS) {
    utf8_next_code_point(slug, i);
    ++chars;
  }
  return slug.substr(0, i);
}

std::string capture_note_id(const CaptureEvent& event, std::string_view redacted_title, std::string_view capture_date,
                            std::string_view uuid) {
  // The same stable id gives the same note id on every capture, since neither date nor UUID enters
  // it. It is redacted here because the caller redacts only the title.
  if (present(event.stable_id)) {
    return std::string(cut_utf8(slug_of(redact_secrets(*event.stable_id)), NOTE_ID_MAX_BYTES));
  }
  // A short title "Fix Login" gives "fix-login-", then the date, a dash and four UUID characters.
  // The base is cut before the suffix is added and the whole once more, so the result stays within
  // 80 bytes.
  std::string base_text = unicode_lowercase(redacted_title);
  base_text += '-';
  base_text += capture_date;
  std::string base(cut_utf8(slug_of(base_text), NOTE_ID_MAX_BYTES));
  std::string id = base + "-" + std::string(uuid.substr(0, 4));
  return std::string(cut_utf8(id, NOTE_ID_MAX_BYTES));
}

std::string render_file_fact_items(const std::vector<std::string>& files) {
  std::string out;
  for (const auto& f : files) {
    out += "    <li data-cortesa-fact data-cortesa-extracted-by=\"human\"><code>" + clean(f) + "</code></li>\n";
  }
  return out;
}

// Descriptions and suggestions are marked as extracted by the agent, while file items and the note
// text are marked as human. The confidence is looked up with the raw kind; only the printed kind
// is cleaned.
std::string render_insight_blocks(const std::vector<InsightPayload>& insights) {
  std::string out;
  for (const auto& in : insights) {
    out += "  <div data-cortesa-insight data-cortesa-insight-kind=\"" + clean(in.kind) +
           "\" data-cortesa-confidence=\"" + insight_confidence(in.kind) + "\"";
    if (in.actionable) out += " data-cortesa-actionable=\"true\"";
    out += ">\n";
    out += "    <p data-cortesa-fact data-cortesa-extracted-by=\"agent\">" + clean(in.description) + "</p>\n";
    if (present(in.suggestion)) {
      out += "    <p data-cortesa-suggestion data-cortesa-extracted-by=\"agent\">" + clean(*in.suggestion) + "</p>\n";
    }
    out += "  </div>\n";
  }
  return out;
}

// Settles the fallbacks first, then collects the opening tag's attributes, then writes the body.
// An optional list that is absent or empty leaves out its whole section, not just its items.
std::string build_note_article(const CaptureEvent& e, const CaptureContext& ctx) {
  // The title is redacted before the id is made from it, so a secret cannot reach the id. For the
  // same reason the heading below only needs escaping.
  const std::string redacted_title = redact_secrets(e.title);
  const std::string date = ctx.capture_time.substr(0, 10);
  const std::string id = capture_note_id(e, redacted_title, date, ctx.uuid);
  // Only an absent source gets the default; an empty one is kept, unlike the working folder and
  // topic below.
  const std::string source = e.source ? *e.source : std::string("vorn-studio:capture");
  const std::string cwd = present(e.cwd) ? *e.cwd : ctx.project_root;
  const std::string topic = present(e.topic) ? *e.topic : project_slug_from_path(cwd);
  std::optional<std::string> space;
  // Any other requested space is ignored as if none had been given, and then the kind decides.
  // When neither applies, the attribute is omitted.
  if (e.space && (*e.space == "code" || *e.space == "topical")) {
    space = *e.space;
  } else if (e.kind == "agent" || e.kind == "edit") {
    space = "code";
  }

  std::vector<std::string> attrs;
  // Values are inserted as they are, so anything taken from the record must pass through clean
  // first. The bare values used below are literals or the capture time.
  auto attr = [&](const char* name, const std::string& value) {
    attrs.push_back(fmt::format("{}=\"{}\"", name, value));
  };
  attr("data-cortesa-version", "0.1.0");
  attr("data-cortesa-created", ctx.capture_time);
  attr("data-cortesa-updated", ctx.capture_time);
  attr("data-cortesa-type", note_type(e.kind));
  attr("data-cortesa-source", clean(source));
  attr("data-cortesa-tier", "working");
  attr("data-cortesa-importance", "0.6");
  attr("data-cortesa-tags", clean(join_tags(e.tags)));
  if (!cwd.empty()) attr("data-cortesa-cwd", clean(cwd));
  if (!topic.empty()) attr("data-cortesa-topic", clean(topic));
  if (space) attr("data-cortesa-space", clean(*space));
  if (present(e.author)) attr("data-cortesa-author", clean(*e.author));
  if (present(e.author_id)) attr("data-cortesa-author-id", clean(*e.author_id));
  if (present(e.org_id)) attr("data-cortesa-org-id", clean(*e.org_id));
  if (present(e.dept)) attr("data-cortesa-dept", clean(*e.dept));
  if (present(e.item_kind)) attr("data-cortesa-kind", clean(*e.item_kind));
  if (present(e.about)) attr("data-cortesa-about", clean(*e.about));
  if (present(e.project)) attr("data-cortesa-project", clean(*e.project));

  // The id needs no escaping: a slug holds only letters, digits and dashes.
  std::string out = "<article id=\"" + id + "\"\n";
  for (std::size_t i = 0; i < attrs.size(); ++i) {
    // The last attribute closes the tag. This relies on the list not being empty, which the
    // unconditional attributes above ensure.
    out += "         " + attrs[i] + (i + 1 == attrs.size() ? ">\n" : "\n");
  }
  out += "\n";
  out += "  <h2>" + escape_html(redacted_title) + "</h2>\n";
  out += "\n";
  out += "  <p data-cortesa-fact data-cortesa-confidence=\"1.0\" data-cortesa-extracted-by=\"human\"";
  if (present(e.author)) {
    out += " data-cortesa-author=\"" + clean(*e.author) + "\" data-cortesa-created=\"" + ctx.capture_time + "\"";
  }
  out += ">\n";
  out += "    " + clean(e.text) + "\n";
  out += "  </p>\n";
  if (e.files && !e.files->empty()) {
    out += "  <ul>\n" + render_file_fact_items(*e.files) + "</ul>\n";
  }
  if (e.insights && !e.insights->empty()) {
    out += "  <section data-cortesa-learning>\n" + render_insight_blocks(*e.insights) + "</section>\n";
  }
  out += "</article>\n";
  return out;
}

Result<std::string> run_capture_store(const config::BrainBins& bins, const std::string& brain_dir,
                                      const std::string& article, bool upsert_if_richer, limits::SlotLimiter& slots,
                                      std::uint64_t limit_secs) {
  // Waits for a free slot and holds it until the function returns, on the error paths too. The
  // waiting does not count against limit_secs.
  limits::SlotGuard slot = slots.acquire();
  std::vector<std::string> args{"store"};
  if (upsert_if_richer) args.emplace_back("--upsert-if-richer");
  platform::SpawnOptions options = sidecar::brain_command(bins, brain_dir, std::move(args), sidecar::Telemetry::Off);
  options.stdin_mode = platform::StdinMode::Pipe;
  options.stdout_mode = platform::OutputMode::Pipe;
  options.stderr_mode = platform::OutputMode::Pipe;
  auto spawned = platform::Child::spawn(options);
  if (!spawned) return errf("brain_capture: spawn failed: {}", spawned.error());
  platform::Child child = std::move(*spawned);
  // Both readers start before any input is written. Otherwise a child that fills an output pipe
  // would block, stop reading its input, and hold up the feed until the deadline. Each keeps only
  // the last 64 MiB.
  auto out_reader = platform::ReaderThread<std::string>::start(
      [fd = child.take_stdout()](std::stop_token stop) mutable {
        return platform::drain_pipe_keep_tail(std::move(fd), OUTPUT_KEEP_BYTES, std::move(stop));
      });
  auto err_reader = platform::ReaderThread<std::string>::start(
      [fd = child.take_stderr()](std::stop_token stop) mutable {
        return platform::drain_pipe_keep_tail(std::move(fd), OUTPUT_KEEP_BYTES, std::move(stop));
      });

  const auto limit = std::chrono::seconds(limit_secs);
  auto kill_at_deadline = [&]() -> Result<std::string> {
    child.handle().kill_tree();
    child.kill_tree_and_reap();
    return errf("brain_capture: store timed out after {}s", limit_secs);
  };

  std::string write_error;
  bool write_timed_out = false;
  if (!feed_stdin(child.take_stdin(), article, std::chrono::steady_clock::now() + limit, write_error,
                  write_timed_out)) {
    if (write_timed_out) return kill_at_deadline();
    // The handles go; the child is not waited for (it is ended with its tree
    // when the Child is dropped, so nothing is left behind).
    return errf("brain_capture: stdin write failed: {}", write_error);
  }

  // The limit starts afresh once the article is handed over, so feeding and running each get
  // limit_secs.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The exit is checked before the deadline, so a child that finished during the last sleep
    // still counts as finished rather than timed out.
    if (auto status = child.try_wait()) {
      // The readers are joined only after the exit, to collect what was printed up to the end. A
      // reader without a result counts as empty output.
      std::string out = out_reader.join().value_or(std::string());
      std::string err = err_reader.join().value_or(std::string());
      if (status->success()) return sidecar::output_text(out);
      return errf("brain_capture: store exited {}: {}", sidecar::exit_status_text(*status), sidecar::output_text(err));
    }
    if (std::chrono::steady_clock::now() >= deadline) return kill_at_deadline();
    std::this_thread::sleep_for(CAPTURE_POLL_INTERVAL);
  }
}

std::shared_ptr<CaptureStoreSlots> capture_store_slots(const AppHandle& app) {
  return app.obtain_state<CaptureStoreSlots>();
}

// Blocks for the whole store run, including the wait for a slot. Without an engine it fails before
// anything is rendered.
Result<std::string> brain_capture(ProjectState& project, CaptureEvent event, limits::SlotLimiter& slots) {
  auto bins = config::resolve_brain_bins();
  if (!bins) return err(bins.error());
  const std::string brain_dir = config::active_brain_dir(project);
  CaptureContext ctx;
  {
    auto lock = project.root.lock();
    // The lock is held just for this copy. If it cannot be taken the root stays empty, and a
    // record without its own folder then gets no folder attribute and, unless it names one, no
    // topic.
    if (lock) ctx.project_root = **lock;
  }
  ctx.capture_time = sidecar::ops_status_timestamp();
  ctx.uuid = uuid_v4();
  const std::string article = build_note_article(event, ctx);
  return run_capture_store(*bins, brain_dir, article, event.upsert_if_richer.value_or(false), slots);
}

}  // namespace vorn::commands::brain::knowledge
