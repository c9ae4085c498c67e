/*
 * Checks that a sink may log from inside its own handling of a line, and that formatted lines
 * spell level names in full. One warning goes to a sink that replies with an info line, and the
 * reply is looked for in a capture running beside it.
 */
#include "aio/log.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

using namespace qh;

namespace {

// A sink that logs again while it handles a line (as a problem callback may).
struct EchoingSink : spdlog::sinks::base_sink<spdlog::details::null_mutex> {
  bool echoed = false;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (!echoed && msg.level == spdlog::level::warn) {
      // Set before the nested call, which may come back to this sink while the warning is still
      // being handled.
      echoed = true;
      log::get("echo")->info("seen a warning");
    }
  }
  void flush_() override {}
};

TEST(LogTest, ASinkMayLogWhileHandlingALineAndLevelsPrintByTheirFullNames) {
  support::LogCapture logs;
  auto sink = std::make_shared<EchoingSink>();
  log::add_sink(sink);
  log::get("server")->warn("[health] slow");
  log::remove_sink(sink);
  EXPECT_TRUE(logs.contains(spdlog::level::info, "seen a warning"));

  auto f = log::make_formatter(log::kDefaultPattern);
  spdlog::details::log_msg msg("server", spdlog::level::warn, "hello");
  spdlog::memory_buf_t out;
  f->format(msg, out);
  std::string line(out.data(), out.size());
  EXPECT_NE(line.find(" WARNING server               hello"), std::string::npos) << line;
  EXPECT_STREQ(log::level_name(spdlog::level::critical), "CRITICAL");
}

}  // namespace
