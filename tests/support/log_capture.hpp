// Captures the log lines of the process for the length of a test.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::test {

class LogCapture {
public:
  // Installs the log output at `filter` with a sink that keeps every line.
  explicit LogCapture(std::string_view filter = "debug");
  ~LogCapture();

  std::vector<std::string> lines() const;
  // The number of lines containing `text`.
  std::size_t count(std::string_view text) const;
  // Waits until a line containing `text` was logged; false after the bound.
  bool wait_for(std::string_view text, int timeout_ms = 30000) const;

  struct Shared {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;
  };

private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace ostrel::test
