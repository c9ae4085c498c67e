/*
 * Turns each accepted log record into one redacted line and keeps the newest lines in a bounded
 * deque. A record passes the level check and the filters in log(), then emit() stores it and may
 * hand it to the problem callback. Readers copy the lines out under the same mutex, and the
 * running number next_seq_ lets a marked snapshot be removed later without touching newer lines.
 */
#include "infra/log_ring.hpp"

#include "aio/log.hpp"
#include "infra/secrets.hpp"

#include <algorithm>

namespace qh {

namespace {

// Set while this thread runs the problem callback: a WARNING logged from
// inside it is stored but not handed back to it (no endless recursion).
thread_local bool t_in_problem_callback = false;

}  // namespace

bool LogFilter::filter(const spdlog::details::log_msg& record) const {
  const std::string_view name(record.logger_name.data(), record.logger_name.size());
  return std::find(NOISY.begin(), NOISY.end(), name) == NOISY.end();
}

RingLogHandler::RingLogHandler(size_t maxlen)
    : maxlen_(maxlen), formatter_(log::make_formatter(log::kDefaultPattern)) {}

// The lock taken here is still held when emit() takes it again, so the mutex must be recursive; a
// callback that logs on this thread re-enters the same way.
void RingLogHandler::log(const spdlog::details::log_msg& record) {
  if (!should_log(record.level)) return;
  std::lock_guard lock(mutex_);
  for (const auto& f : filters_) {
    if (!f.filter(record)) return;
  }
  emit(record);
}

void RingLogHandler::set_pattern(const std::string& pattern) { set_formatter(log::make_formatter(pattern)); }

void RingLogHandler::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
  std::lock_guard lock(mutex_);
  formatter_ = std::move(formatter);
}

void RingLogHandler::add_filter(LogFilter filter) {
  std::lock_guard lock(mutex_);
  filters_.push_back(filter);
}

void RingLogHandler::set_on_problem(ProblemCallback callback) {
  std::lock_guard lock(mutex_);
  on_problem_ = std::move(callback);
}

void RingLogHandler::emit(const spdlog::details::log_msg& record) {
  std::lock_guard lock(mutex_);
  std::string entry;
  try {
    spdlog::memory_buf_t formatted;
    formatter_->format(record, formatted);
    std::string_view text(formatted.data(), formatted.size());
    // The formatter ends each line with a line break; an entry has none.
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    // Redaction comes before storing, so the ring and the callback both get the redacted text.
    entry = redact_stream_keys(text);
    buf_.push_back(entry);
    ++next_seq_;
    while (buf_.size() > maxlen_) buf_.pop_front();
  } catch (...) {
    return;
  }
  if (record.level < spdlog::level::warn || !on_problem_ || t_in_problem_callback) return;
  t_in_problem_callback = true;
  try {
    on_problem_(entry);
  } catch (...) {
  }
  t_in_problem_callback = false;
}

std::string RingLogHandler::joined_locked() const {
  std::string out;
  for (size_t i = 0; i < buf_.size(); ++i) {
    if (i) out += '\n';
    out += buf_[i];
  }
  return out;
}

std::string RingLogHandler::snapshot() const {
  std::lock_guard lock(mutex_);
  return joined_locked();
}

// next_seq_ keeps its value: counting from 0 again would make marks taken earlier cover new lines.
void RingLogHandler::clear() {
  std::lock_guard lock(mutex_);
  buf_.clear();
}

std::vector<std::string> RingLogHandler::lines() const {
  std::lock_guard lock(mutex_);
  return {buf_.begin(), buf_.end()};
}

std::string RingLogHandler::drain() {
  std::lock_guard lock(mutex_);
  std::string out = joined_locked();
  buf_.clear();
  return out;
}

RingLogHandler::MarkedSnapshot RingLogHandler::marked_snapshot() const {
  std::lock_guard lock(mutex_);
  return {joined_locked(), next_seq_};
}

// The oldest line held has the number next_seq_ - buf_.size(). With next_seq_ at 12 and 5 lines
// held, they are 7 to 11, so an end_seq of 10 drops 7, 8 and 9. Lines already evicted need no
// handling.
void RingLogHandler::remove_through(uint64_t end_seq) {
  std::lock_guard lock(mutex_);
  while (!buf_.empty() && next_seq_ - buf_.size() < end_seq) buf_.pop_front();
}

}  // namespace qh
