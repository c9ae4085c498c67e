// The entry points: run_server's order, its clean-up after a cancellation and
// after a failed start, a start without the ingest port, a web port already
// taken, idle HTTP connections that must leave room for the API and the
// publisher, and the console entry with its banner, its log format, silence,
// and the signals that end it.
#include "support/controller_fixture.hpp"
#include "support/controller_probe.hpp"
#include "support/log_capture.hpp"
#include "support/rtmp_test_client.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/resource.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <regex>
#include <sstream>
#include <thread>

namespace qh {
namespace {

class EntryTest : public support::ControllerFixture {};

size_t index_of(const std::vector<support::LogCapture::Line>& lines, const std::string& needle) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].text.find(needle) != std::string::npos) return i;
  }
  return lines.size();
}

TEST_F(EntryTest, TheHttpServerListensBeforeTheControllerStartsAndACancelCleansBothUp) {
  make();
  support::LogCapture logs;
  serve();
  const auto lines = logs.lines();
  const std::string port = std::to_string(web_port());
  const size_t http = index_of(lines, "HTTP server started on http://127.0.0.1:" + port);
  const size_t start = index_of(lines, "Starting Quillhaven server on http://127.0.0.1:" + port);
  const size_t config = index_of(lines, "[config] ");
  ASSERT_LT(config, lines.size()) << logs.dump();
  EXPECT_LT(http, start);
  EXPECT_LT(start, config);

  end_serving();
  EXPECT_EQ(run_.exception(), nullptr) << "a cancelled run ends normally";
  EXPECT_FALSE(support::ControllerProbe::running(c()).load());
  EXPECT_FALSE(support::accepts_connections(web_port()));
  EXPECT_FALSE(support::accepts_connections(ingest_port()));
  EXPECT_TRUE(logs.contains(spdlog::level::info, "Quillhaven server stopped"));
}

TEST_F(EntryTest, AFailedStartLeavesNeitherPortOpenNorTheControllerHalfStarted) {
  ControllerSeams seams;
  seams.hotkey_factory = [](hotkeys::HotkeyService::Trigger) -> std::shared_ptr<hotkeys::HotkeyService> {
    throw 42;  // a failure that start does not catch
  };
  make(std::move(seams));
  run_ = aio::Task::spawn(ctx_.get_executor(), "run_server", run_server(controller_));
  ASSERT_TRUE(support::run_until(ctx_, [&] { return run_.done(); }));
  const auto failure = run_.exception();
  ASSERT_NE(failure, nullptr) << "the failure is passed on";
  EXPECT_THROW(std::rethrow_exception(failure), int);
  EXPECT_FALSE(support::ControllerProbe::running(c()).load());
  for (int i = 0; i < 20; ++i) support::poll(ctx_);
  EXPECT_FALSE(support::accepts_connections(web_port()));
  EXPECT_FALSE(support::accepts_connections(ingest_port()));
}

TEST_F(EntryTest, AWebPortAlreadyTakenFailsBeforeAnythingStarts) {
  make();
  asio::io_context other;
  asio::ip::tcp::acceptor holder(other, {asio::ip::make_address("127.0.0.1"), web_port()});
  support::LogCapture logs;
  run_ = aio::Task::spawn(ctx_.get_executor(), "run_server", run_server(controller_));
  ASSERT_TRUE(support::run_until(ctx_, [&] { return run_.done(); }));
  EXPECT_NE(run_.exception(), nullptr);
  EXPECT_FALSE(support::ControllerProbe::running(c()).load());
  EXPECT_FALSE(logs.contains(spdlog::level::info, "Starting Quillhaven server"));
}

// A start that cannot have the ingest port ends neither the run nor the HTTP
// server: the owner is told once, with the port and its holder, and a
// cancellation still cleans everything up.
TEST_F(EntryTest, AStartWithoutTheIngestTellsTheOwnerAndServesOn) {
  make();
  asio::io_context other;
  asio::ip::tcp::acceptor holder(other, {asio::ip::make_address("127.0.0.1"), ingest_port()});
  std::vector<IngestUnavailable> told;
  run_ = aio::Task::spawn(ctx_.get_executor(), "run_server",
                          run_server(controller_, [&](const IngestUnavailable& e) { told.push_back(e); }));
  ASSERT_TRUE(support::run_until(ctx_, [&] { return !told.empty(); }));
  for (int i = 0; i < 20; ++i) support::poll(ctx_);
  EXPECT_FALSE(run_.done());
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].port, ingest_port());
  EXPECT_TRUE(told[0].in_use);
  EXPECT_EQ(told[0].reason, "Address already in use");
  EXPECT_EQ(told[0].holder.pid, ::getpid());
  EXPECT_TRUE(support::accepts_connections(web_port()));
  EXPECT_FALSE(support::ControllerProbe::running(c()).load());
  end_serving();
  EXPECT_EQ(run_.exception(), nullptr);
  EXPECT_FALSE(support::accepts_connections(web_port()));
}

