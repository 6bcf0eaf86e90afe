#pragma once
// The Secret Service backend (libsecret). Every call runs asynchronously on a
// private GLib main context owned by a worker thread of the store, so it
// depends neither on the GTK loop nor on the caller's thread. Each call has a
// deadline: a locked collection waiting on an unlock prompt, a daemon that
// never answers or a bus that hangs is cancelled and reported as
// "Couldn't access platform secure storage: ..." once the deadline passes.
//
// Entries carry the attributes service = "com.vorn.app" and account = the key,
// so `secret-tool lookup service com.vorn.app account <key>` finds them.
#include <chrono>
#include <memory>

#include "platform/vault/credential_store.hpp"

namespace vorn::platform::vault {

enum class SecretServicePresence { Present, Absent };

// Asks the session bus whether a Secret Service is running or can be
// activated. No bus at all counts as Absent. A bus that does not answer in
// time is an error (a no-access text).
Result<SecretServicePresence> probe_secret_service(std::chrono::milliseconds timeout);

std::shared_ptr<CredentialStore> make_secret_service_store(std::chrono::milliseconds timeout);

}  // namespace vorn::platform::vault
