#pragma once
// The process-wide flag of an orderly end. The exit clean-up sets it first and
// nothing clears it; work that would start something long-lived (the brain
// engine, its warm-up) reads it and starts nothing once it is set.
#include <atomic>

namespace vorn {

extern std::atomic<bool> APP_SHUTTING_DOWN;

}  // namespace vorn