TEST_F(EntryTest, IdleHttpConnectionsLeaveDescriptorsForTheApiAndThePublisher) {
  make();
  // A small descriptor limit: 230 connections left idle after their answer
  // are more than the HTTP server may keep, and more than the limit would hold
  // (two descriptors each, in this one process) if it kept them all.
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{original};
  const int base = support::open_fd_count();
  rlimit low = original;
  low.rlim_cur = static_cast<rlim_t>(base + 400);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  serve();  // the HTTP server sizes its bound from the limit in force

  // Each one asks, has its answer and keeps its connection: those beyond the
  // bound wait in the backlog and take the places of the ones done.
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> idle;
  const std::string request = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int i = 0; i < 230; ++i) {
    auto socket = std::make_unique<asio::ip::tcp::socket>(ctx_);
    boost::system::error_code ec;
    socket->connect({asio::ip::make_address("127.0.0.1"), web_port()}, ec);
    if (!ec) asio::write(*socket, asio::buffer(request), ec);
    ASSERT_FALSE(ec) << "idle connection " << i << ": " << ec.message();
    idle.push_back(std::move(socket));
  }
  int answered = 0;
  auto answer = [](asio::ip::tcp::socket* s, int* answered) -> aio::Awaitable<void> {
    char head[12];
    auto [ec, n] = co_await asio::async_read(*s, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    if (!ec && std::string_view(head, n) == "HTTP/1.1 200") ++*answered;
  };
  for (auto& s : idle) asio::co_spawn(ctx_, answer(s.get(), &answered), asio::detached);
  ASSERT_TRUE(support::run_until(
      ctx_, [&] { return answered == 230; }, 30.0))
      << answered << " answered";

  // The API answers: its connection, accepted after all of them, is kept.
  const auto status = call({.target = "/api/status"});
  EXPECT_EQ(status.result_int(), 200);
  // The broadcasting software connects and publishes.
  std::vector<support::RtmpTestClient::Message> replies;
  auto publish = [](uint16_t port, std::vector<support::RtmpTestClient::Message>* out) -> aio::Awaitable<void> {
    auto client = co_await support::RtmpTestClient::connect(port);
    co_await client->handshake();
    *out = co_await client->publish("live", "key");
  };
  await(publish(ingest_port(), &replies));
  ASSERT_FALSE(replies.empty());
  EXPECT_EQ(support::RtmpTestClient::command_name(replies.back()), "onStatus");
  // And descriptors are left over.
  EXPECT_LT(support::open_fd_count(), base + 400 - 20);
}

TEST_F(EntryTest, RunServesTheApplicationAloneBehindTheGuardUntilInterrupted) {
  make();
  support::LogCapture logs;
  std::thread serving([&] { c().run(); });  // the controller's loop, on that thread
  ASSERT_TRUE(support::wait_for_port(web_port(), 20.0));
  asio::io_context io;
  support::HttpResponse foreign, wrong;
  auto ask = [](uint16_t port, support::HttpCall call, support::HttpResponse* out) -> aio::Awaitable<void> {
    *out = co_await support::http_request(port, std::move(call));
  };
  support::run(
      io, ask(web_port(), {.method = "POST", .target = "/api/stop", .headers = {{"Host", "evil.example"}}}, &foreign));
  support::run(io, ask(web_port(), {.method = "PUT", .target = "/api/stop"}, &wrong));
  ::kill(::getpid(), SIGTERM);
  serving.join();
  EXPECT_EQ(foreign.result_int(), 421);
  EXPECT_EQ(wrong.result_int(), 405);
  EXPECT_TRUE(logs.contains(spdlog::level::info, "Serving on http://127.0.0.1:" + std::to_string(web_port())));
  EXPECT_FALSE(support::accepts_connections(web_port()));
  EXPECT_FALSE(support::ControllerProbe::running(c()).load()) << "run neither starts nor stops the controller";
  EXPECT_FALSE(logs.contains(spdlog::level::info, "Quillhaven server stopped"));
}

