/*
 * Routes the process log into memory for a test. The constructor installs logging at the given
 * filter, with a console sink that appends each formatted line to a Shared record. The capture
 * object and the sink hold that record through a shared_ptr. The sink notifies the condition
 * variable after each line, which wakes wait_for. The destructor shuts logging down.
 */
#include "support/log_capture.hpp"

#include <spdlog/sinks/base_sink.h>

#include <chrono>

#include "main/logging.hpp"

namespace ostrel::test {

namespace {

// base_sink<std::mutex> already serialises calls to sink_it_. The Shared mutex guards the lines
// against the readers.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
  explicit CaptureSink(std::shared_ptr<LogCapture::Shared> shared) : shared_(std::move(shared)) {}

protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    {
      std::lock_guard lock(shared_->mu);
      shared_->lines.emplace_back(formatted.data(), formatted.size());
    }
    // Notified after the lock is released, so woken waiters can take the mutex at once.
    shared_->cv.notify_all();
  }
  void flush_() override {}

private:
  std::shared_ptr<LogCapture::Shared> shared_;
};

}  // namespace

LogCapture::LogCapture(std::string_view filter) : shared_(std::make_shared<Shared>()) {
  logging::Output output;
  output.colour = false;
  output.console = std::make_shared<CaptureSink>(shared_);
  logging::install(logging::parse_filter(filter), std::nullopt, output);
}

LogCapture::~LogCapture() { logging::shutdown(); }

// Returns a copy, so callers can read it while more lines arrive.
std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(shared_->mu);
  return shared_->lines;
}

std::size_t LogCapture::count(std::string_view text) const {
  std::lock_guard lock(shared_->mu);
  std::size_t n = 0;
  for (const auto& l : shared_->lines)
    if (l.find(text) != std::string::npos) ++n;
  return n;
}

// The predicate is checked before waiting, so a line logged before the call counts at once.
// Returns false when the time runs out first.
bool LogCapture::wait_for(std::string_view text, int timeout_ms) const {
  std::unique_lock lock(shared_->mu);
  return shared_->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    for (const auto& l : shared_->lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  });
}

}  // namespace ostrel::test
