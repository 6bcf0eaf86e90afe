/*
 * Chooses one credential store for the process and hands the same one to later callers. Settings
 * and choice sit in one static record behind a mutex. The first `active_store` call probes for the
 * Secret Service and falls back to a sealed file in the profile directory, so settings should be
 * in place before it.
 */
#include "platform/vault/credential_store.hpp"

#include <mutex>

#include <fmt/core.h>

#include "base/log.hpp"
#include "platform/vault/sealed_file_store.hpp"
#include "platform/vault/secret_service_store.hpp"

namespace vorn::platform::vault {

std::string failure_text(std::string_view detail) {
  return fmt::format("Platform secure storage failure: {}", detail);
}

std::string no_access_text(std::string_view detail) {
  return fmt::format("Couldn't access platform secure storage: {}", detail);
}

namespace {

struct Selection {
  std::mutex mutex;
  StoreSettings settings;
  bool configured = false;
  std::shared_ptr<CredentialStore> store;
};

Selection& selection() {
  static Selection s;
  return s;
}

}  // namespace

void configure(StoreSettings settings) {
  auto& s = selection();
  std::lock_guard<std::mutex> g(s.mutex);
  s.settings = std::move(settings);
  s.configured = true;
  // Drops the earlier choice, including one set by `use_store`, so the next `active_store` probes
  // with the new settings.
  s.store.reset();
}

void configure_if_unset(StoreSettings settings) {
  auto& s = selection();
  std::lock_guard<std::mutex> g(s.mutex);
  if (s.configured) return;
  s.settings = std::move(settings);
  s.configured = true;
}

// A store given here is returned without a probe; a null one makes the next `active_store` choose
// again.
void use_store(std::shared_ptr<CredentialStore> store) {
  auto& s = selection();
  std::lock_guard<std::mutex> g(s.mutex);
  s.store = std::move(store);
}

Result<std::shared_ptr<CredentialStore>> active_store() {
  auto& s = selection();
  // Held across the probe so that concurrent first calls choose once; the
  // probe itself is bounded by the time-out.
  std::lock_guard<std::mutex> g(s.mutex);
  if (s.store) return s.store;

  auto presence = probe_secret_service(s.settings.timeout);
  // A failed probe is not remembered, so the next call tries again.
  if (!presence) return err(presence.error());

  if (*presence == SecretServicePresence::Present) {
    s.store = make_secret_service_store(s.settings.timeout);
    VLOG_WARN(LOG_TARGET, "credential store: the Secret Service of the session bus (service \"{}\")",
              SERVICE_NAME);
    return s.store;
  }
  if (!s.settings.profile_dir) {
    return err(no_access_text("no Secret Service answers on the session bus"));
  }
  // The fallback is kept as well: a Secret Service that appears later is not noticed until the
  // choice is reset.
  s.store = make_sealed_file_store(*s.settings.profile_dir);
  VLOG_WARN(LOG_TARGET,
            "credential store: no Secret Service answers on the session bus; secrets are kept in {}, protected by "
            "file permissions only (its key lies beside it)",
            s.store->describe());
  return s.store;
}

}  // namespace vorn::platform::vault
