/*
 * Checks a log sink that keeps the newest formatted entries in memory up to a bound and hands
 * those of warning level and above to a callback. Records are mostly built by hand and put
 * straight into a ring, with short patterns so that whole texts can be compared; one test attaches
 * a ring to the process's loggers instead. An entry is formatted and redacted before it is stored
 * or handed on. Removal by mark relies on a numbering of the lines that goes on when old lines are
 * dropped or the ring is cleared.
 */
#include "infra/log_ring.hpp"

#include "aio/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qh {
namespace {

using spdlog::details::log_msg;
namespace level = spdlog::level;

// log_msg holds views of the text and the logger name, not copies. A temporary string is fine when
// the record is used in the same expression, as in the emit calls below; a record kept in a
// variable needs texts that outlive it.
log_msg record(level::level_enum lvl, std::string_view text, std::string_view logger = "server") {
  return log_msg(spdlog::source_loc{}, spdlog::string_view_t(logger.data(), logger.size()), lvl,
                 spdlog::string_view_t(text.data(), text.size()));
}

// 2026-12-16 21:38:53.123 UTC.
spdlog::log_clock::time_point fixed_time() {
  // tm_year counts from 1900 and tm_mon from 0, so 11 is December. timegm reads the fields as UTC
  // whatever the local zone is, and the milliseconds are added afterwards because tm has no field
  // for them.
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 16;
  tm.tm_hour = 21;
  tm.tm_min = 38;
  tm.tm_sec = 53;
  return spdlog::log_clock::from_time_t(::timegm(&tm)) + std::chrono::milliseconds(123);
}

class LogRingTest : public ::testing::Test {
 protected:
  // The expected entries contain a time of day, so the zone is set to UTC before any entry is
  // formatted. This changes the whole process, not only this suite.
  static void SetUpTestSuite() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }

  void attach_counter() {
    ring.set_on_problem([this](const std::string& entry) { problems.push_back(entry); });
  }

  RingLogHandler ring{10000};
  std::vector<std::string> problems;
};

TEST_F(LogRingTest, FormatsEntriesLikeTheLogFile) {
  // The level is padded to 6 columns and the logger name to 20, each followed by a space. Longer
  // values are not cut: WARNING and the long logger name push the rest to the right. Further lines
  // of a message follow without a prefix.
  struct Case {
    level::level_enum lvl;
    const char* logger;
    const char* text;
    const char* entry;
  };
  const Case cases[] = {
      {level::info, "server", "hello", "2026-12-16 21:38:53,123 INFO   server               hello"},
      {level::warn, "ring_buffer", "[dispatch] slow",
       "2026-12-16 21:38:53,123 WARNING ring_buffer          [dispatch] slow"},
      {level::err, "a.logger.name.longer.than.twenty", "x",
       "2026-12-16 21:38:53,123 ERROR  a.logger.name.longer.than.twenty x"},
      {level::critical, "s", "boom\ntrace line 1\ntrace line 2",
       "2026-12-16 21:38:53,123 CRITICAL s                    boom\ntrace line 1\ntrace line 2"},
  };
  for (const auto& c : cases) {
    log_msg msg = record(c.lvl, c.text, c.logger);
    // The constructor stamps the record with the current time; it is replaced to make the entry
    // predictable.
    msg.time = fixed_time();
    ring.emit(msg);
  }
  const auto lines = ring.lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], cases[i].entry);
}

