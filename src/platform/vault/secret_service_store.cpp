#include "platform/vault/secret_service_store.hpp"

#include <libsecret/secret.h>
#include <pthread.h>
#include <gio/gio.h>
#include <sodium.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <fmt/core.h>

#include "base/log.hpp"

namespace vorn::platform::vault {
namespace {

constexpr const char* SECRETS_BUS_NAME = "org.freedesktop.secrets";

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema out;
    std::memset(&out, 0, sizeof out);
    out.name = "com.vorn.app.Credential";
    // Entries are found by their two attributes alone, whatever schema name
    // the tool that stored them recorded.
    out.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    out.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    out.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    out.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return out;
  }();
  return &s;
}

std::string seconds_text(std::chrono::milliseconds d) {
  return fmt::format("{:g} s", static_cast<double>(d.count()) / 1000.0);
}

// One thread running a private GLib main context for all Secret Service
// traffic of the process. It is created on first use and lives until the
// process ends, so that no GTK or caller loop is ever needed.
class Worker {
 public:
  Worker() : ctx_(g_main_context_new()), loop_(g_main_loop_new(ctx_, FALSE)) {
    std::promise<void> running;
    auto started = running.get_future();
    thread_ = std::thread([this, &running] {
      g_main_context_push_thread_default(ctx_);
      GSource* go = g_idle_source_new();
      g_source_set_callback(
          go, [](gpointer p) -> gboolean {
            static_cast<std::promise<void>*>(p)->set_value();
            return G_SOURCE_REMOVE;
          },
          &running, nullptr);
      g_source_attach(go, ctx_);
      g_source_unref(go);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
    ::pthread_setname_np(thread_.native_handle(), "secret-service");  // not its creator's name
    // Stays detached: it serves the keyring until the process ends, and a bus call may still be pending then.
    thread_.detach();
    started.wait();
  }

  GMainContext* context() const { return ctx_; }

  // Runs `fn` on the worker thread.
  void post(std::function<void()> fn) {
    auto* boxed = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        ctx_, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }

 private:
  GMainContext* ctx_;
  GMainLoop* loop_;
  std::thread thread_;
};

Worker& worker() {
  static Worker* w = new Worker();  // lives as long as the process
  return *w;
}

enum class Kind { Probe, Read, Write, Erase };

using OpResult = Result<std::optional<std::string>>;

// One call to the bus, from the first step to its answer. Only the worker
// thread touches it after it is posted; the caller waits on the future.
struct Op {
  Kind kind;
  std::string account;
  std::string label;
  std::string value;
  std::chrono::milliseconds timeout;
  std::string timeout_text;
  GCancellable* cancellable = g_cancellable_new();
  GSource* deadline = nullptr;
  GDBusConnection* bus = nullptr;
  SecretService* service = nullptr;
  bool finished = false;
  std::promise<OpResult> promise;

  ~Op() {
    if (!value.empty()) sodium_memzero(value.data(), value.size());
    if (deadline) {
      g_source_destroy(deadline);
      g_source_unref(deadline);
    }
    if (service) g_object_unref(service);
    if (bus) g_object_unref(bus);
    g_object_unref(cancellable);
  }

  void finish(OpResult result) {
    if (finished) return;
    finished = true;
    if (deadline) {
      g_source_destroy(deadline);
      g_source_unref(deadline);
      deadline = nullptr;
    }
    promise.set_value(std::move(result));
  }
};

using OpPtr = std::shared_ptr<Op>;

// Async user data: a new reference to the op, released by the callback.
gpointer hold(const OpPtr& op) { return new OpPtr(op); }
OpPtr take(gpointer data) {
  std::unique_ptr<OpPtr> boxed(static_cast<OpPtr*>(data));
  return *boxed;
}

bool is_unreachable(const GError* e) {
  if (e->domain == G_DBUS_ERROR) {
    switch (e->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        return true;
      default:
        return false;
    }
  }
  if (e->domain == G_IO_ERROR) {
    return e->code == G_IO_ERROR_CLOSED || e->code == G_IO_ERROR_TIMED_OUT ||
           e->code == G_IO_ERROR_CANCELLED || e->code == G_IO_ERROR_CONNECTION_CLOSED;
  }
  if (e->domain == SECRET_ERROR) return e->code == SECRET_ERROR_IS_LOCKED;
  return false;
}

// The storage-layer text of a failed call. Bus and service errors name
// paths and interfaces, never the secret.
std::string error_text(GError* e) {
  if (g_dbus_error_is_remote_error(e)) g_dbus_error_strip_remote_error(e);
  std::string message = e->message ? e->message : "unknown error";
  return is_unreachable(e) ? no_access_text(message) : failure_text(message);
}

// Finishes `op` with the error unless the deadline already answered.
void fail(const OpPtr& op, GError* e) {
  if (!op->finished) op->finish(err(error_text(e)));
  g_error_free(e);
}

void arm_deadline(const OpPtr& op) {
  op->deadline = g_timeout_source_new(static_cast<guint>(op->timeout.count()));
  auto* weak = new std::weak_ptr<Op>(op);
  g_source_set_callback(
      op->deadline,
      [](gpointer p) -> gboolean {
        if (auto o = static_cast<std::weak_ptr<Op>*>(p)->lock()) {
          GSource* self = o->deadline;
          o->deadline = nullptr;  // finish() must not destroy the running source
          o->finish(err(no_access_text(o->timeout_text)));
          g_cancellable_cancel(o->cancellable);
          if (self) g_source_unref(self);
        }
        return G_SOURCE_REMOVE;
      },
      weak, [](gpointer p) { delete static_cast<std::weak_ptr<Op>*>(p); });
  g_source_attach(op->deadline, worker().context());
}

GHashTable* attributes_of(const Op& op) {
  return secret_attributes_build(schema(), "service", std::string(SERVICE_NAME).c_str(), "account",
                                 op.account.c_str(), nullptr);
}

void on_lookup(GObject* source, GAsyncResult* res, gpointer data) {
  OpPtr op = take(data);
  GError* e = nullptr;
  SecretValue* value = secret_service_lookup_finish(SECRET_SERVICE(source), res, &e);
  if (e) return fail(op, e);
  if (op->finished) {
    if (value) secret_value_unref(value);
    return;
  }
  if (!value) return op->finish(std::optional<std::string>{});
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  if (!g_utf8_validate(bytes, static_cast<gssize>(length), nullptr)) {
    secret_value_unref(value);  // libsecret wipes its own secure copy
    return op->finish(err(std::string(BAD_DATA_TEXT)));
  }
  std::string text(bytes, length);
  secret_value_unref(value);
  op->finish(std::optional<std::string>(std::move(text)));
}

void on_store(GObject* source, GAsyncResult* res, gpointer data) {
  OpPtr op = take(data);
  GError* e = nullptr;
  secret_service_store_finish(SECRET_SERVICE(source), res, &e);
  if (e) return fail(op, e);
  op->finish(std::optional<std::string>{});
}

void on_clear(GObject* source, GAsyncResult* res, gpointer data) {
  OpPtr op = take(data);
  GError* e = nullptr;
  secret_service_clear_finish(SECRET_SERVICE(source), res, &e);  // false without error: nothing there
  if (e) return fail(op, e);
  op->finish(std::optional<std::string>{});
}

void on_service(GObject*, GAsyncResult* res, gpointer data) {
  OpPtr op = take(data);
  GError* e = nullptr;
  SecretService* service = secret_service_open_finish(res, &e);
  if (e) return fail(op, e);
  op->service = service;
  if (op->finished) return;
  GHashTable* attributes = attributes_of(*op);
  switch (op->kind) {
    case Kind::Read:
      secret_service_lookup(service, schema(), attributes, op->cancellable, on_lookup, hold(op));
      break;
    case Kind::Write: {
      SecretValue* value = secret_value_new(op->value.data(), static_cast<gssize>(op->value.size()),
                                            "text/plain");
      secret_service_store(service, schema(), attributes, SECRET_COLLECTION_DEFAULT, op->label.c_str(),
                           value, op->cancellable, on_store, hold(op));
      secret_value_unref(value);
      break;
    }
    case Kind::Erase:
      secret_service_clear(service, schema(), attributes, op->cancellable, on_clear, hold(op));
      break;
    case Kind::Probe:
      break;
  }
  g_hash_table_unref(attributes);
}

void on_activatable(GObject* source, GAsyncResult* res, gpointer data) {
  OpPtr op = take(data);
  GError* e = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &e);
  if (e) return fail(op, e);
  bool found = false;
  GVariantIter* names = nullptr;
  const gchar* name = nullptr;
  g_variant_get(reply, "(as)", &names);
  while (g_variant_iter_next(names, "&s", &name)) {
    if (std::strcmp(name, SECRETS_BUS_NAME) == 0) found = true;
  }
  g_variant_iter_free(names);
  g_variant_unref(reply);
  op->finish(found ? OpResult(std::string("present")) : OpResult(std::nullopt));
}

void on_has_owner(GObject* source, GAsyncResult* res, gpointer data) {
  OpPtr op = take(data);
  GError* e = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &e);
  if (e) return fail(op, e);
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  if (owned) return op->finish(std::string("present"));
  if (op->finished) return;
  g_dbus_connection_call(op->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1,
                         op->cancellable, on_activatable, hold(op));
}

