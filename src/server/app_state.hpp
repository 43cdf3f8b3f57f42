// AppState: what every handler shares for the life of the process.
#pragma once

#include <memory>

#include "config/config.hpp"
#include "server/stats.hpp"

namespace ostrel::server {

class HttpClient;

// Copying an AppState shares the HTTP client, the counter and the statistics (the same
// instances, by handle) and copies the configuration.
struct AppState {
  Config config;
  // One client for every outgoing call; its pools live per worker thread.
  std::shared_ptr<const HttpClient> http_client;
  std::shared_ptr<SharedCounter> requests_processed = std::make_shared<SharedCounter>();
  std::shared_ptr<SharedStats> stats = std::make_shared<SharedStats>();
};

}  // namespace ostrel::server