// The console entry on free ports, in a thread of its own, ended by a signal.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("APPDATA")) saved_appdata_ = v;
    ::setenv("APPDATA", dir_.path().c_str(), 1);
    config_.web_port = support::free_port();
    do {
      config_.ingest_port = support::free_port();
    } while (config_.ingest_port == config_.web_port);
  }
  void TearDown() override {
    // The console entry set the console's format and level: put them back.
    log::console_sink()->set_formatter(log::make_formatter(log::kDefaultPattern));
    log::console_sink()->set_level(spdlog::level::info);
    if (saved_appdata_) {
      ::setenv("APPDATA", saved_appdata_->c_str(), 1);
    } else {
      ::unsetenv("APPDATA");
    }
  }
  // Runs the console entry until both ports answer, asks the API once, sends SIGTERM.
  void run_until_sigterm(bool silent) {
    std::exception_ptr failure;
    std::thread entry([&] {
      try {
        run_main(config_, silent);
      } catch (...) {
        failure = std::current_exception();
      }
    });
    const auto web = static_cast<uint16_t>(config_.web_port);
    const auto ingest = static_cast<uint16_t>(config_.ingest_port);
    EXPECT_TRUE(support::wait_for_port(web, 20.0));
    EXPECT_TRUE(support::wait_for_port(ingest, 20.0));
    asio::io_context io;
    support::HttpResponse res;
    auto ask = [](uint16_t port, support::HttpResponse* out) -> aio::Awaitable<void> {
      *out = co_await support::http_request(port, {.method = "POST", .target = "/api/start"});
    };
    support::run(io, ask(web, &res));
    EXPECT_EQ(res.result_int(), 200);
    ::kill(::getpid(), SIGTERM);
    entry.join();
    EXPECT_EQ(failure, nullptr);
    EXPECT_FALSE(support::accepts_connections(web));
    EXPECT_FALSE(support::accepts_connections(ingest));
  }

  support::TempDir dir_;
  ControllerConfig config_;

 private:
  std::optional<std::string> saved_appdata_;
};

TEST_F(ConsoleTest, SilentPrintsAndLogsNothingAndSigtermEndsTheRunCleanly) {
  support::LogCapture logs;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  run_until_sigterm(true);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  EXPECT_TRUE(logs.lines().empty()) << logs.dump();
}

TEST_F(ConsoleTest, PrintsTheBannerLogsInTheConsoleFormatAndSaysNothingOnASingleInterrupt) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  run_until_sigterm(false);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();

  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 11u) << out;
  EXPECT_EQ(lines.front(), "");
  EXPECT_EQ(lines.back(), "");
  auto columns = [](const std::string& s) {
    return std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
  };
  for (size_t i = 1; i + 1 < lines.size(); ++i) EXPECT_EQ(columns(lines[i]), 64) << lines[i];
  EXPECT_EQ(
      lines[1], "╔" + [] {
        std::string s;
        for (int i = 0; i < 62; ++i) s += "═";
        return s;
      }() + "╗");
  EXPECT_EQ(lines[2].find("║" + std::string(20, ' ') + "Quillhaven Server "), 0u) << lines[2];
  EXPECT_EQ(lines[4].find("║  HTTP Server:  http://127.0.0.1:3000 "), 0u) << lines[4];
  EXPECT_EQ(lines[5].find("║  RTMP Server:  rtmp://127.0.0.1:1935/live "), 0u) << lines[5];
  EXPECT_EQ(lines[6], "║" + std::string(62, ' ') + "║");
  EXPECT_EQ(lines[7].find("║  Open http://127.0.0.1:3000 in your browser "), 0u);
  EXPECT_EQ(lines[8].find("║  Configure OBS to stream to: rtmp://127.0.0.1:1935/live "), 0u);
  EXPECT_EQ(lines[9].find("╚"), 0u);
  EXPECT_EQ(out.find("Shutting down"), std::string::npos);

  // "%(asctime)s - %(name)s - %(levelname)s - %(message)s", from DEBUG on.
  const std::regex format(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - server - INFO - HTTP server started on http://127\.0\.0\.1:\d+)");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(err, m, format)) << err;
  EXPECT_NE(err.find(" - server - INFO - Quillhaven server stopped"), std::string::npos) << err;
  EXPECT_EQ(err.find("Shutting down"), std::string::npos);
}