void on_bus(GObject*, GAsyncResult* res, gpointer data) {
  OpPtr op = take(data);
  GError* e = nullptr;
  GDBusConnection* bus = g_bus_get_finish(res, &e);
  if (e) {
    if (op->kind == Kind::Probe && !op->finished && !g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      // No session bus at all: nothing can answer for secrets here.
      g_error_free(e);
      return op->finish(std::optional<std::string>{});
    }
    return fail(op, e);
  }
  // The shared session connection must never end the process when the bus
  // goes away (GIO's default for it).
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  op->bus = bus;
  if (op->finished) return;
  if (op->kind == Kind::Probe) {
    g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", g_variant_new("(s)", SECRETS_BUS_NAME), G_VARIANT_TYPE("(b)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, op->cancellable, on_has_owner, hold(op));
    return;
  }
  secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, op->cancellable, on_service, hold(op));
}

// Runs one op on the worker and waits for its answer, at most the time-out
// (plus a margin in case the worker itself is held up).
OpResult run(OpPtr op) {
  auto answer = op->promise.get_future();
  worker().post([op] {
    arm_deadline(op);
    g_bus_get(G_BUS_TYPE_SESSION, op->cancellable, on_bus, hold(op));
  });
  if (answer.wait_for(op->timeout + std::chrono::seconds(2)) != std::future_status::ready) {
    return err(no_access_text(op->timeout_text));
  }
  return answer.get();
}

