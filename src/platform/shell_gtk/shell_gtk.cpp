// The GTK 3 + WebKitGTK 4.1 backend of the shell.
#include "platform/shell_gtk/shell_gtk.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <openssl/rand.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "base/text/base64.hpp"
#include "base/text/json_document.hpp"
#include "base/text/json_nesting.hpp"
#include "base/text/utf8.hpp"
#include "platform/shell_backend.hpp"
#include "platform/shell_bridge_script.hpp"
#include "platform/shell_plugins.hpp"
#include "platform/loop_heartbeat.hpp"
#include "platform/shell_pool.hpp"

namespace vorn::platform {

using nlohmann::json;

namespace {

constexpr std::string_view LOG_TARGET = "app_lib::shell";
// Counted per view and in events, not bytes. Held events no longer count in `unsettled_`, so they
// slow no emitter down and need a cap of their own.
constexpr std::size_t MAX_PENDING_EVENTS = 10000;

// Events reach the page in batches: one script call hands over every event
// queued meanwhile (up to BATCH_MAX_BYTES of payload), and a view has at most
// BATCHES_IN_FLIGHT of them that the page has not taken in yet. An event
// name (one stream: a terminal's output, an agent's steps) with more than
// STREAM_HIGH_BYTES sent but not yet taken in makes the thread that emits
// it wait, PACE_WAIT_MAX at most for each event: a page that falls behind
// slows its producer down instead of piling its output up in memory, and a
// page that stopped answering holds nobody for long.
constexpr std::size_t BATCH_MAX_BYTES = 1 << 20;
// With two, one batch can wait in the page while it takes in the other. Whatever is emitted
// meanwhile gathers in the outbox and leaves as a larger batch.
constexpr int BATCHES_IN_FLIGHT = 2;
// 4 << 20 is 4,194,304 bytes, the payload of four full batches. The mark applies to an event name
// over all views together, not to each view.
constexpr std::size_t STREAM_HIGH_BYTES = 4 << 20;
constexpr std::chrono::seconds PACE_WAIT_MAX{1};
constexpr char BATCH_SEPARATOR = '\x01';
// The body of an async function; `events` and `payloads` are the argument names that `pump` fills
// in. A promise returned here is awaited by WebKit before `on_batch_taken` runs, which is how the
// page holds back further batches. A page without the bridge answers null at once.
constexpr const char* EMIT_BATCH_BODY =
    "const ipc = window.__VORN_IPC__; return ipc && ipc.__emitBatch ? ipc.__emitBatch(events, payloads) : null;";

// Gives 48 hex digits for 24 random bytes, each byte as its high and then its low half: 0x3f
// becomes "3f". It throws when OpenSSL has no random bytes, so the shell's constructor fails
// instead of running with a weak token.
std::string random_token() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for the IPC token");
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

// The origin of an absolute URL ("scheme://host[:port]"), or empty.
std::string origin_of(std::string_view uri) {
  auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return {};
  auto rest = uri.substr(scheme_end + 3);
  auto end = rest.find_first_of("/?#");
  return std::string(uri.substr(0, scheme_end + 3)) + std::string(rest.substr(0, end));
}

// Everything after the authority ("/index.html?x=1"), "/" when nothing.
std::string path_of(std::string_view uri) {
  auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return "/";
  auto rest = uri.substr(scheme_end + 3);
  auto start = rest.find_first_of("/?#");
  if (start == std::string_view::npos) return "/";
  std::string p(rest.substr(start));
  if (p.front() != '/') p.insert(p.begin(), '/');
  return p;
}

// Queues `f` for the loop thread and returns at once; it may be called from any thread. All calls
// share one priority, so they run in the order they were queued, which the restart command relies
// on to get its answer out before the exit starts.
template <class F>
void invoke_on_loop(F&& f) {
  // GLib carries only a plain pointer, so the function lives on the heap. The destroy notification
  // deletes it, both after it has run and when the source is dropped without running.
  auto* heap = new std::function<void()>(std::forward<F>(f));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* fn = static_cast<std::function<void()>*>(data);
        run_guarded(*fn);
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

class GtkShell;

// One view's answer slot. Replies must reach WebKit on the loop thread, and
// exactly once: a slot dropped unanswered rejects the call.
//
// An answer goes back as the envelope's JSON text (a string the page parses)
// when the message asked for it with `answer: "text"`, as the bridge does;
// otherwise as the parsed value. WebKit copies a value to the page by walking
// and serialising it, which for a large answer (10,000 records) costs far more
// than the page's own JSON.parse of the text.
class ReplySlot {
 public:
  // Takes its own references to the reply and the context, because the answer usually comes long
  // after the signal handler that supplied them has returned.
  ReplySlot(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~ReplySlot() {
    // Runs when the last holder lets go, for example when a command drops both its callbacks
    // without calling either. The page's promise then fails instead of staying open for good.
    if (!answered_.exchange(true)) {
      send_now_or_later(reply_, context_, R"({"err":"the command ended without an answer"})", as_text_);
    } else if (reply_) {
      // Answered: the references were handed over in send().
    }
  }
  // A copy would hold the same two references and release them twice, so the slot is shared
  // through a shared_ptr instead.
  ReplySlot(const ReplySlot&) = delete;
  ReplySlot& operator=(const ReplySlot&) = delete;

  // Set on the loop thread before the call is handed to a worker.
  void answer_as_text(bool yes) { as_text_ = yes; }

  // The text is spliced in as it is, so it must be valid JSON already: null gives {"ok":null}.
  // Plain words belong in `error_text`, which quotes and escapes them first.
  void ok(const std::string& json_text) { send(std::string(R"({"ok":)") + json_text + "}"); }
  void error(const std::string& json_text) { send(std::string(R"({"err":)") + json_text + "}"); }
  void error_text(std::string_view text) { error(json(std::string(text)).dump()); }

 private:
  void send(std::string envelope) {
    // The atomic exchange lets exactly one caller through, so a command that both resolves and
    // rejects, even from two threads, answers with the first and the rest is ignored.
    if (answered_.exchange(true)) return;
    send_now_or_later(reply_, context_, std::move(envelope), as_text_);
    // From here the queued function owns both references and releases them on the loop thread; the
    // destructor must not touch them again.
    reply_ = nullptr;
    context_ = nullptr;
  }

  static void send_now_or_later(WebKitScriptMessageReply* reply, JSCContext* context, std::string envelope,
                                bool as_text) {
    if (!reply) return;
    auto deliver = [reply, context, envelope = std::move(envelope), as_text] {
      // The page refuses text that does not parse with the same message.
      JSCValue* value = as_text ? jsc_value_new_string(context, envelope.c_str())
                                : jsc_value_new_from_json(context, envelope.c_str());
      // Text that is not JSON yields no usable value in the parsed form. The call is then answered
      // with an error, since a reply left alone would keep the page waiting.
      if (value && !jsc_value_is_undefined(value)) {
        webkit_script_message_reply_return_value(reply, value);
      } else {
        webkit_script_message_reply_return_error_message(reply, NOT_JSON_TEXT);
      }
      if (value) g_object_unref(value);
      // A failed parse leaves its exception in the page's context; clearing it keeps it from
      // showing up in a later, unrelated evaluation.
      jsc_context_clear_exception(context);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    invoke_on_loop(std::move(deliver));
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  bool as_text_ = false;
  std::atomic<bool> answered_{false};
};

// The record of one window and its page. Only the loop thread touches it, so it has no lock; other
// threads reach it through `incoming_` and `flush_incoming`.
struct View {
  std::string label;
  WindowSpec spec;
  // Both widgets belong to GTK. The pointers stay good until the window's "destroy" signal, where
  // `on_destroy` removes this record.
  GtkWidget* window = nullptr;
  WebKitWebView* webview = nullptr;
  // True from the page's ready message until the next load starts or its web process ends. While
  // false, events go to `pending`.
  bool ready = false;
  bool always_on_top = false;
  std::deque<std::pair<std::string, std::string>> pending;  // event, payload JSON
  // Event name to the listener ids the page chose. A name whose last id goes is removed as well,
  // and events without an entry are not sent to this page.
  std::map<std::string, std::set<std::int64_t>> listeners;
  std::deque<std::pair<std::string, std::string>> outbox;  // ready to go, in order
  // Goes up in `pump` and down in `on_batch_taken`; a page change sets it to 0, since answers for
  // the old page no longer count.
  int batches_in_flight = 0;
  std::uint64_t page = 0;  // counts page loads: a batch of an earlier page is not this one's
  guint unresponsive_timer = 0;  // pending report of a web process that stopped answering
};

// Data of one signal connection or timer, owned and deleted by it. It holds the label and not a
// `View` pointer, so a callback that comes after the window has gone looks the label up, finds
// nothing and stops.
struct SignalData {
  GtkShell* shell;
  std::string label;
};

// Windows, pages and replies are handled on the loop thread, while commands run on the pool's
// workers. What crosses over is either queued with `invoke_on_loop` or kept under `out_mutex_`.
class GtkShell final : public Shell {
 public:
  explicit GtkShell(ShellConfig config)
      : config_(std::move(config)), token_(random_token()), pool_(std::make_unique<IpcWorkerPool>(4)) {}

  ~GtkShell() override {
    *alive_ = false;
    // Must come before the pool is joined: a worker may be waiting in `queue_event`, and the join
    // would otherwise last until its wait runs out.
    stop_pacing();
    pool_.reset();  // joins the workers before anything they use goes
    if (context_) g_object_unref(context_);
  }

  Result<int> run() override {
    if (!gtk_init_check(nullptr, nullptr)) {
      return err("cannot open a display: GTK could not be initialised (is DISPLAY set?)");
    }
    // Set before anything is queued, because `queue_event` compares against it to know that it
    // must not wait.
    loop_thread_ = std::this_thread::get_id();
    {
      std::lock_guard<std::mutex> lock(out_mutex_);
      // An earlier run leaves this true through `stop_pacing`; without the reset no emitter would
      // be slowed down in this one.
      stopping_ = false;
    }
    if (auto r = init_context(); !r) return err(r.error());
    // Beats on the loop itself and at the priority of the queued work, so a task that holds the
    // loop shows up as a gap between two beats.
    guint heartbeat_timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(LOOP_HEARTBEAT_PERIOD.count()),
        [](gpointer data) -> gboolean {
          static_cast<GtkShell*>(data)->heartbeat_.beat();
          return G_SOURCE_CONTINUE;
        },
        this, nullptr);
    // The start is queued, not called, so that it runs inside gtk_main. A failed start calls
    // gtk_main_quit, which needs a loop that is already running.
    invoke_on_loop([this] { start(); });
    gtk_main();
    // Releases emitters still waiting on a stream, since nothing on this thread will take their
    // bytes in any more.
    stop_pacing();
    // The timer holds a bare pointer to this shell, so it must not outlive the run.
    g_source_remove(heartbeat_timer);
    loop_thread_ = std::thread::id{};
    return end_.result(config_);
  }

  void exit(int code) override {
    invoke_on_loop([this, code] { begin_exit(code); });
  }

  // Sets the wish first and then asks for an ordinary exit with code 0. If the run handler
  // prevents that exit, `begin` takes the wish back; otherwise `result` starts the program again
  // after the loop.
  void request_restart() override {
    end_.request_restart();
    exit(0);
  }

  void run_on_loop(std::function<void()> task) override { invoke_on_loop(std::move(task)); }

  void end_with_setup_error(std::string error) override {
    invoke_on_loop([this, error = std::move(error)]() mutable {
      // Checked on the loop and not at the call, because an exit may begin while the task waits in
      // the queue. An exit under way wins and the error is dropped.
      if (!end_.exiting()) fail_setup(std::move(error));
    });
  }

  void emit(std::string_view event, std::string payload_json) override {
    queue_event(std::nullopt, event, std::move(payload_json));
  }

  void emit_to(std::string_view label, std::string_view event, std::string payload_json) override {
    queue_event(std::string(label), event, std::move(payload_json));
  }

  // Builds the script channel, the view and the window, connects the signals, records the view and
  // loads the page last. It touches GTK and `views_`, so it must run on the loop thread.
  Result<void> create_window(const WindowSpec& spec) override {
    // The label is the key through which every callback finds its view, so a second window with it
    // is refused before any widget exists.
    if (views_.contains(spec.label)) return errf("a window with the label `{}` already exists", spec.label);
    auto view = std::make_unique<View>();
    view->label = spec.label;
    view->spec = spec;

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(
        ucm, std::string(IPC_HANDLER_NAME).c_str(), nullptr);
    std::string signal = fmt::format("script-message-with-reply-received::{}", IPC_HANDLER_NAME);
    // The "::" detail in the signal name limits this connection to messages posted to the bridge's
    // handler. The connection deletes its `SignalData` when it goes, as do the ones below.
    g_signal_connect_data(ucm, signal.c_str(), G_CALLBACK(&GtkShell::on_script_message),
                          new SignalData{this, spec.label}, free_signal_data, GConnectFlags(0));
    // The token goes into the top frame of the application's own pages only.
    std::string allow = origin() + "/*";
    // The list holds pointers into the strings around it, so those must live until the user script
    // has been made. WebKit reads the list up to the null entry at its end.
    std::vector<const char*> allow_list{allow.c_str()};
#ifdef VORN_DEV_SERVER_URL
    std::string dev_allow = std::string(VORN_DEV_SERVER_URL) + "*";
    allow_list.push_back(dev_allow.c_str());
#endif
    allow_list.push_back(nullptr);
    // Every window of the run gets the same token. The heartbeat call is put into the page only
    // when automation is on, and `on_script_message` checks that again.
    std::string script = bridge_script(token_, config_.automation);
    WebKitUserScript* us =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list.data(), nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);

    // "is-controlled-by-automation" can only be given at construction.
    auto* webview = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                                 "user-content-manager", ucm, "is-controlled-by-automation",
                                                 config_.automation ? TRUE : FALSE, nullptr));
    // The view keeps its own reference to the content manager, so the one from its creation is
    // given back here.
    g_object_unref(ucm);
    view->webview = webview;

    WebKitSettings* settings = webkit_web_view_get_settings(webview);
    // Off unless the window's spec asks for it. The same spec value decides in `webview_command`
    // whether the inspector opens.
    webkit_settings_set_enable_developer_extras(settings, spec.devtools.value_or(false));
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if (spec.user_agent) webkit_settings_set_user_agent(settings, spec.user_agent->c_str());
    // The view shows this colour until the page paints, so a dark window does not open with a
    // white flash.
    if (spec.dark) {
      GdkRGBA dark{0.063, 0.071, 0.090, 1.0};
      webkit_web_view_set_background_color(webview, &dark);
    }

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    view->window = window;
    gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(spec.width),
                                static_cast<int>(spec.height));
    GdkGeometry geometry{};
    int hints = 0;
    // GTK takes width and height together, so a missing one gets a value that limits nothing: a
    // minimum width of 800 alone gives 800 by 0, a maximum width of 800 alone gives 800 by 32,767.
    if (spec.min_width || spec.min_height) {
      geometry.min_width = static_cast<int>(spec.min_width.value_or(0));
      geometry.min_height = static_cast<int>(spec.min_height.value_or(0));
      hints |= GDK_HINT_MIN_SIZE;
    }
    if (spec.max_width || spec.max_height) {
      geometry.max_width = static_cast<int>(spec.max_width.value_or(G_MAXSHORT));
      geometry.max_height = static_cast<int>(spec.max_height.value_or(G_MAXSHORT));
      hints |= GDK_HINT_MAX_SIZE;
    }
    // With no limit given the call is left out and GTK's own sizing stays in force.
    if (hints) gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GdkWindowHints(hints));
    gtk_window_set_resizable(GTK_WINDOW(window), spec.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), spec.decorations);
    gtk_window_set_keep_above(GTK_WINDOW(window), spec.always_on_top);
    // GTK 3 has no getter for this state, so it is kept here for the `is_always_on_top` query.
    view->always_on_top = spec.always_on_top;
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), spec.skip_taskbar);
    gtk_window_set_accept_focus(GTK_WINDOW(window), TRUE);
    gtk_window_set_focus_on_map(GTK_WINDOW(window), spec.focus);
    if (spec.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    // Both coordinates are needed; with only one the window stays where the window manager or the
    // centring puts it.
    if (spec.x && spec.y) gtk_window_move(GTK_WINDOW(window), static_cast<int>(*spec.x), static_cast<int>(*spec.y));
    if (spec.maximized) gtk_window_maximize(GTK_WINDOW(window));
    if (spec.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(webview));

    g_signal_connect_data(window, "delete-event", G_CALLBACK(&GtkShell::on_delete_event),
                          new SignalData{this, spec.label}, free_signal_data, GConnectFlags(0));
    g_signal_connect_data(window, "destroy", G_CALLBACK(&GtkShell::on_destroy), new SignalData{this, spec.label},
                          free_signal_data, GConnectFlags(0));
    g_signal_connect_data(webview, "load-changed", G_CALLBACK(&GtkShell::on_load_changed),
                          new SignalData{this, spec.label}, free_signal_data, GConnectFlags(0));
    if (config_.automation) {
      // The driver's "delete session" closes the view: the window goes with it.
      g_signal_connect_data(webview, "close", G_CALLBACK(&GtkShell::on_view_close), new SignalData{this, spec.label},
                            free_signal_data, GConnectFlags(0));
    }
    g_signal_connect_data(webview, "web-process-terminated", G_CALLBACK(&GtkShell::on_web_process_terminated),
                          new SignalData{this, spec.label}, free_signal_data, GConnectFlags(0));
    g_signal_connect_data(webview, "notify::is-web-process-responsive",
                          G_CALLBACK(&GtkShell::on_responsive_changed), new SignalData{this, spec.label},
                          free_signal_data, GConnectFlags(0));

    // `view` is emptied by the move into the map, but the object keeps its address, so `ref` stays
    // good.
    View& ref = *view;
    // Recorded before the load begins: `on_load_changed` looks the view up by its label and would
    // otherwise miss the start of the first page.
    views_.emplace(spec.label, std::move(view));
    // A hidden window loads its page all the same. It may have no GdkWindow yet, which is why
    // `window_command` allows for a missing one.
    if (spec.visible) gtk_widget_show_all(window);
    webkit_web_view_load_uri(ref.webview, start_uri(spec.url).c_str());
    return {};
  }

  bool has_window(std::string_view label) const override { return views_.contains(std::string(label)); }

  std::vector<std::string> window_labels() const override {
    std::vector<std::string> out;
    for (auto& [label, v] : views_) out.push_back(label);
    return out;
  }

  // An unknown label is ignored. The iterator is dead after the destroy call, because `on_destroy`
  // erases the entry while that call is running.
  void destroy_window(std::string_view label) override {
    auto it = views_.find(std::string(label));
    if (it == views_.end()) return;
    gtk_widget_destroy(it->second->window);  // "destroy" removes the record
  }

  Result<void> reload(std::string_view label) override {
    auto it = views_.find(std::string(label));
    if (it == views_.end()) return errf("no window with the label `{}`", label);
    webkit_web_view_reload(it->second->webview);
    return {};
  }

  std::string origin() const override { return config_.scheme + "://localhost"; }

  // Runs the text as the body of an async function, so it needs a `return` to give a result.
  // `done` gets the result as JSON text, later and on the loop thread, or at once when the label
  // is unknown.
  void evaluate_script(std::string_view label, std::string function_body,
                       std::function<void(Result<std::string>)> done) override {
    auto it = views_.find(std::string(label));
    if (it == views_.end()) {
      done(errf("no window with the label `{}`", label));
      return;
    }
    // The C callback cannot capture anything, so `done` travels as a heap pointer. The unique_ptr
    // in the callback takes it over and frees it on every path.
    auto* cb = new std::function<void(Result<std::string>)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        it->second->webview, function_body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(Result<std::string>)>> fn(
              static_cast<std::function<void(Result<std::string>)>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                                  result, &error);
          if (!value) {
            std::string text = error ? error->message : "script failed";
            if (error) g_error_free(error);
            (*fn)(err(text));
            return;
          }
          // A body without a return gives undefined, which JSON cannot express. It is reported as
          // null, as is a value that cannot be turned into JSON.
          std::string out = "null";
          if (!jsc_value_is_undefined(value)) {
            char* j = jsc_value_to_json(value, 0);
            if (j) {
              out = j;
              g_free(j);
            }
          }
          g_object_unref(value);
          (*fn)(std::move(out));
        },
        cb);
  }

  // ---- GTK access for gtk::native_window / bridge_token.
  GtkWidget* window_widget(std::string_view label) const {
    auto it = views_.find(std::string(label));
    return it == views_.end() ? nullptr : it->second->window;
  }
  std::string_view token() const { return token_; }
  LoopHeartbeatReading read_heartbeat(bool reset) { return heartbeat_.read(reset); }

 private:
  // Two functions for one deletion, because GLib passes the closure as a second argument for
  // signals but the data alone for timers.
  static void free_signal_data(gpointer data, GClosure*) { delete static_cast<SignalData*>(data); }
  static void free_timer_data(gpointer data) { delete static_cast<SignalData*>(data); }

  // Prepares the web context that all views share. It must run before the first window is made,
  // since each view is built with this context.
  Result<void> init_context() {
    // An automated run, or one without a data directory, gets a context that keeps everything in
    // memory. It neither sees nor changes stored cookies and page data.
    if (config_.web_data_dir && !config_.automation) {
      std::string base = *config_.web_data_dir;
      WebKitWebsiteDataManager* dm = webkit_website_data_manager_new(
          "base-data-directory", (base + "/data").c_str(), "base-cache-directory", (base + "/cache").c_str(),
          nullptr);
      context_ = webkit_web_context_new_with_website_data_manager(dm);
      g_object_unref(dm);
    } else {
      context_ = webkit_web_context_new_ephemeral();
    }
    // Sends every request for the application's scheme to `on_scheme_request`, so its pages come
    // from the asset callback and not from a server.
    webkit_web_context_register_uri_scheme(context_, config_.scheme.c_str(), &GtkShell::on_scheme_request, this,
                                           nullptr);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context_);
    // Makes WebKit treat pages of this scheme like HTTPS ones: web features limited to secure
    // contexts work there, and an HTTPS page may load from them without a mixed content block.
    webkit_security_manager_register_uri_scheme_as_secure(sm, config_.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, config_.scheme.c_str());
    if (config_.automation) {
      VLOG_WARN(LOG_TARGET, "automation is allowed: a WebDriver may control the views of this run");
      webkit_web_context_set_automation_allowed(context_, TRUE);
      g_signal_connect(context_, "automation-started", G_CALLBACK(&GtkShell::on_automation_started), this);
    }
    for (const auto& spec : config_.windows)
      if (spec.dark) {
        // This setting holds for the whole application and not for one window, so a single dark
        // window is enough and the search stops there.
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
        break;
      }
    return {};
  }

  // A full URL is used as it is; anything else is a path on the application's own origin. "a.html"
  // and "/a.html" both give origin plus "/a.html", and an empty text gives the root.
  std::string start_uri(const std::string& url) const {
    if (url.find("://") != std::string::npos) return url;
    std::string path = url;
    if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
    return origin() + path;
  }

  void start() {
    if (auto r = start_shell(*this, config_); !r) fail_setup(r.error());
  }

  void fail_setup(std::string text) {
    stop_pacing();
    // Marks the run as exiting before the windows go. Otherwise `on_destroy` would see the last
    // one close and begin an ordinary exit, with its events, on top of the failed start. Each
    // destroyed window removes its own entry, so the loop takes the first one until none is left.
    end_.fail_setup(std::move(text));
    while (!views_.empty()) gtk_widget_destroy(views_.begin()->second->window);
    gtk_main_quit();
  }

  void begin_exit(std::optional<int> code) {
    // False means that an exit is already under way or that the run handler prevented this one;
    // the windows and the loop then stay as they are.
    if (!end_.begin(config_, code)) return;
    stop_pacing();
    while (!views_.empty()) gtk_widget_destroy(views_.begin()->second->window);
    // The exit event comes after every window has gone but before the loop is told to quit, so the
    // handler sees a shell without windows.
    end_.finish(config_);
    gtk_main_quit();
  }

  View* find_view(const std::string& label) {
    auto it = views_.find(label);
    return it == views_.end() ? nullptr : it->second.get();
  }

  // ---- events to the page

  struct Outgoing {
    std::optional<std::string> label;  // none: every view
    std::string event;
    std::string payload;
  };

  // A batch on its way into a page, and what it settles once taken in.
  struct Batch {
    // Shared with the shell, whose destructor sets it to false. `on_batch_taken` reads it before
    // it follows `shell`, which may point to freed memory by then.
    std::shared_ptr<bool> shell_alive;  // the answer may come after the shell is gone
    GtkShell* shell;
    std::string label;
    // The view's page number when the batch left; a different number at the answer means that the
    // page has changed since.
    std::uint64_t page;
    std::vector<std::pair<std::string, std::size_t>> events;  // name, payload bytes
  };

  // Any thread: queues the event and has the loop hand it over. A stream
  // that the page lags behind on waits here first (never on the loop).
  void queue_event(std::optional<std::string> label, std::string_view event, std::string payload) {
    std::string name(event);
    bool schedule = false;
    {
      std::unique_lock<std::mutex> lock(out_mutex_);
      if (std::this_thread::get_id() != loop_thread_.load()) {
        // Giving up after the time limit is not an error: the event is queued either way. On the
        // loop thread this wait would be pointless, since only the loop lowers the byte counts and
        // it would be the one standing still.
        out_cv_.wait_for(lock, PACE_WAIT_MAX, [&] {
          auto it = unsettled_.find(name);
          return stopping_ || it == unsettled_.end() || it->second < STREAM_HIGH_BYTES;
        });
      }
      // The size is added after the check, so one event may pass the mark: with 4,000,000 bytes
      // open, one of 1,000,000 still goes through and the next one waits. This line needs `name`
      // and the payload's size before the next moves both away.
      unsettled_[name] += payload.size();
      incoming_.push_back(Outgoing{std::move(label), std::move(name), std::move(payload)});
      // Only the first event after a flush queues a new one; later events join `incoming_` and are
      // picked up by it. Both flags change under the lock, so no event is left without a flush.
      schedule = !flush_scheduled_;
      flush_scheduled_ = true;
    }
    if (schedule) invoke_on_loop([this] { flush_incoming(); });
  }

  // Adds `delta` to the bytes of `event` not yet taken in by a page; wakes
  // the emitters waiting on a stream that went below the mark.
  void track(const std::string& event, std::int64_t delta) {
    std::lock_guard<std::mutex> lock(out_mutex_);
    track_locked(event, delta);
  }
  // The caller must hold `out_mutex_`. The mutex is not recursive, so calling `track` from such a
  // place would lock up.
  void track_locked(const std::string& event, std::int64_t delta) {
    auto it = unsettled_.find(event);
    if (it == unsettled_.end()) {
      if (delta > 0) unsettled_.emplace(event, static_cast<std::size_t>(delta));
      return;
    }
    bool was_high = it->second >= STREAM_HIGH_BYTES;
    if (delta >= 0) {
      it->second += static_cast<std::size_t>(delta);
    } else {
      auto down = static_cast<std::size_t>(-delta);
      // Stops at 0: the count is unsigned, and going below would wrap to a huge number that blocks
      // the stream.
      it->second = down >= it->second ? 0 : it->second - down;
    }
    bool high = it->second >= STREAM_HIGH_BYTES;
    if (it->second == 0) unsettled_.erase(it);
    // Wakes emitters only when the count crosses the mark downwards, for example from 5 MiB to 3
    // MiB. This runs after the entry may have been erased, so it uses the saved flags and not
    // `it`.
    if (was_high && !high) out_cv_.notify_all();
  }

  // Lets every waiting emitter go on and keeps later ones from waiting. Events are still accepted
  // after this.
  void stop_pacing() {
    std::lock_guard<std::mutex> lock(out_mutex_);
    stopping_ = true;
    out_cv_.notify_all();
  }

  // The loop: every event queued since the last run goes to its views.
  void flush_incoming() {
    std::vector<Outgoing> batch;
    {
      std::lock_guard<std::mutex> lock(out_mutex_);
      // Takes the whole queue in one step, so emitters are not held up while the events are handed
      // out. The flag falls under the same lock, so an event added right after this queues a flush
      // of its own.
      batch.swap(incoming_);
      flush_scheduled_ = false;
    }
    std::unordered_map<std::string, std::int64_t> adjust;
    std::set<View*> touched;
    for (auto& o : batch) {
      int sent = 0;
      auto offer = [&](View& view) {
        if (!deliver(view, o.event, o.payload)) return;
        ++sent;
        // Only views that got something are pumped, and only after all events are spread, so that
        // events of one flush can share a batch.
        touched.insert(&view);
      };
      if (o.label) {
        if (auto it = views_.find(*o.label); it != views_.end()) offer(*it->second);
      } else {
        for (auto& [label, view] : views_) offer(*view);
      }
      // Counted once when queued: now once for each view it went to.
      if (sent != 1) adjust[o.event] += (static_cast<std::int64_t>(sent) - 1) * static_cast<std::int64_t>(o.payload.size());
    }
    if (!adjust.empty()) {
      std::lock_guard<std::mutex> lock(out_mutex_);
      for (auto& [event, delta] : adjust) track_locked(event, delta);
    }
    for (View* view : touched) pump(*view);
  }

  // Puts the event in the view's outbox (true), holds it until the page is
  // ready, or drops it when the page does not listen to it.
  bool deliver(View& view, const std::string& event, const std::string& payload) {
    if (!view.ready) {
      // At the cap the oldest event makes room, so a page that becomes ready late gets the most
      // recent 10,000.
      if (view.pending.size() >= MAX_PENDING_EVENTS) {
        VLOG_WARN(LOG_TARGET, "view `{}` is not ready: dropped the oldest held event `{}`", view.label,
                  view.pending.front().first);
        view.pending.pop_front();
      }
      view.pending.emplace_back(event, payload);
      return false;
    }
    auto it = view.listeners.find(event);
    // Listeners are looked up when the event is handed out and not when it was emitted, so a
    // listener added in between still gets it.
    if (it == view.listeners.end() || it->second.empty()) return false;
    view.outbox.emplace_back(event, payload);
    return true;
  }

  // Hands the view's outbox to its page, a batch per script call. The
  // names and payloads travel as two strings of the call's arguments, each
  // joined by U+0001 (JSON text never holds it unescaped), and are split and
  // parsed by the page: no escaping into script text.
  void pump(View& view) {
    // Each pass sends one batch. It stops when two are under way, and `on_batch_taken` calls it
    // again once the page has taken one in. It must not be called with `out_mutex_` held, because
    // `settle` locks it.
    while (view.batches_in_flight < BATCHES_IN_FLIGHT && !view.outbox.empty()) {
      auto batch = std::make_unique<Batch>(Batch{alive_, this, view.label, view.page, {}});
      std::string events;
      std::string payloads;
      std::size_t bytes = 0;
      std::size_t sent = 0;
      while (!view.outbox.empty()) {
        auto& [event, payload] = view.outbox.front();
        // The first event is taken whatever its size, since one above the limit could otherwise
        // never leave. Payloads of 600 KiB and 500 KiB make 1,100 KiB, more than 1,024, so the
        // second waits for the next batch.
        if (!batch->events.empty() && bytes + payload.size() > BATCH_MAX_BYTES) break;
        bytes += payload.size();
        // Recorded even when the event is dropped just below, because its bytes were counted at
        // queueing and must be given back with the rest of the batch.
        batch->events.emplace_back(event, payload.size());
        if (event.find(BATCH_SEPARATOR) != std::string::npos || payload.find(BATCH_SEPARATOR) != std::string::npos) {
          // Not JSON text: the page could not have read it either.
          VLOG_WARN(LOG_TARGET, "dropped the event `{}`: its payload is not JSON text", event);
        } else {
          // A separator goes before every event but the first, in both strings alike, so the page
          // finds the name and payload of one event at the same index.
          if (sent++ > 0) {
            events.push_back(BATCH_SEPARATOR);
            payloads.push_back(BATCH_SEPARATOR);
          }
          events += event;
          payloads += payload;
        }
        // `event` and `payload` refer into the front entry, so it may go only after their last
        // use.
        view.outbox.pop_front();
      }
      // Everything in this batch was dropped. There is nothing for the page to answer, so the
      // bytes are given back here and the loop tries what remains.
      if (sent == 0) {
        settle(*batch);
        continue;
      }
      GVariantDict args;
      g_variant_dict_init(&args, nullptr);
      g_variant_dict_insert_value(&args, "events", utf8_variant(events));
      g_variant_dict_insert_value(&args, "payloads", utf8_variant(payloads));
      // Raised before the call so that the loop condition already counts this batch.
      // `on_batch_taken` takes ownership of the released batch and deletes it.
      ++view.batches_in_flight;
      webkit_web_view_call_async_javascript_function(view.webview, EMIT_BATCH_BODY, -1, g_variant_dict_end(&args),
                                                     nullptr, nullptr, nullptr, &GtkShell::on_batch_taken,
                                                     batch.release());
    }
  }

  // The page has taken the batch's payloads in (or will never): their bytes
  // no longer hold their streams back.
  void settle(const Batch& batch) {
    std::lock_guard<std::mutex> lock(out_mutex_);
    for (auto& [event, bytes] : batch.events) track_locked(event, -static_cast<std::int64_t>(bytes));
  }

  // GVariant strings must be UTF-8; payloads are JSON text we wrote, so
  // only what would otherwise be refused is copied.
  static GVariant* utf8_variant(const std::string& text) {
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
      return g_variant_new_string(text.c_str());
    return g_variant_new_string(utf8_lossy(text).c_str());
  }

  // WebKit calls this when the page's promise has settled or the script could not run. In both
  // cases the batch is settled, so a broken page does not hold its streams above the mark.
  static void on_batch_taken(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Batch> batch(static_cast<Batch*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value) g_object_unref(value);
    // Nothing of the shell may be touched past this point when it has gone; the batch and the
    // error are the only things still owned here.
    if (!*batch->shell_alive) {
      if (error) g_error_free(error);
      return;
    }
    if (error) {
      VLOG_DEBUG(LOG_TARGET, "view `{}`: a batch of {} event(s) failed: {}", batch->label, batch->events.size(),
                 error->message);
      g_error_free(error);
    }
    GtkShell* self = batch->shell;
    // Comes before the page check, because `drop_outbox` gives back only what had not left yet.
    // Bytes of batches under way are given back here, even when their page has gone.
    self->settle(*batch);
    View* view = self->find_view(batch->label);
    // An answer for an earlier page must not lower the counter, which was set to 0 for the new
    // page and would fall below it.
    if (!view || view->page != batch->page) return;
    --view->batches_in_flight;
    self->pump(*view);
  }

  // A new page (or none): what was on its way to the old one is dropped.
  void drop_outbox(View& view) {
    // The new number makes answers still on their way to the old page recognisable, so the counter
    // can start from 0 for the next one.
    ++view.page;
    view.batches_in_flight = 0;
    std::lock_guard<std::mutex> lock(out_mutex_);
    // Gives the bytes of unsent events back; otherwise they would stay in `unsettled_` for good
    // and slow their emitters without end.
    for (auto& [event, payload] : view.outbox) track_locked(event, -static_cast<std::int64_t>(payload.size()));
    view.outbox.clear();
  }

  void mark_ready(View& view) {
    if (view.ready) return;
    // Must be set before the held events are offered again, because `deliver` would put them
    // straight back into `pending`.
    view.ready = true;
    // Held events go first and in their order. Newer ones cannot slip in between, since
    // `flush_incoming` runs on this same thread.
    auto pending = std::move(view.pending);
    view.pending.clear();
    for (auto& [event, payload] : pending)
      if (deliver(view, event, payload)) track(event, static_cast<std::int64_t>(payload.size()));
    pump(view);
  }

  // ---- the asset protocol

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    // Only the host that `origin` names is served; the same scheme with another host gets a
    // not-found error, as does every request when no asset callback is set.
    if (origin_of(uri) != self->origin() || !self->config_.assets) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    AssetResponse response;
    try {
      // An exception must not pass through WebKit's C code, so it becomes a 500 page with the
      // exception's text as its body.
      response = self->config_.assets(path_of(uri));
    } catch (const std::exception& e) {
      response = AssetResponse{500, "text/plain", {}, e.what()};
    }
    gsize size = response.body.size();
    // WebKit reads the stream after this function has returned and `response` has gone, so the
    // stream gets its own copy and frees it with g_free.
    gpointer bytes = g_memdup2(response.body.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(size), g_free);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(resp, static_cast<guint>(response.status), nullptr);
    if (!response.content_type.empty())
      webkit_uri_scheme_response_set_content_type(resp, response.content_type.c_str());
    // Headers set here are what the page sees. The content type replaces one the callback may have
    // put in its own headers, so it appears once.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (auto& [name, value] : response.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    if (!response.content_type.empty())
      soup_message_headers_replace(headers, "Content-Type", response.content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
    g_object_unref(stream);
  }

  // ---- automation (WebDriver)

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    VLOG_INFO(LOG_TARGET, "a WebDriver session started");
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "vorn-studio");
    unsigned major = 0, minor = 0, micro = 0;
    // Parts that are missing stay 0 and text after the third number is ignored: "2.1" gives 2, 1,
    // 0 and "1.4.2-x" gives 1, 4, 2.
    std::sscanf(self->config_.app.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                        static_cast<guint64>(micro));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // A new session may get the main view again, even when an earlier one already had it.
    self->automation_handed_out_ = false;
    g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkShell::on_automation_create_web_view), self);
    g_signal_connect(session, "will-close", G_CALLBACK(&GtkShell::on_automation_will_close), self);
  }

  // The session drives the window "main"; it gets no other view.
  static WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    View* main = self->find_view("main");
    // A second request in the same session, or one after the main window has closed, gets no view,
    // and null tells WebKit so.
    if (!main || self->automation_handed_out_) return nullptr;
    self->automation_handed_out_ = true;
    return main->webview;
  }

  // The driver went away: the application ends in order.
  static void on_automation_will_close(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    VLOG_INFO(LOG_TARGET, "the WebDriver session ended: the application exits");
    self->begin_exit(0);
  }

  static void on_view_close(WebKitWebView*, gpointer data) {
    auto* sd = static_cast<SignalData*>(data);
    // Takes the same way as any other closing: `on_destroy` removes the record and, after the last
    // window, begins the exit.
    if (View* view = sd->shell->find_view(sd->label)) gtk_widget_destroy(view->window);
  }

  // ---- window and view signals

  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* sd = static_cast<SignalData*>(data);
    if (sd->shell->config_.on_window_event)
      sd->shell->config_.on_window_event(WindowEvent{sd->label, WindowEventKind::CloseRequested});
    // FALSE lets GTK go on to destroy the window, so the close request is a notice here and cannot
    // be refused by the handler.
    return FALSE;
  }

  static void on_destroy(GtkWidget* widget, gpointer data) {
    auto* sd = static_cast<SignalData*>(data);
    GtkShell* self = sd->shell;
    std::string label = sd->label;
    auto it = self->views_.find(label);
    // Compares the widget as well as the label, so a record that belongs to another window is
    // never removed by this signal.
    if (it == self->views_.end() || it->second->window != widget) return;
    // The grace timer finds its view by label. Left running, it could report a hung page for a
    // later window that was given the same label.
    if (it->second->unresponsive_timer) g_source_remove(it->second->unresponsive_timer);
    // Gives the bytes of the unsent events back before the record that holds them is erased.
    self->drop_outbox(*it->second);
    // Erased before the handler is told, so `window_labels` no longer lists the window during the
    // Destroyed event and its label is free again.
    self->views_.erase(it);
    if (self->config_.on_window_event) self->config_.on_window_event(WindowEvent{label, WindowEventKind::Destroyed});
    // Checked after the handler, so a window it has just opened keeps the application running.
    // During an exit the flag is already set and this does nothing. No code is passed, so the exit
    // code becomes 0 unless the handler prevents the exit.
    if (self->views_.empty() && !self->end_.exiting()) self->begin_exit(std::nullopt);
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* sd = static_cast<SignalData*>(data);
    GtkShell* self = sd->shell;
    View* view = self->find_view(sd->label);
    if (!view) return;
    if (event == WEBKIT_LOAD_STARTED) {
      // A new page: it registers its listeners and says it is ready anew.
      view->ready = false;
      view->listeners.clear();
      self->drop_outbox(*view);
      if (self->config_.on_page_load) self->config_.on_page_load(sd->label, PageLoadEvent::Started);
    } else if (event == WEBKIT_LOAD_FINISHED) {
      VLOG_INFO(LOG_TARGET, "view `{}` finished loading its page", sd->label);
      if (self->config_.on_page_load) self->config_.on_page_load(sd->label, PageLoadEvent::Finished);
    }
  }

  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* sd = static_cast<SignalData*>(data);
    VLOG_WARN(LOG_TARGET, "web process of `{}` ended ({})", sd->label,
              reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit" : "crashed or killed");
    if (View* view = sd->shell->find_view(sd->label)) {
      // From now on events are held instead of being sent to a process that has gone; they go out
      // when a reloaded page says it is ready.
      view->ready = false;
      // Nobody will take the unsent events in any more, so their bytes are given back and the
      // producers can go on.
      sd->shell->drop_outbox(*view);
    }
    if (sd->shell->config_.on_web_process_failed)
      sd->shell->config_.on_web_process_failed(sd->label, WEB_PROCESS_EXITED);
  }

  // WebKit flags its web process as not answering after a few seconds
  // without a reply, which a busy machine reaches while the page is
  // merely slow. The view counts as hung only when it stays that way for
  // UNRESPONSIVE_GRACE_S; answering again in between cancels the report.
  static constexpr guint UNRESPONSIVE_GRACE_S = 15;

  // Starts the grace timer when the process stops answering and cancels it when it answers again.
  // The timer's id in the view is the only state: 0 means that no report is pending.
  static void on_responsive_changed(WebKitWebView* webview, GParamSpec*, gpointer data) {
    auto* sd = static_cast<SignalData*>(data);
    View* view = sd->shell->find_view(sd->label);
    if (!view || view->webview != webview) return;
    if (webkit_web_view_get_is_web_process_responsive(webview)) {
      if (view->unresponsive_timer) {
        // Removing the source also deletes its `SignalData`. The id must be set to 0 with it, or
        // `on_destroy` would try to remove the source a second time.
        g_source_remove(view->unresponsive_timer);
        view->unresponsive_timer = 0;
        VLOG_INFO(LOG_TARGET, "web process of `{}` answers again", sd->label);
      }
      return;
    }
    // One pending report is enough; a second timer would overwrite the id of the first, which
    // could then no longer be cancelled.
    if (view->unresponsive_timer) return;
    VLOG_INFO(LOG_TARGET, "web process of `{}` is not answering; waiting {} s before treating it as hung",
              sd->label, UNRESPONSIVE_GRACE_S);
    view->unresponsive_timer = g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, UNRESPONSIVE_GRACE_S,
                                                          &GtkShell::on_unresponsive_grace_over,
                                                          new SignalData{sd->shell, sd->label}, free_timer_data);
  }

  static gboolean on_unresponsive_grace_over(gpointer data) {
    auto* sd = static_cast<SignalData*>(data);
    View* view = sd->shell->find_view(sd->label);
    if (!view) return G_SOURCE_REMOVE;
    // Set to 0 before the handler runs. If the handler closes the window, `on_destroy` would
    // otherwise remove this very source and delete `sd` while it is in use here.
    view->unresponsive_timer = 0;
    // Asks once more at the end of the wait, so a process that has just recovered is not reported
    // as hung.
    if (webkit_web_view_get_is_web_process_responsive(view->webview)) return G_SOURCE_REMOVE;
    if (sd->shell->config_.on_web_process_failed)
      sd->shell->config_.on_web_process_failed(sd->label, WEB_PROCESS_UNRESPONSIVE);
    return G_SOURCE_REMOVE;
  }

  // ---- the IPC bridge

  bool trusted_page(View& view) const {
    const char* uri = webkit_web_view_get_uri(view.webview);
    if (!uri) return false;
    std::string o = origin_of(uri);
    if (o == origin()) return true;
#ifdef VORN_DEV_SERVER_URL
    // `origin_of` leaves out the trailing slash, so this matches only when the configured address
    // is an origin followed by a single slash and no path.
    if (o + "/" == std::string(VORN_DEV_SERVER_URL)) return true;
#endif
    return false;
  }

  // Takes one message from a page: read it, check token and page, then answer it here or hand it
  // to a worker. Returning TRUE tells WebKit that the reply is being dealt with, now or later.
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto* sd = static_cast<SignalData*>(data);
    GtkShell* self = sd->shell;
    // Made before any check, so each early return below can answer, and a path that forgets to
    // would still reject the call through the slot's destructor.
    auto slot = std::make_shared<ReplySlot>(reply, jsc_value_get_context(value));

    // The message is read as the harness reads its requests, so the
    // arguments keep the keys an object repeats for the record readers.
    JsonDocument document;
    bool too_deep = false;
    if (char* text = jsc_value_to_json(value, 0)) {
      // Refused before parsing: code that copies or writes a value nested
      // that deep would run out of stack.
      too_deep = json_nests_deeper_than(text);
      if (!too_deep) {
        // Text that cannot be parsed leaves the document as it was made. The token check below
        // then refuses the message, because it demands an object with a token.
        if (auto read = parse_json_document(text)) document = std::move(*read);
      }
      g_free(text);
    }
    json& message = document.value;
    if (too_deep) {
      slot->error_text(fmt::format("malformed IPC message: {}", TOO_DEEP_TEXT));
      return TRUE;
    }
    // Set before the first ordinary refusal, so errors also come back in the form that the page
    // asked for.
    if (message.is_object() && message.contains("answer") && message["answer"] == "text") slot->answer_as_text(true);
    std::string cmd;
    if (message.is_object() && message.contains("cmd") && message["cmd"].is_string())
      cmd = message["cmd"].get<std::string>();

    View* view = self->find_view(sd->label);
    bool token_ok = message.is_object() && message.contains("token") && message["token"].is_string() &&
                    message["token"].get<std::string>() == self->token_;
    // Nothing the message asks for is done before this point; only the answer form and the command
    // name are read, the latter for the error text. Past it the message is known to be an object,
    // which `message.value` below needs.
    if (!view || !token_ok || !self->trusted_page(*view)) {
      // A frame or page that is not the application's own content.
      slot->error_text(plugins::not_allowed_text(cmd));
      return TRUE;
    }
    std::string kind = message.value("kind", "");
    if (kind == "ready") {
      // Sends the held events on their way first and then answers; the bridge sends this once per
      // page.
      self->mark_ready(*view);
      slot->ok("null");
      return TRUE;
    }
    if (kind == "heartbeat" && self->config_.automation) {
      // Answered here, on the loop thread: a loop that is held answers late.
      bool reset = message.contains("reset") && message["reset"].is_boolean() && message["reset"].get<bool>();
      auto r = self->heartbeat_.read(reset);
      slot->ok(json{{"beats", r.beats},
                    {"longestGapMs", r.longest_gap_ms},
                    {"longestGapOnCpuMs", r.longest_gap_on_cpu_ms},
                    {"longestGapRunnableMs", r.longest_gap_runnable_ms}}
                   .dump());
      return TRUE;
    }
    // Any other kind ends here, including a heartbeat request in a run without automation.
    if (kind != "invoke" || cmd.empty()) {
      slot->error_text("malformed IPC message");
      return TRUE;
    }
    if (cmd.starts_with("plugin:")) {
      // Missing arguments become an empty object, so the plugin commands can look for their fields
      // in the usual way.
      self->handle_plugin(*view, cmd, message.contains("args") ? message["args"] : json::object(), slot);
      return TRUE;
    }
    platform::InvokeMessage call;
    call.command = cmd;
    call.window_label = sd->label;
    if (message.contains("bytes")) {
      // Bytes win over named arguments when a message has both. They travel as Base64 text, so
      // "AQI=" becomes the two bytes 1 and 2; any other type or broken text is refused.
      auto bytes = message["bytes"].is_string() ? decode_base64(message["bytes"].get<std::string>()) : std::nullopt;
      if (!bytes) {
        slot->error_text("malformed IPC message: the bytes payload is not Base64");
        return TRUE;
      }
      call.payload_bytes = std::move(*bytes);
    } else if (message.contains("args")) {
      // Nothing below reads the arguments from `message` again, so they can be taken out of the
      // document and handed to the command.
      call.payload_args = std::make_shared<JsonDocument>(document.take_member("args"));
    }
    // Both callbacks share the slot and keep it alive as long as the command holds either. They
    // may be called from any thread, since the slot brings the answer back to the loop.
    call.reply.resolve = [slot](std::string text) { slot->ok(text); };
    call.reply.reject = [slot](std::string text) { slot->error(text); };
    if (!self->config_.invoke) {
      slot->error_text(fmt::format("Command {} not found", cmd));
      return TRUE;
    }
    // Commands run on a worker so that a slow one does not freeze the windows. The bare `self`
    // stays good because the destructor joins the workers before the shell's members go.
    self->pool_->post([self, call = std::move(call)]() mutable { self->config_.invoke(std::move(call)); });
    return TRUE;
  }

  // The shell's own commands. Answered here, on the loop thread: they are
  // short and most of them touch GTK.
  void handle_plugin(View& view, const std::string& full, const json& args, std::shared_ptr<ReplySlot> slot) {
    auto routed = plugins::route_common(full, view.label, args, config_);
    // The routing step yields either a finished answer, good or bad, or the split command name
    // when the command needs this shell's windows.
    if (auto* answer = std::get_if<Result<std::string>>(&routed)) {
      if (*answer) slot->ok(**answer);
      else slot->error_text(answer->error());
      return;
    }
    const auto& name = std::get<plugins::CommandName>(routed);
    const std::string& m = name.module;
    const std::string& c = name.command;
    if (m == "event") return event_command(view, name, args, slot);
    if (m == "window") return window_command(view, name, full, args, slot);
    if (m == "webview") return webview_command(view, name, full, slot);
    if (m == "dialog") return dialog_command(view, name, full, args, slot);
    if (m == "shell" && c == "open") return open_url(view, args, slot);
    if (m == "process" && c == "restart") {
      // Answered before the restart is asked for. Both are queued on the loop at the same
      // priority, so the page's answer is handed over before the exit closes its window.
      slot->ok("null");
      request_restart();
      return;
    }
    static const std::set<std::string> known_modules{"app",  "deep-link", "dialog", "event",     "image",
                                                     "menu", "os",        "path",   "process",   "resources",
                                                     "shell", "tray",     "updater", "webview",  "window"};
    // Tells two failures apart for the page: a module on this list exists but not this command of
    // it here, while any other name is reported as not found.
    if (known_modules.contains(m)) return slot->error_text(plugins::unavailable_text(full));
    slot->error_text(plugins::not_found_text(name));
  }

  void event_command(View& view, const plugins::CommandName& name, const json& args,
                     const std::shared_ptr<ReplySlot>& slot) {
    auto event = args.is_object() && args.contains("event") && args["event"].is_string()
                     ? args["event"].get<std::string>()
                     : std::string();
    // An empty name counts as missing. Since a name can only come from an object, the code below
    // may use `args` as one without asking again.
    if (event.empty()) return slot->error_text("missing field `event`");
    if (name.command == "listen") {
      if (!args.contains("handler") || !args["handler"].is_number_integer())
        return slot->error_text("missing field `handler`");
      auto id = args["handler"].get<std::int64_t>();
      // The ids are kept in a set, so registering one twice has no further effect. The page chose
      // the id and gets the same one back.
      view.listeners[event].insert(id);
      return slot->ok(json(id).dump());
    }
    if (name.command == "unlisten") {
      if (!args.contains("eventId") || !args["eventId"].is_number_integer())
        return slot->error_text("missing field `eventId`");
      auto id = args["eventId"].get<std::int64_t>();
      if (auto it = view.listeners.find(event); it != view.listeners.end()) {
        it->second.erase(id);
        // Removing the empty entry keeps the map from growing with names nobody listens to. An
        // unknown id or event is no error and is answered with null as well.
        if (it->second.empty()) view.listeners.erase(it);
      }
      return slot->ok("null");
    }
    std::string payload = args.contains("payload") ? args["payload"].dump() : "null";
    if (name.command == "emit") {
      // Goes through the same queue as events from the application, and to the sending view too
      // when it listens. It runs on the loop thread, so it never waits for a slow page.
      emit(event, payload);
      return slot->ok("null");
    }
    if (name.command == "emit_to") {
      std::string target;
      if (args.contains("target")) {
        const json& t = args["target"];
        // The target may be a plain label or an object with a `label` field. A label that no
        // window has passes here and its event is dropped in `flush_incoming`.
        if (t.is_string()) target = t.get<std::string>();
        else if (t.is_object() && t.contains("label") && t["label"].is_string()) target = t["label"].get<std::string>();
      }
      if (target.empty()) return slot->error_text("missing field `target`");
      emit_to(target, event, payload);
      return slot->ok("null");
    }
    slot->error_text(plugins::not_found_text(name));
  }

  // Without a label the command means the calling window. A label that is given but unknown yields
  // null and not the caller, so a command never acts on the wrong window.
  View* target_view(View& caller, const json& args) {
    if (args.is_object() && args.contains("label") && args["label"].is_string())
      return find_view(args["label"].get<std::string>());
    return &caller;
  }

  void window_command(View& caller, const plugins::CommandName& name, const std::string& full, const json& args,
                      const std::shared_ptr<ReplySlot>& slot) {
    const std::string& c = name.command;
    if (c == "get_all_windows") return slot->ok(json(window_labels()).dump());
    // Neither exists on this platform (as on Windows).
    if (c == "activity_name" || c == "scene_identifier") return slot->error_text(plugins::not_found_text(name));
    View* view = target_view(caller, args);
    if (!view) return slot->error_text("window not found");
    GtkWindow* w = GTK_WINDOW(view->window);
    GdkWindow* gw = gtk_widget_get_window(view->window);
    // A window that has not been realised has no GdkWindow; its state then reads as neither
    // minimised nor fullscreen, and its frame and position below as 0.
    GdkWindowState state = gw ? gdk_window_get_state(gw) : GdkWindowState(0);
    // GTK measures in logical pixels and the answers below are in physical ones: a width of 800 at
    // scale 2 is reported as 1600.
    int scale = gtk_widget_get_scale_factor(view->window);
    auto boolean = [&](bool b) { slot->ok(b ? "true" : "false"); };
    if (c == "title") return slot->ok(json(std::string(gtk_window_get_title(w) ? gtk_window_get_title(w) : "")).dump());
    if (c == "inner_size") {
      GtkAllocation a;
      // Measures the web view and not the window, so decorations around the page are not included.
      gtk_widget_get_allocation(GTK_WIDGET(view->webview), &a);
      return slot->ok(json{{"width", a.width * scale}, {"height", a.height * scale}}.dump());
    }
    if (c == "outer_size") {
      GdkRectangle r{0, 0, 0, 0};
      if (gw) gdk_window_get_frame_extents(gw, &r);
      return slot->ok(json{{"width", r.width * scale}, {"height", r.height * scale}}.dump());
    }
    if (c == "inner_position") {
      int x = 0, y = 0;
      if (gw) gdk_window_get_origin(gw, &x, &y);
      return slot->ok(json{{"x", x * scale}, {"y", y * scale}}.dump());
    }
    if (c == "outer_position") {
      GdkRectangle r{0, 0, 0, 0};
      if (gw) gdk_window_get_frame_extents(gw, &r);
      return slot->ok(json{{"x", r.x * scale}, {"y", r.y * scale}}.dump());
    }
    if (c == "scale_factor") return slot->ok(json(static_cast<double>(scale)).dump());
    if (c == "is_maximized") return boolean(gtk_window_is_maximized(w));
    if (c == "is_minimized") return boolean(state & GDK_WINDOW_STATE_ICONIFIED);
    if (c == "is_fullscreen") return boolean(state & GDK_WINDOW_STATE_FULLSCREEN);
    if (c == "is_focused") return boolean(gtk_window_is_active(w));
    if (c == "is_decorated") return boolean(gtk_window_get_decorated(w));
    // GTK 3 has no separate state for maximising, so both questions get the resizable flag, which
    // also decides in `internal_toggle_maximize` below.
    if (c == "is_resizable" || c == "is_maximizable") return boolean(gtk_window_get_resizable(w));
    if (c == "is_minimizable") return boolean(true);
    if (c == "is_closable") return boolean(gtk_window_get_deletable(w));
    if (c == "is_visible") return boolean(gtk_widget_is_visible(view->window));
    if (c == "is_enabled") return boolean(gtk_widget_is_sensitive(view->window));
    if (c == "is_always_on_top") return boolean(view->always_on_top);
    if (c == "theme") return slot->ok(json(view->spec.dark ? "dark" : "light").dump());
    if (c == "internal_toggle_maximize") {
      // A window that cannot be resized is left alone, and the page still gets null as for a
      // change that was made.
      if (gtk_window_get_resizable(w)) {
        if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
        else gtk_window_maximize(w);
      }
      return slot->ok("null");
    }
    slot->error_text(plugins::unavailable_text(full));
  }

  void webview_command(View& view, const plugins::CommandName& name, const std::string& full,
                       const std::shared_ptr<ReplySlot>& slot) {
    const std::string& c = name.command;
    int scale = gtk_widget_get_scale_factor(view.window);
    if (c == "get_all_webviews") {
      json all = json::array();
      // Each window holds exactly one web view, so both share the label.
      for (auto& [label, v] : views_) all.push_back({{"label", label}, {"windowLabel", label}});
      return slot->ok(all.dump());
    }
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(view.webview), &a);
    if (c == "webview_size") return slot->ok(json{{"width", a.width * scale}, {"height", a.height * scale}}.dump());
    if (c == "webview_position") return slot->ok(json{{"x", a.x * scale}, {"y", a.y * scale}}.dump());
    if (c == "internal_toggle_devtools") {
      // Opens the inspector only where the window's spec enabled developer tools; elsewhere the
      // command is answered but nothing happens.
      if (view.spec.devtools.value_or(false)) webkit_web_inspector_show(webkit_web_view_get_inspector(view.webview));
      return slot->ok("null");
    }
    slot->error_text(plugins::unavailable_text(full));
  }

  // What a dialog needs to answer later. Its signal connection owns it, so a dialog that goes away
  // without a response drops the slot, which rejects the call.
  struct DialogData {
    std::shared_ptr<ReplySlot> slot;
    bool file = false;
    bool multiple = false;
  };

  // Shows the dialog and returns at once. The answer comes from the "response" handler, so the
  // loop and the other windows go on while the dialog is open.
  void dialog_command(View& view, const plugins::CommandName& name, const std::string& full, const json& args,
                      const std::shared_ptr<ReplySlot>& slot) {
    // Gives the empty string when `obj` is no object or the key is missing or not a string, so
    // callers treat all these cases as not given.
    auto text = [&](const json& obj, const char* key) -> std::string {
      return obj.is_object() && obj.contains(key) && obj[key].is_string() ? obj[key].get<std::string>() : "";
    };
    if (name.command == "message") {
      std::string kind = text(args, "kind");
      GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                            : kind == "error" ? GTK_MESSAGE_ERROR
                                              : GTK_MESSAGE_INFO;
      std::string message = text(args, "message");
      // The message goes in as an argument of "%s" and not as the format, so a percent sign in it
      // is shown as it is.
      GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(view.window), GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE,
                                                 "%s", message.c_str());
      std::string title = text(args, "title");
      if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
      std::string ok_label = text(args, "okButtonLabel");
      std::string cancel_label = text(args, "cancelButtonLabel");
      if (!cancel_label.empty()) gtk_dialog_add_button(GTK_DIALOG(dialog), cancel_label.c_str(), GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(GTK_DIALOG(dialog), ok_label.empty() ? "OK" : ok_label.c_str(), GTK_RESPONSE_OK);
      auto* data = new DialogData{slot};
      g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
                              auto* dd = static_cast<DialogData*>(p);
                              // Only the OK button gives true; Cancel, Escape and closing the
                              // dialog all give false. The answer goes first, because destroying
                              // the dialog releases the data that `dd` points to.
                              dd->slot->ok(response == GTK_RESPONSE_OK ? "true" : "false");
                              gtk_widget_destroy(GTK_WIDGET(d));
                            }),
                            data, +[](gpointer p, GClosure*) { delete static_cast<DialogData*>(p); },
                            GConnectFlags(0));
      gtk_widget_show_all(dialog);
      return;
    }
    if (name.command == "open") {
      // The options may sit in an `options` field or be the arguments themselves; both forms are
      // read the same way from here on.
      const json& options = args.is_object() && args.contains("options") ? args["options"] : args;
      bool directory = options.is_object() && options.value("directory", false);
      bool multiple = options.is_object() && options.value("multiple", false);
      std::string title = text(options, "title");
      GtkWidget* dialog = gtk_file_chooser_dialog_new(
          title.empty() ? (directory ? "Open Folder" : "Open File") : title.c_str(), GTK_WINDOW(view.window),
          directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
          GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
      gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
      std::string default_path = text(options, "defaultPath");
      if (!default_path.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), default_path.c_str());
      if (options.is_object() && options.contains("filters") && options["filters"].is_array()) {
        for (const auto& f : options["filters"]) {
          GtkFileFilter* filter = gtk_file_filter_new();
          gtk_file_filter_set_name(filter, text(f, "name").c_str());
          if (f.contains("extensions") && f["extensions"].is_array())
            for (const auto& ext : f["extensions"])
              if (ext.is_string()) gtk_file_filter_add_pattern(filter, ("*." + ext.get<std::string>()).c_str());
          gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
        }
      }
      auto* data = new DialogData{slot, true, multiple};
      g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
                              auto* dd = static_cast<DialogData*>(p);
                              if (response != GTK_RESPONSE_ACCEPT) {
                                // Cancelling is an ordinary outcome and no error, so the page gets
                                // null.
                                dd->slot->ok("null");
                              } else {
                                json paths = json::array();
                                // The list and each path in it belong to the caller: every path is
                                // copied into the JSON array and freed, and then the list itself.
                                GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                                for (GSList* it = files; it; it = it->next) {
                                  paths.push_back(static_cast<char*>(it->data));
                                  g_free(it->data);
                                }
                                g_slist_free(files);
                                // The request decides the form of the answer, not the number of
                                // files: with `multiple` one chosen file still comes as an array,
                                // without it as a bare string.
                                if (dd->multiple) dd->slot->ok(paths.dump());
                                else dd->slot->ok(paths.empty() ? "null" : paths[0].dump());
                              }
                              gtk_widget_destroy(GTK_WIDGET(d));
                            }),
                            data, +[](gpointer p, GClosure*) { delete static_cast<DialogData*>(p); },
                            GConnectFlags(0));
      gtk_widget_show_all(dialog);
      return;
    }
    slot->error_text(plugins::unavailable_text(full));
  }

  // The link has passed plugins::url_may_be_opened in plugins::route_common.
  void open_url(View& view, const json& args, const std::shared_ptr<ReplySlot>& slot) {
    std::string path = args.at("path").get<std::string>();
    GError* error = nullptr;
    // Success means that the desktop accepted the link for opening, not that the target could be
    // shown.
    if (!gtk_show_uri_on_window(GTK_WINDOW(view.window), path.c_str(), GDK_CURRENT_TIME, &error)) {
      std::string text = fmt::format("plugin:shell|open: {}", error ? error->message : "failed");
      if (error) g_error_free(error);
      return slot->error_text(text);
    }
    slot->ok("null");
  }

  // Set at construction and not replaced later; its callbacks are used from the loop and, for
  // `invoke`, from the workers.
  ShellConfig config_;
  std::string token_;
  // Reset by hand in the destructor, because tasks on it use the other members of this shell.
  std::unique_ptr<IpcWorkerPool> pool_;
  LoopHeartbeat heartbeat_;
  WebKitWebContext* context_ = nullptr;
  // Loop thread only. The records are held by pointer, so a `View` keeps its address while other
  // windows come and go.
  std::map<std::string, std::unique_ptr<View>> views_;
  // Atomic because `queue_event` reads it from any thread while `run` sets and clears it. Outside
  // a run it equals no thread, so every emitter may be made to wait.
  std::atomic<std::thread::id> loop_thread_;
  // Events on their way to the loop, and the bytes of each event name that
  // no page has taken in yet.
  std::mutex out_mutex_;
  std::condition_variable out_cv_;
  // This and the next three fields are read and written only with `out_mutex_` held.
  std::vector<Outgoing> incoming_;
  bool flush_scheduled_ = false;
  bool stopping_ = false;
  // An event that goes to several views counts once for each. Entries that fall to 0 in
  // `track_locked` are erased, so names no longer in use do not pile up.
  std::unordered_map<std::string, std::size_t> unsettled_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  RunEnd end_;
  bool automation_handed_out_ = false;
};

}  // namespace

std::unique_ptr<Shell> make_gtk_shell(ShellConfig config) { return std::make_unique<GtkShell>(std::move(config)); }

namespace gtk {

// Gives null both for an unknown label and for a shell of another backend, which the cast detects.
// The pointer is the GtkWidget of the window and is good only until that window is destroyed.
void* native_window(Shell& shell, std::string_view label) {
  auto* g = dynamic_cast<GtkShell*>(&shell);
  return g ? static_cast<void*>(g->window_widget(label)) : nullptr;
}

// The view points into the shell's own string, so it must not be used after the shell has gone.
// Another backend gives an empty view.
std::string_view bridge_token(Shell& shell) {
  auto* g = dynamic_cast<GtkShell*>(&shell);
  return g ? g->token() : std::string_view();
}

LoopHeartbeatReading loop_heartbeat(Shell& shell, bool reset) {
  auto* g = dynamic_cast<GtkShell*>(&shell);
  // A shell of another backend has no such heartbeat and gives a default reading in its place.
  return g ? g->read_heartbeat(reset) : LoopHeartbeatReading{};
}

}  // namespace gtk

}  // namespace vorn::platform