// Sends `signal` to the process at the first line that holds `text`, from
// the thread that logs it.
struct SignalAtLine : spdlog::sinks::base_sink<std::mutex> {
  SignalAtLine(std::string text, int signal) : text(std::move(text)), signal(signal) {}
  const std::string text;
  const int signal;
  bool sent = false;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (sent || std::string_view(msg.payload.data(), msg.payload.size()).find(text) == std::string_view::npos) return;
    sent = true;
    ::kill(::getpid(), signal);
  }
  void flush_() override {}
};

// A second signal while the first one's clean-up runs: a second SIGINT or
// SIGTERM ends the process at once, but a second SIGHUP does not, as a closed
// terminal sends it twice (the shell, then the kernel as the shell exits): the
// clean-up goes on to its end and the entry returns. Each row runs in a child
// of its own, whose code tells a return of the entry (7) from the process's
// own end at once (0).
TEST_F(ConsoleTest, ASecondHangUpDoesNotCutTheCleanUpShort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    int signal;
    int code;
    const char* err;
  };
  for (const Case& c : {Case{SIGHUP, 7, "Quillhaven server stopped.*the entry returned"}, Case{SIGINT, 0, ""},
                        Case{SIGTERM, 0, ""}}) {
    SCOPED_TRACE(::sigabbrev_np(c.signal));
    EXPECT_EXIT(
        {
          // The ingest's stop is a step of the clean-up, well before its end.
          log::add_sink(std::make_shared<SignalAtLine>("RTMP server stopped", c.signal));
          std::thread first([&] {
            if (support::wait_for_port(static_cast<uint16_t>(config_.ingest_port), 20.0)) ::kill(::getpid(), c.signal);
          });
          run_main(config_);
          first.join();
          std::fputs("the entry returned\n", stderr);
          std::_Exit(7);
        },
        ::testing::ExitedWithCode(c.code), c.err);
  }
}

// A hang-up or an interrupt that the process was started with ignored (nohup,
// a background job of a script) is neither caught nor let through by the
// console: it stays ignored while the run serves (3) and after the entry has
// returned (5), and the run serves on (4) until a signal that was not
// ignored ends it in order (7). Each row runs in a child of its own, where
// both dispositions are set before anything of the program reads them.
TEST_F(ConsoleTest, ASignalIgnoredAtTheStartStaysIgnored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::vector<int> ignored;
    int end;
  };
  for (const Case& c : {Case{{SIGHUP}, SIGINT}, Case{{SIGINT}, SIGHUP}, Case{{SIGHUP, SIGINT}, SIGTERM}}) {
    SCOPED_TRACE(std::string("ended by ") + ::sigabbrev_np(c.end));
    EXPECT_EXIT(
        {
          const auto still_ignored = [&] {
            return std::all_of(c.ignored.begin(), c.ignored.end(), [](int sig) {
              struct sigaction now {};
              return ::sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
            });
          };
          for (const int sig : {SIGHUP, SIGINT}) {
            const bool ignore = std::find(c.ignored.begin(), c.ignored.end(), sig) != c.ignored.end();
            std::signal(sig, ignore ? SIG_IGN : SIG_DFL);
          }
          std::thread signals([&] {
            if (!support::wait_for_port(static_cast<uint16_t>(config_.ingest_port), 20.0)) std::_Exit(2);
            if (!still_ignored()) std::_Exit(3);
            for (const int sig : c.ignored) ::kill(::getpid(), sig);
            if (!support::accepts_connections(static_cast<uint16_t>(config_.web_port))) std::_Exit(4);
            ::kill(::getpid(), c.end);
          });
          run_main(config_);
          signals.join();
          if (!still_ignored()) std::_Exit(5);
          std::fputs("the entry returned\n", stderr);
          std::_Exit(7);
        },
        ::testing::ExitedWithCode(7), "Quillhaven server stopped.*the entry returned");
  }
}

}  // namespace
}  // namespace qh
