#pragma once
// Captures log lines for assertions on level and text together.
//   support::LogCapture logs;
//   ...;
//   EXPECT_TRUE(logs.contains(spdlog::level::warn, "[stall]"));
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qh::support {

class LogCapture {
 public:
  struct Line {
    spdlog::level::level_enum level;
    std::string logger;
    std::string text;
  };
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> lines() const;
  // Lines at exactly `level` whose text contains `needle`.
  size_t count(spdlog::level::level_enum level, const std::string& needle) const;
  bool contains(spdlog::level::level_enum level, const std::string& needle) const { return count(level, needle) > 0; }
  // Any level.
  bool contains_text(const std::string& needle) const;
  void clear();
  std::string dump() const;  // every line, for failure messages

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace qh::support
