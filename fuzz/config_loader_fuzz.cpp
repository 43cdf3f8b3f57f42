// Feeds arbitrary bytes to the YAML reader of the configuration: it must
// answer with a Config or a ConfigError, never crash, hang or blow up memory.
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "config/config.hpp"
#include "fuzz_target.hpp"

OSTREL_FUZZ_TARGET(config_loader) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = ostrel::Config::from_yaml(text);
  if (config) {
    // What the reader accepts has passed validation.
    if (config->server.bind.empty() || config->llm.endpoint.empty() ||
        config->image_pipeline.max_dimension == 0 || config->image_pipeline.jpeg_quality == 0 ||
        config->image_pipeline.jpeg_quality > 100) {
      std::abort();
    }
  } else if (config.error().kind() != ostrel::ConfigError::Kind::Parse &&
             config.error().kind() != ostrel::ConfigError::Kind::Validation) {
    std::abort();
  }
  return 0;
}
