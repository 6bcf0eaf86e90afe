#pragma once
// How many web requests (fetch and search together) go on at once, one
// limiter per application (a managed state the web commands register on first
// use): two slots, taken with waiting.
#include <cstdint>
#include <memory>

#include "base/limits/slot_limiter.hpp"
#include "ipc/app_handle.hpp"

namespace vorn::commands::web {

inline constexpr std::uint32_t MAX_CONCURRENT_WEB_REQUESTS = 2;

struct WebRequestSlots {
  limits::SlotLimiter limiter{MAX_CONCURRENT_WEB_REQUESTS};
};

// The application's web request slots, registered on first use.
std::shared_ptr<WebRequestSlots> web_request_slots(const AppHandle& app);

}  // namespace vorn::commands::web
