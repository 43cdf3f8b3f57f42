// The rule shared by both completion paths for sending a request to the local
// model without asking it first, and the elapsed-time reading of their log lines.
#pragma once

#include <chrono>

#include "config/config.hpp"
#include "types/pipeline.hpp"

namespace ostrel::server {

// Whether a keyword classification qualifies for the local model: its intent
// is listed in `routing.fast-local-intents` (ASCII case ignored) and its
// confidence reaches `routing.confidence-threshold` (a NaN never does).
bool fast_local_eligible(const RoutingConfig& routing, const IntentClassification& classification);

// Seconds since `start` on the monotonic clock, for "elapsed={:.1f}s".
float seconds_since(std::chrono::steady_clock::time_point start);

}  // namespace ostrel::server
