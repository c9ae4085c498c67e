/*
 * Records log lines in memory through a spdlog sink that is attached for the lifetime of a
 * LogCapture. Logging threads append under the sink's mutex, and the queries work on a copy taken
 * under the same mutex, so they can run while logging goes on.
 */
#include "support/log_capture.hpp"

#include "aio/log.hpp"

#include <spdlog/sinks/base_sink.h>

namespace qh::support {

struct LogCapture::Sink : spdlog::sinks::base_sink<std::mutex> {
  std::vector<Line> captured;
  std::vector<Line> snapshot() {
    std::lock_guard lock(mutex_);
    return captured;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    captured.clear();
  }

 protected:
  // base_sink calls this with mutex_ already held, so locking it here would deadlock. The message
  // only views its text, hence the string copies.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    captured.push_back(Line{msg.level, std::string(msg.logger_name.begin(), msg.logger_name.end()),
                            std::string(msg.payload.begin(), msg.payload.end())});
  }
  void flush_() override {}
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  // Trace level keeps the sink itself from filtering out lower levels.
  sink_->set_level(spdlog::level::trace);
  log::add_sink(sink_);
}

LogCapture::~LogCapture() { log::remove_sink(sink_); }

std::vector<LogCapture::Line> LogCapture::lines() const { return sink_->snapshot(); }

// The level must match exactly: an error line is not counted for warn.
size_t LogCapture::count(spdlog::level::level_enum level, const std::string& needle) const {
  size_t n = 0;
  for (auto& l : lines())
    if (l.level == level && l.text.find(needle) != std::string::npos) ++n;
  return n;
}

bool LogCapture::contains_text(const std::string& needle) const {
  for (auto& l : lines())
    if (l.text.find(needle) != std::string::npos) return true;
  return false;
}

void LogCapture::clear() { sink_->reset(); }

std::string LogCapture::dump() const {
  std::string out;
  for (auto& l : lines()) {
    out += std::string(log::level_name(l.level)) + " " + l.logger + " " + l.text + "\n";
  }
  return out;
}

}  // namespace qh::support