TEST_F(LogRingTest, KeepsExactlyItsCapacity) {
  ring.set_pattern("%v");
  for (int i = 0; i <= 10000; ++i) ring.emit(record(level::info, "line " + std::to_string(i)));
  const auto lines = ring.lines();
  ASSERT_EQ(lines.size(), 10000u);
  EXPECT_EQ(lines.front(), "line 1");
  EXPECT_EQ(lines.back(), "line 10000");
  EXPECT_EQ(ring.snapshot().rfind("line 1\nline 2\n", 0), 0u);

  RingLogHandler small(2);
  small.set_pattern("%v");
  EXPECT_EQ(small.snapshot(), "");
  small.emit(record(level::info, "a"));
  small.emit(record(level::info, "b"));
  EXPECT_EQ(small.snapshot(), "a\nb");
  EXPECT_EQ(small.snapshot(), "a\nb");  // reading leaves the ring as it is
  EXPECT_EQ(small.drain(), "a\nb");
  EXPECT_EQ(small.snapshot(), "");
  small.emit(record(level::info, "c"));
  small.clear();
  EXPECT_TRUE(small.lines().empty());
}

// Removing a marked snapshot's lines keeps those stored after it, also when
// the ring has meanwhile dropped some of the snapshot's oldest lines or been
// cleared.
TEST_F(LogRingTest, RemovingASnapshotKeepsTheLinesStoredAfterIt) {
  RingLogHandler small(3);
  small.set_pattern("%v");
  for (const char* text : {"a", "b"}) small.emit(record(level::info, text));
  const auto mark = small.marked_snapshot();
  EXPECT_EQ(mark.text, "a\nb");
  small.emit(record(level::info, "c"));
  // The mark covers "a" and "b"; "c" was stored after it and has a higher number, so it stays.
  small.remove_through(mark.end_seq);
  EXPECT_EQ(small.snapshot(), "c");
  small.remove_through(mark.end_seq);  // a second removal finds nothing of it
  EXPECT_EQ(small.snapshot(), "c");

  // The snapshot's first lines pushed out by the bound: the rest of it goes.
  small.emit(record(level::info, "d"));
  const auto second = small.marked_snapshot();  // "c", "d"
  for (const char* text : {"e", "f"}) small.emit(record(level::info, text));  // "c" goes
  // The ring holds "d", "e", "f" now, and the mark covers "c" and "d". Going by number removes
  // only "d"; removing as many lines as the snapshot had would take "e" as well.
  small.remove_through(second.end_seq);
  EXPECT_EQ(small.snapshot(), "e\nf");

  // Cleared after the snapshot: what came later stays.
  const auto third = small.marked_snapshot();
  small.clear();
  small.emit(record(level::info, "g"));
  // "g" is the only line left and must lie beyond the mark taken before the clear. If clear()
  // restarted the numbering, "g" would be removed here.
  small.remove_through(third.end_seq);
  EXPECT_EQ(small.snapshot(), "g");

  // An empty ring's mark removes nothing later.
  RingLogHandler empty(3);
  empty.set_pattern("%v");
  const auto none = empty.marked_snapshot();
  EXPECT_EQ(none.text, "");
  empty.emit(record(level::info, "x"));
  empty.remove_through(none.end_seq);
  EXPECT_EQ(empty.snapshot(), "x");
}

TEST_F(LogRingTest, ProblemsReachTheCallbackOnceAndRedacted) {
  attach_counter();
  // In this pattern %* writes the level name in capitals, as the expected texts show.
  ring.set_pattern("%* %v");
  ring.emit(record(level::info, "info live_123456_secret"));
  ring.emit(record(level::warn, "warn live_123456_secret"));
  // The key stands on the second line of the message, so redaction has to cover the whole entry
  // and not just its first line.
  ring.emit(record(level::err, "failed\nTrace: key=live_987654_Secret_2"));
  ring.emit(record(level::critical, "crit"));

  EXPECT_EQ(ring.snapshot(),
            "INFO info live_***\nWARNING warn live_***\nERROR failed\nTrace: key=live_***\nCRITICAL crit");
  EXPECT_EQ(problems,
            (std::vector<std::string>{"WARNING warn live_***", "ERROR failed\nTrace: key=live_***", "CRITICAL crit"}));
  EXPECT_EQ(ring.snapshot().find("secret"), std::string::npos);
}