// A Secret Service that holds its bus name but does not answer is most
// often a keyring waiting to be unlocked, or a hung keyring daemon.
std::string unanswered_text(std::chrono::milliseconds timeout) {
  return fmt::format(
      "the Secret Service did not answer within {}; unlock the keyring of the desktop session (or restart its "
      "daemon, such as gnome-keyring-daemon or kwalletd) and try again",
      seconds_text(timeout));
}

OpPtr make_op(Kind kind, std::chrono::milliseconds timeout, std::string_view account) {
  auto op = std::make_shared<Op>();
  op->kind = kind;
  op->account = std::string(account);
  op->timeout = timeout;
  op->timeout_text = kind == Kind::Probe ? fmt::format("the session bus did not answer within {}", seconds_text(timeout))
                                         : unanswered_text(timeout);
  return op;
}

// Attribute values travel as D-Bus strings: valid UTF-8 without NUL.
Result<void> check_text(std::string_view text, std::string_view what) {
  if (text.find('\0') != std::string_view::npos ||
      !g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    return err(failure_text(fmt::format("the {} is not a valid D-Bus string", what)));
  }
  return {};
}

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  std::string describe() const override { return "the Secret Service of the session bus"; }

  Result<std::optional<std::string>> read(std::string_view account) override {
    if (auto ok = check_text(account, "key"); !ok) return err(ok.error());
    return told(run(make_op(Kind::Read, timeout_, account)));
  }

  Result<void> write(std::string_view account, std::string_view label, std::string_view value) override {
    if (auto ok = check_text(account, "key"); !ok) return err(ok.error());
    if (auto ok = check_text(label, "label"); !ok) return err(ok.error());
    auto op = make_op(Kind::Write, timeout_, account);
    op->label = std::string(label);
    op->value = std::string(value);
    auto r = told(run(std::move(op)));
    if (!r) return err(r.error());
    return {};
  }

  Result<void> erase(std::string_view account) override {
    if (auto ok = check_text(account, "key"); !ok) return err(ok.error());
    auto r = told(run(make_op(Kind::Erase, timeout_, account)));
    if (!r) return err(r.error());
    return {};
  }

 private:
  // The first time the service does not answer, the log says so and what to
  // do, also for callers that keep the error to themselves.
  OpResult told(OpResult r) {
    if (!r && r.error() == no_access_text(unanswered_text(timeout_)) && !told_unanswered_.exchange(true)) {
      VLOG_WARN(LOG_TARGET, "credential store: {}", r.error());
    }
    return r;
  }

  std::chrono::milliseconds timeout_;
  std::atomic<bool> told_unanswered_{false};
};

}  // namespace

Result<SecretServicePresence> probe_secret_service(std::chrono::milliseconds timeout) {
  auto r = run(make_op(Kind::Probe, timeout, ""));
  if (!r) return err(r.error());
  return r->has_value() ? SecretServicePresence::Present : SecretServicePresence::Absent;
}

std::shared_ptr<CredentialStore> make_secret_service_store(std::chrono::milliseconds timeout) {
  return std::make_shared<SecretServiceStore>(timeout);
}

}  // namespace vorn::platform::vault
