#include "server/fast_routing.hpp"

#include "server/http_message.hpp"

namespace ostrel::server {

bool fast_local_eligible(const RoutingConfig& routing, const IntentClassification& classification) {
  const auto intent_name = classification.intent.as_str();
  bool listed = false;
  for (const auto& name : routing.fast_local_intents)
    if (iequals(name, intent_name)) listed = true;
  // A confidence that is not a number compares false and never qualifies.
  return listed && classification.confidence >= routing.confidence_threshold;
}

float seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<float>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace ostrel::server