TEST_F(LogRingTest, FailingCallbackLosesNothing) {
  int calls = 0;
  ring.set_pattern("%v");
  ring.set_on_problem([&](const std::string&) {
    ++calls;
    // The exception must not leave emit, or the logging code would fail because of its listener.
    // The second call shows that a throwing callback stays attached.
    throw std::runtime_error("callback failed");
  });
  ring.emit(record(level::warn, "first"));
  ring.emit(record(level::warn, "second"));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(ring.snapshot(), "first\nsecond");
}

TEST_F(LogRingTest, WarningLoggedByTheCallbackIsStoredButNotHandedBack) {
  int calls = 0;
  ring.set_pattern("%v");
  ring.set_on_problem([&](const std::string&) {
    ++calls;
    // This emit runs while the outer one is still inside the callback, so the ring must let the
    // same thread in again. It must also not call back for this entry, or each warning would cause
    // the next without end.
    ring.emit(record(level::warn, "from the callback"));
  });
  ring.emit(record(level::warn, "outer"));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ring.snapshot(), "outer\nfrom the callback");
  // Callbacks are held back only while one is running: this later warning is handed over again,
  // which makes the second call.
  ring.emit(record(level::warn, "later"));
  EXPECT_EQ(calls, 2);
}

TEST_F(LogRingTest, UnformattableRecordIsDroppedSilently) {
  struct Broken : spdlog::formatter {
    void format(const log_msg&, spdlog::memory_buf_t&) override { throw std::runtime_error("bad format"); }
    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<Broken>(); }
  };
  // With no formatted text there is nothing to store or to hand on, so the callback must stay
  // silent even for an error.
  attach_counter();
  ring.set_formatter(std::make_unique<Broken>());
  ring.emit(record(level::err, "lost"));
  EXPECT_TRUE(ring.lines().empty());
  EXPECT_TRUE(problems.empty());
}

TEST_F(LogRingTest, AttachedRingTakesInfoAndAboveAndSkipsNoisyLoggers) {
  auto shared = std::make_shared<RingLogHandler>(100);
  shared->set_level(level::info);
  shared->set_pattern("%n %v");
  // The default filter matches whole logger names: the access log and "image" are dropped even at
  // warning and error level, while a child of the access logger passes. Dropped records do not
  // reach the callback either.
  shared->add_filter(LogFilter{});
  std::vector<std::string> seen;
  shared->set_on_problem([&](const std::string& e) { seen.push_back(e); });
  log::add_sink(shared);

  log::get("ring.test")->debug("not kept");
  log::get("ring.test")->info("kept");
  log::get(ACCESS_LOG_LOGGER)->warn("GET / 200");
  log::get("image")->error("decoder");
  log::get(std::string(ACCESS_LOG_LOGGER) + ".child")->warn("passes");
  // The callback refers to the local vector seen, so the ring must be off the shared loggers
  // before this test returns.
  log::remove_sink(shared);
  log::get("ring.test")->info("after removal");

  EXPECT_EQ(shared->snapshot(), "ring.test kept\nhttp.access.child passes");
  EXPECT_EQ(seen, std::vector<std::string>{"http.access.child passes"});
}

TEST_F(LogRingTest, ManyThreadsStoreWholeEntries) {
  ring.set_pattern("%v");
  attach_counter();  // the callback runs under the ring's lock
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads are already running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        ring.log(record(i % 10 == 0 ? level::warn : level::info, "t" + std::to_string(t) + " #" + std::to_string(i)));
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = ring.lines();
  // 4 times 2000 entries stay under the capacity of 10000, so a missing one was lost and not
  // pushed out. Every tenth is a warning, which makes 800 calls of the callback.
  EXPECT_EQ(lines.size(), 8000u);
  EXPECT_EQ(problems.size(), static_cast<size_t>(kThreads * kEach / 10));
  for (const auto& l : lines) ASSERT_EQ(l[0], 't') << l;
}

}  // namespace
}  // namespace qh
