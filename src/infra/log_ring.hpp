#pragma once
// The in-memory log of the process: a bounded ring of formatted entries that
// diagnostic reports carry, with Twitch stream keys redacted.
//
//   auto ring = std::make_shared<qh::RingLogHandler>(10000);
//   ring->set_level(spdlog::level::info);
//   ring->add_filter(qh::LogFilter{});
//   ring->set_on_problem([this](const std::string& entry) { note_problem(entry); });
//   qh::log::add_sink(ring);
#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qh {

// Logger name of the HTTP server's access log (one of the names LogFilter drops).
inline constexpr const char* ACCESS_LOG_LOGGER = "http.access";

// Keeps the records of the noisy library loggers out of the ring.
class LogFilter {
 public:
  // Exact logger names (a child logger of one of them passes): the image
  // library's top level, its image core and its PNG reader, and the HTTP
  // server's access log.
  static constexpr std::array<std::string_view, 4> NOISY = {"image", "image.core", "image.png", ACCESS_LOG_LOGGER};

  // True to keep the record.
  bool filter(const spdlog::details::log_msg& record) const;
};

class RingLogHandler final : public spdlog::sinks::sink {
 public:
  // Called with each stored entry of level WARNING or above, on the logging
  // thread and under the ring's lock: it must return quickly and log nothing
  // at WARNING or above. What it throws is swallowed.
  using ProblemCallback = std::function<void(const std::string& entry)>;

  // Formats with "%(asctime)s %(levelname)-6s %(name)-20s %(message)s", i.e.
  // "2026-12-16 21:38:53,123 WARNING server               text".
  explicit RingLogHandler(size_t maxlen = 2000);

  // spdlog sink interface: the logger has checked the level; the filters are
  // applied here, then emit().
  void log(const spdlog::details::log_msg& record) override;
  void flush() override {}
  // An spdlog pattern; "%*" prints the level name as "WARNING".
  void set_pattern(const std::string& pattern) override;
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

  void add_filter(LogFilter filter);
  void set_on_problem(ProblemCallback callback);

  // Formats, redacts and stores one record, then hands a WARNING-or-above
  // entry to the problem callback. A record that cannot be formatted is dropped
  // silently. Never throws.
  void emit(const spdlog::details::log_msg& record);

  // All entries, oldest first, joined by "\n" with no final line break.
  std::string snapshot() const;
  void clear();
  // A copy of the entries, oldest first.
  std::vector<std::string> lines() const;
  // snapshot() and clear() as one step.
  std::string drain();

  // A snapshot with a mark: the sequence number just past its last line.
  struct MarkedSnapshot {
    std::string text;
    uint64_t end_seq = 0;
  };
  MarkedSnapshot marked_snapshot() const;
  // Removes the lines of a marked snapshot that the ring still holds (those
  // numbered below `end_seq`); the lines stored after the snapshot stay.
  void remove_through(uint64_t end_seq);

  size_t maxlen() const { return maxlen_; }

 private:
  std::string joined_locked() const;

  mutable std::recursive_mutex mutex_;
  const size_t maxlen_;
  std::deque<std::string> buf_;
  // Lines ever stored: the last line of buf_ is number next_seq_ - 1.
  uint64_t next_seq_ = 0;
  std::unique_ptr<spdlog::formatter> formatter_;
  std::vector<LogFilter> filters_;
  ProblemCallback on_problem_;
};

}  // namespace qh
