#include "infra/log_ring.hpp"

#include "aio/log.hpp"

#include <algorithm>

namespace qh {

namespace {

constexpr std::string_view kRedacted = "live_***";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_key_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// End of the stream key that starts at `i`, or npos.
size_t key_end(std::string_view s, size_t i) {
  constexpr std::string_view prefix = "live_";
  if (s.size() - i < prefix.size()) return std::string_view::npos;
  for (size_t k = 0; k < prefix.size(); ++k) {
    if (lower(s[i + k]) != prefix[k]) return std::string_view::npos;
  }
  size_t j = i + prefix.size();
  const size_t digits_start = j;
  while (j < s.size() && is_digit(s[j])) ++j;
  if (j - digits_start < 5 || j >= s.size() || s[j] != '_') return std::string_view::npos;
  const size_t tail_start = ++j;
  while (j < s.size() && is_key_char(s[j])) ++j;
  return j == tail_start ? std::string_view::npos : j;
}

// Set while this thread runs the problem callback: a WARNING logged from
// inside it is stored but not handed back to it (no endless recursion).
thread_local bool t_in_problem_callback = false;

}  // namespace

std::string redact_stream_keys(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t end = (lower(text[i]) == 'l') ? key_end(text, i) : std::string_view::npos;
    if (end != std::string_view::npos) {
      out += kRedacted;
      i = end;
    } else {
      out += text[i++];
    }
  }
  return out;
}

bool LogFilter::filter(const spdlog::details::log_msg& record) const {
  const std::string_view name(record.logger_name.data(), record.logger_name.size());
  return std::find(NOISY.begin(), NOISY.end(), name) == NOISY.end();
}

RingLogHandler::RingLogHandler(size_t maxlen)
    : maxlen_(maxlen), formatter_(log::make_formatter(log::kDefaultPattern)) {}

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
    entry = redact_stream_keys(text);
    buf_.push_back(entry);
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

}  // namespace qh
