// The three monitors: the connection watchdog and the freeze monitor on a fake
// clock with fake connections and a fake stack recorder (and once with the real
// recorder and a loop really stalled), the health line through its formatter,
// and the reporter of a controller stopped and quickly started again.
#include "controller/monitors.hpp"

#include "aio/task.hpp"
#include "infra/freeze_recorder.hpp"
#include "support/controller_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/loop_fixture.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <thread>

// Where the event loop stands still in the real stall test; its name must show
// in the dump. Outside any namespace and not inlined, so that the frame is its own.
extern "C" __attribute__((noinline)) void quillhaven_monitor_stall_here(std::atomic<bool>* release) {
  while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The empty asm claims to touch all memory, so the compiler must keep it after the loop and
  // cannot treat the end of the function as empty.
  asm volatile("" ::: "memory");
}

namespace qh {
namespace {

using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

// ============================================================================
// Connection watchdog
// ============================================================================

class WatchdogTest : public ::testing::Test {
 protected:
  // One connection as the watchdog sees it. An empty `last_packet_time` stands for no message yet,
  // an empty `start_mono` for a handshake not finished. `fail_departure` makes `depart` throw, and
  // `closed` records that the socket was closed.
  struct FakeConn {
    std::string id;
    std::optional<double> last_packet_time;
    std::optional<double> start_mono;
    bool fail_departure = false;
    bool closed = false;
  };

  // Wires the watchdog to this fixture. The lambdas hold `this` and the clock and flag go in by
  // address, so the task must not run after the fixture is gone. The list is rebuilt from `conns`
  // at each call, so a test can add, change or erase connections between two passes.
  monitors::WatchdogInputs inputs() {
    monitors::WatchdogInputs in;
    in.clock = &clock;
    in.running = &running;
    in.connections = [this] {
      ++list_reads;
      std::vector<monitors::WatchedConnection> out;
      for (auto& conn : conns) {
        monitors::WatchedConnection w;
        w.stream_id = conn->id;
        w.last_packet_time = conn->last_packet_time;
        w.start_mono = conn->start_mono;
        // A pointer to the heap object, not to the vector's element: it stays valid when `conns`
        // grows, but not once its entry is erased.
        FakeConn* c = conn.get();
        w.depart = [this, c] { return depart(c); };
        w.close = [this, c] {
          c->closed = true;
          events.push_back("close " + c->id);
        };
        out.push_back(std::move(w));
      }
      return out;
    };
    in.report_incident = [this](const std::string& kind, const std::string& detail) {
      events.push_back("incident " + kind + ": " + detail);
    };
    return in;
  }
  // The event is recorded before the throw, so a refused departure still shows in `events`. What
  // then must be missing is the "close" that would have followed it.
  aio::Awaitable<void> depart(FakeConn* c) {
    events.push_back("depart " + c->id);
    if (c->fail_departure) throw std::runtime_error("departure refused");
    co_return;
  }
  // The returned reference survives later calls, because the vector holds pointers and moves just
  // those when it grows. It dies with its entry in `conns`.
  FakeConn& add(std::string id, std::optional<double> last, std::optional<double> start) {
    conns.push_back(std::make_unique<FakeConn>(FakeConn{std::move(id), last, start}));
    return *conns.back();
  }
  void spawn() { task = aio::Task::spawn(ctx.get_executor(), "watchdog", monitors::run_connection_watchdog(inputs())); }
  // The clock moves one second at a time, so that each 10 s pause ends on its due second and a
  // long advance runs every pass in between instead of one late pass.
  void advance(double s) { support::advance(ctx, clock, s, 1.0); }
  size_t count(const std::string& event) const { return std::count(events.begin(), events.end(), event); }

  asio::io_context ctx;
  aio::FakeClock clock{1000.0};
  std::atomic<bool> running{true};
  std::vector<std::unique_ptr<FakeConn>> conns;
  std::vector<std::string> events;
  int list_reads = 0;
  aio::Task task;
  support::LogCapture logs;
};

// The limit is strict: a silence of 120 s passes, and with one pass each 10 s the drop comes at
// 130 s.
TEST_F(WatchdogTest, SilenceOfExactly120sIsKeptAndDroppedAtTheFirstPassBeyond) {
  add("stream_1", 1000.0, 990.0);
  spawn();
  advance(120);  // passes at 1010 ... 1120: the last one sees exactly 120 s
  EXPECT_EQ(list_reads, 12);
  EXPECT_TRUE(events.empty());
  // The pass at 1130 sees 1130 - 1000 = 130 s. The incident is reported first, then the departure
  // is awaited, and the socket is closed last.
  advance(10);
  EXPECT_EQ(events, (std::vector<std::string>{
                        "incident ingest_stalled: stream_1 muet depuis plus de 120s \u2014 deconnexion forcee",
                        "depart stream_1", "close stream_1"}));
  EXPECT_EQ(logs.count(warn, "Watchdog: stream stream_1 silent for >120s \u2014 forcing disconnect"), 1u)
      << logs.dump();
  // Clearing the flag does not wake the watchdog. It sees the flag when its pause ends, hence one
  // more interval before the task is done.
  running = false;
  advance(10);
  EXPECT_TRUE(task.done());
}

// With no message to measure from, silence counts from `start_mono` and the limit is 60 s: the
// pass at 1060 sees exactly 60 and keeps the connection, the one at 1070 sees 70 and drops it.
// With neither time set there is nothing to measure, and the connection stays.
TEST_F(WatchdogTest, NoMessageAfterTheHandshakeIsDroppedAfter60sAndTheHandshakeNever) {
  add("stream_1", std::nullopt, 1000.0);        // handshake done, never a message
  add("stream_2", std::nullopt, std::nullopt);  // still in its handshake
  spawn();
  advance(60);
  EXPECT_TRUE(events.empty());
  advance(10);
  EXPECT_EQ(count("depart stream_1"), 1u);
  // The line names the 120 s time-out, also under the 60 s rule.
  EXPECT_TRUE(logs.contains(warn, "Watchdog: stream stream_1 silent for >120s")) << logs.dump();
  // The fake list does not shrink by itself when a connection departs. Without this, stream_1
  // would be dropped again at each of the next hundred passes.
  conns.erase(conns.begin());
  advance(1000);
  EXPECT_EQ(count("depart stream_2"), 0u);
  running = false;
  advance(10);
}

// The first pass, at 1010, sees 160 s of silence on the first two connections and 10 s on the
// third. The exception from stream_1 is caught per connection, so stream_2 is still handled in the
// same pass.
TEST_F(WatchdogTest, StaleConnectionsGoInListOrderAndAFailedDepartureLeavesItsSocketOpen) {
  auto& first = add("stream_1", 850.0, 840.0);
  first.fail_departure = true;
  add("stream_2", 850.0, 840.0);
  add("stream_3", 1000.0, 990.0);  // fresh enough
  spawn();
  advance(10);
  EXPECT_EQ(events, (std::vector<std::string>{
                        "incident ingest_stalled: stream_1 muet depuis plus de 120s \u2014 deconnexion forcee",
                        "depart stream_1",
                        "incident ingest_stalled: stream_2 muet depuis plus de 120s \u2014 deconnexion forcee",
                        "depart stream_2", "close stream_2"}));
  // Closing comes after a departure that succeeded; the exception skips it.
  EXPECT_FALSE(first.closed);
  EXPECT_EQ(logs.count(err, "Watchdog: error during forced disconnect: departure refused"), 1u) << logs.dump();
  // Still listed and still silent: the next pass tries again; the watchdog runs on.
  conns.erase(conns.begin() + 1);
  // Emptied so that the count below covers the second pass alone, at 1020, where stream_1 has been
  // silent for 170 s.
  events.clear();
  advance(10);
  EXPECT_EQ(count("depart stream_1"), 1u);
  EXPECT_FALSE(task.done());
  running = false;
  advance(10);
  EXPECT_TRUE(task.done());
}

// The flag is read between the pause and the pass. The poll first lets the task reach its pause;
// then the flag falls, and the connection list is not even read, although a pass at 1010 would
// have found stream_1 stale.
TEST_F(WatchdogTest, AStopDuringThePauseEndsItWithoutAPass) {
  add("stream_1", 0.0, 0.0);  // long silent
  spawn();
  support::poll(ctx);
  running = false;
  advance(10);
  EXPECT_TRUE(task.done());
  EXPECT_EQ(list_reads, 0);
  EXPECT_TRUE(events.empty());
}

// ============================================================================
// Freeze monitor
// ============================================================================

// Dumps once when the loop stayed away `after_s` since the last arm, as the
// real recorder's one-shot timer does; counts what it is asked.
class FakeRecorder : public monitors::StackRecorder {
 public:
  // `closes` belongs to the fixture, since the monitor owns the recorder and a test must still
  // read the count after the recorder is gone.
  FakeRecorder(aio::Clock& clock, int& closes) : clock_(clock), closes_(closes) {}
  void arm() override { armed_at_ = clock_.monotonic(); }
  // Empty when not armed, or when less than 2 s have passed since the last arm. Handing out a dump
  // disarms the recorder, so a second call gets nothing until the next `arm`.
  std::string collect() override {
    if (!armed_at_ || clock_.monotonic() - *armed_at_ < 2.0) return "";
    armed_at_.reset();
    return "Thread 1 \"loop\":\n  #0 stalled_here";
  }
  void close() override { ++closes_; }

 private:
  aio::Clock& clock_;
  int& closes_;
  std::optional<double> armed_at_;
};

class FreezeMonitorTest : public ::testing::Test {
 protected:
  // Starts one run and polls until the monitor sleeps, so that its next wake is due 0.1 s from
  // now; `late_wake` counts on that. A test may call it again after `stop_run`: each run makes its
  // own recorder, while `closes` adds up over the runs.
  void start_run() {
    running = true;
    monitors::FreezeMonitorInputs in;
    in.clock = &clock;
    in.running = &running;
    in.make_recorder = [this] { return std::make_unique<FakeRecorder>(clock, closes); };
    in.delay_and_mode = [] { return std::pair<int64_t, std::string>(5000, "delayed"); };
    task = aio::Task::spawn(ctx.get_executor(), "freeze", monitors::run_freeze_monitor(std::move(in)));
    support::poll(ctx);
  }
  // One tick of 0.1 s is enough for the monitor to wake and see the flag.
  void stop_run() {
    running = false;
    support::advance(ctx, clock, 0.1, 0.1);
    ASSERT_TRUE(task.done());
  }
  // The loop comes back `late` seconds after the wake was due.
  void late_wake(double late) {
    // One jump, not small steps: for `late` = 5.0 the clock moves 5.1 s before the loop runs, so a
    // wake due after 0.1 s comes 5.0 s late. Stepping would wake the monitor on time at each tick.
    clock.advance(0.1 + late);
    support::poll(ctx);
    support::advance(ctx, clock, 0.1, 0.1);  // one ordinary tick after it
  }

  asio::io_context ctx;
  aio::FakeClock clock{0.0};
  std::atomic<bool> running{false};
  int closes = 0;
  aio::Task task;
  support::LogCapture logs;
};

// 0.25 s late gives a line and 0.20 s gives none. Even the 1.0 s case leaves just 1.1 s since the
// last arm, below the fake recorder's 2 s, so no stack is dumped.
TEST_F(FreezeMonitorTest, LagThreshold) {
  struct Case {
    double late;
    size_t lines;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{{0.30, 1, "[loop-lag] application figée 300 ms (delay=5000ms mode=delayed)"},
                                         {0.25, 1, "[loop-lag] application figée 250 ms (delay=5000ms mode=delayed)"},
                                         {0.20, 0, "[loop-lag]"},
                                         {1.0, 1, "[loop-lag] application figée 1000 ms"}}) {
    SCOPED_TRACE(c.late);
    // The capture is shared by all the cases; without this, lines of the one before would be
    // counted again.
    logs.clear();
    start_run();
    late_wake(c.late);
    EXPECT_EQ(logs.count(info, "[loop-lag]"), c.lines) << logs.dump();
    EXPECT_EQ(logs.count(info, c.text), c.lines) << logs.dump();
    EXPECT_FALSE(logs.contains_text("[freeze-stack]"));
    stop_run();
  }
}

// The cap of three applies to the stack dumps alone; each stall still gets its lag line, written
// before the dump.
TEST_F(FreezeMonitorTest, LongStallsDumpTheStacksThreeTimesPerRun) {
  start_run();
  late_wake(5.0);
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u) << logs.dump();
  EXPECT_EQ(lines[0].text, "[loop-lag] application figée 5000 ms (delay=5000ms mode=delayed)");
  EXPECT_EQ(lines[1].text,
            "[freeze-stack] pile des threads relevée pendant le gel (1/3) :\nThread 1 \"loop\":\n  #0 stalled_here");
  EXPECT_EQ(lines[1].level, info);
  late_wake(3.0);
  late_wake(2.5);
  EXPECT_EQ(logs.count(info, "(3/3) :"), 1u);
  late_wake(4.0);  // the fourth: the lag line only
  EXPECT_EQ(logs.count(info, "[loop-lag]"), 4u);
  EXPECT_EQ(logs.count(info, "[freeze-stack]"), 3u);
  stop_run();
  EXPECT_EQ(closes, 1);

  // A new run counts from 1 again.
  logs.clear();
  // The dump counter belongs to the run, not to the process. A wake 2.0 s late means 2.1 s since
  // the arm, enough for a dump.
  start_run();
  late_wake(2.0);
  EXPECT_EQ(logs.count(info, "[freeze-stack] pile des threads relevée pendant le gel (1/3)"), 1u) << logs.dump();
  stop_run();
  EXPECT_EQ(closes, 2);
}

// Cancelling ends the sleep with an error instead of a wake. The recorder must still be closed,
// exactly once, and nothing may be logged as a lag or a failure.
TEST_F(FreezeMonitorTest, ACancellationClosesTheRecorderSilently) {
  start_run();
  task.cancel();
  support::poll(ctx);
  EXPECT_TRUE(task.done());
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(logs.lines().empty()) << logs.dump();
}

// The real recorder, on the real clock: a loop that really stands still.
class RealRecorder : public monitors::StackRecorder {
 public:
  // The timer is shared with the test, which reads its dump count from another thread while the
  // monitor owns this recorder.
  explicit RealRecorder(std::shared_ptr<platform::StackDumpTimer> timer)
      : recorder_(StreamController::FREEZE_STACK_AFTER_S, std::move(timer)) {}
  void arm() override { recorder_.arm(); }
  std::string collect() override { return recorder_.collect(); }
  void close() override { recorder_.close(); }

 private:
  infra::FreezeStackRecorder recorder_;
};

// Two threads take part: one runs the loop and gets stuck in the stall function, while the test's
// own thread waits for the dump, releases the loop and then checks the log.
TEST(FreezeMonitorReal, TheDumpHoldsTheStalledThreadsFrames) {
  support::LogCapture logs;
  asio::io_context io;
  auto timer = std::make_shared<platform::StackDumpTimer>();
  std::atomic<bool> running{true};
  std::atomic<bool> release{false};
  monitors::FreezeMonitorInputs in;
  in.clock = &aio::system_clock();
  in.running = &running;
  in.make_recorder = [timer] { return std::make_unique<RealRecorder>(timer); };
  in.delay_and_mode = [] { return std::pair<int64_t, std::string>(0, "live"); };
  auto task = aio::Task::spawn(io.get_executor(), "freeze", monitors::run_freeze_monitor(std::move(in)));
  // The loop stands still once the monitor has ticked a few times.
  asio::steady_timer later(io);
  later.expires_after(std::chrono::milliseconds(300));
  // The handler blocks the thread that runs the loop, so the monitor cannot arm the recorder again
  // and the timer runs out during the stall.
  later.async_wait([&](const boost::system::error_code&) { quillhaven_monitor_stall_here(&release); });

  std::thread loop([&] {
    // The dump is searched for this name. It has 15 characters, the longest a Linux thread name
    // may be; a longer one would be refused and not set.
    pthread_setname_np(pthread_self(), "qh-monitor-loop");
    io.run_for(std::chrono::seconds(60));
  });
  // Let the loop go once the dump is written (a safety limit, not a timing).
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (timer->dumps() == 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Set even when no dump came in time: the stall function has no limit of its own, and the join
  // below would otherwise wait for ever.
  release = true;
  // The dump is written during the stall, but its log line comes from the monitor after the loop
  // resumes. Clearing `running` before that line appears could end the monitor without it.
  while (!logs.contains_text("[freeze-stack]") && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  running = false;
  // Joined before the first ASSERT: a failed one returns from the test, and destroying a thread
  // still joinable would terminate the process.
  loop.join();

  ASSERT_EQ(timer->dumps(), 1u);
  const auto lines = logs.lines();
  auto stack =
      std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.text.starts_with("[freeze-stack]"); });
  ASSERT_NE(stack, lines.end()) << logs.dump();
  // Makes `stack - 1` below a valid position.
  ASSERT_NE(stack, lines.begin());
  EXPECT_TRUE((stack - 1)->text.starts_with("[loop-lag] application figée ")) << logs.dump();
  const std::string& dump = stack->text;
  EXPECT_TRUE(dump.starts_with("[freeze-stack] pile des threads relevée pendant le gel (1/3) :\n")) << dump;
  const auto at = dump.find("\"qh-monitor-loop\"");
  ASSERT_NE(at, std::string::npos) << dump;
  // Cuts out the part of the dump from this thread's name to the next thread, or to the end when
  // it is the last. The stall function must be in this stack; finding it elsewhere in the dump
  // would prove nothing.
  const auto next_thread = dump.find("\nThread ", at);
  const std::string loop_stack =
      dump.substr(at, next_thread == std::string::npos ? std::string::npos : next_thread - at);
  EXPECT_NE(loop_stack.find("quillhaven_monitor_stall_here"), std::string::npos) << dump;
}

// ============================================================================
// Health line
// ============================================================================

constexpr const char* kIdle =
    "[health] OK | streams=0 relays=0/0 | buf=0s rx=0fps tx=0fps rx_total=0 tx_total=0 | inflight=30";

// One line from fresh baselines, 60 s after the reporter began.
std::string line_of(const monitors::HealthSnapshot& s) {
  monitors::HealthState st;
  auto line = monitors::health_tick(st, s, 60.0);
  return line ? *line : "<none>";
}

TEST(HealthLine, Table) {
  using S = monitors::HealthSnapshot;
  // One stream with one relay up, so NO_RELAY stays out and the cases differ by span against
  // threshold. The threshold is the delay or the instant window plus 20 s, but at least 60 s: a
  // delay of 30 s gives 60, one of 60 s gives 80. The span must exceed it in milliseconds, though
  // the line shows whole seconds: 80001 ms is flagged and printed as 80s.
  auto running_buffer = [](int64_t span_ms, int64_t delay_ms, int64_t standby_ms = 0) {
    S s;
    s.n_streams = 1;
    s.relays_up = 1;
    s.max_span_ms = span_ms;
    s.delay_ms = delay_ms;
    s.standby_target_ms = standby_ms;
    return s;
  };
  struct Case {
    const char* name;
    S snap;
    std::string line;
  };
  S queued_dropped;
  queued_dropped.bypass_queued = 4;
  queued_dropped.dropped_no_relay = 9;
  S dropped_only;
  dropped_only.dropped_no_relay = 9;
  S every_flag;
  // Every flag has its cause here: no relay up, as `relays_rc` does not count as one, and a span
  // of 90 s over the 60 s floor. The drop sums show in full against the zero baselines.
  every_flag.n_streams = 1;
  every_flag.relays_rc = 1;
  every_flag.max_span_ms = 90000;
  every_flag.delay_ms = 2000;
  every_flag.saturated_polls = 3;
  every_flag.bypass_dropped = 2;
  every_flag.target_drop_sum = 7;
  every_flag.kf_wait_sum = 5;
  S no_buffer_no_relay;  // a publisher whose buffer is not started
  S half_delay;
  // Any delay above zero raises the flag, while its seconds are cut, not rounded: 500 ms reads
  // DELAY=0s and 1500 ms reads DELAY=1s.
  half_delay.delay_ms = 500;
  S one_and_half;
  one_and_half.delay_ms = 1500;
  const std::vector<Case> cases = {
      {"idle", S{}, kIdle},
      {"span 61 s, delay 30 s: floor of 60 s", running_buffer(61000, 30000),
       "[health] BUF_HIGH(61s) DELAY=30s | streams=1 relays=1/0 | buf=61s rx=0fps tx=0fps rx_total=0 tx_total=0 | "
       "inflight=30"},
      {"span 61 s, delay 60 s: threshold 80 s", running_buffer(61000, 60000),
       "[health] DELAY=60s | streams=1 relays=1/0 | buf=61s rx=0fps tx=0fps rx_total=0 tx_total=0 | inflight=30"},
      {"span exactly the threshold", running_buffer(80000, 60000),
       "[health] DELAY=60s | streams=1 relays=1/0 | buf=80s rx=0fps tx=0fps rx_total=0 tx_total=0 | inflight=30"},
      {"span just above the threshold", running_buffer(80001, 60000),
       "[health] BUF_HIGH(80s) DELAY=60s | streams=1 relays=1/0 | buf=80s rx=0fps tx=0fps rx_total=0 tx_total=0 | "
       "inflight=30"},
      {"instant window 120 s: threshold 140 s", running_buffer(140000, 0, 120000),
       "[health] OK | streams=1 relays=1/0 | buf=140s rx=0fps tx=0fps rx_total=0 tx_total=0 | inflight=30"},
      {"instant window 120 s, above", running_buffer(140001, 0, 120000),
       "[health] BUF_HIGH(140s) | streams=1 relays=1/0 | buf=140s rx=0fps tx=0fps rx_total=0 tx_total=0 | "
       "inflight=30"},
      {"delay 1.5 s", one_and_half,
       "[health] DELAY=1s | streams=0 relays=0/0 | buf=0s rx=0fps tx=0fps rx_total=0 tx_total=0 | inflight=30"},
      {"delay 0.5 s", half_delay,
       "[health] DELAY=0s | streams=0 relays=0/0 | buf=0s rx=0fps tx=0fps rx_total=0 tx_total=0 | inflight=30"},
      {"every flag, in order", every_flag,
       "[health] NO_RELAY BUF_HIGH(90s) DELAY=2s BYPASS_OVERFLOW(3) BYPASS_DROP(2) TARGET_DROP(7) KF_WAIT(5) | "
       "streams=1 relays=0/1 | buf=90s rx=0fps tx=0fps rx_total=0 tx_total=0 | inflight=30"},
      {"no running buffer: no NO_RELAY", no_buffer_no_relay, kIdle},
      {"queued before dropped", queued_dropped, std::string(kIdle) + " queued=4 dropped=9"},
      {"dropped alone", dropped_only, std::string(kIdle) + " dropped=9"},
  };
  for (const Case& c : cases) EXPECT_EQ(line_of(c.snap), c.line) << c.name;
}

TEST(HealthLine, RatesRebaseOnTheFirstVideoOfEachCounterGeneration) {
  monitors::HealthState st;
  monitors::HealthSnapshot s;
  // Video starts between two ticks: the first tick that sees it writes nothing.
  s.rx = 2580;
  s.tx = 5000;
  // This tick sets the baselines. Without it, the 2580 frames would be spread over the whole 60 s
  // and give a false 43 fps.
  EXPECT_EQ(monitors::health_tick(st, s, 60.0), std::nullopt);
  s.rx += 3600;  // 60 fps
  s.tx += 6300;  // 105 fps (video and audio)
  auto line = monitors::health_tick(st, s, 120.0);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("rx=60fps tx=105fps rx_total=6180 tx_total=11300"), std::string::npos) << *line;

  // A publisher connects: the counters start again. Before its video, the
  // line shows no negative rate.
  s.counters_session = 1;
  // Both counters fall, rx from 6180 to 0. A plain difference would give -103 fps, but the rates
  // must read 0 while the totals show the new counters as they are.
  s.rx = 0;
  s.tx = 12;
  line = monitors::health_tick(st, s, 180.0);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("rx=0fps tx=0fps rx_total=0 tx_total=12"), std::string::npos) << *line;
  // Its first video: a rebase and no line; the next line has the new rates.
  s.rx = 100;
  s.tx = 200;
  // The new counter generation gets its own silent tick, so the next rates are measured from 100
  // and 200: 1800 more frames in 60 s make 30 fps.
  EXPECT_EQ(monitors::health_tick(st, s, 240.0), std::nullopt);
  s.rx += 1800;
  s.tx += 1800;
  line = monitors::health_tick(st, s, 300.0);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("rx=30fps tx=30fps"), std::string::npos) << *line;
}

TEST(HealthLine, RatesRoundHalvesToEvenAndDeltasCoverTheTimeSinceTheLastLine) {
  monitors::HealthState st;
  // Set by hand to skip the silent first tick, so that the line is measured from zero: 150 / 60 =
  // 2.5 goes to 2 and 210 / 60 = 3.5 to 4. Rounding halves up would give 3 for the first.
  st.seen_traffic = true;
  monitors::HealthSnapshot s;
  s.rx = 150;  // 2.5 fps over 60 s
  s.tx = 210;  // 3.5 fps
  s.target_drop_sum = 10;
  auto line = monitors::health_tick(st, s, 60.0);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("rx=2fps tx=4fps"), std::string::npos) << *line;
  EXPECT_NE(line->find("TARGET_DROP(10)"), std::string::npos) << *line;
  // A relay replaced: the sum falls; no flag, and the lower sum is the baseline.
  s.target_drop_sum = 3;
  // The sum went from 10 to 3. The fall raises no flag, but 3 is stored, so the rise to 5 below
  // counts as 2 and not as nothing.
  line = monitors::health_tick(st, s, 120.0);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->find("TARGET_DROP"), std::string::npos) << *line;
  s.target_drop_sum = 5;
  line = monitors::health_tick(st, s, 180.0);
  EXPECT_NE(line->find("TARGET_DROP(2)"), std::string::npos) << *line;
}

// ============================================================================
// The controller's reporter and watchdog
// ============================================================================

class ControllerMonitorsTest : public support::ControllerFixture {};

// The stop falls 30 s into the first reporter's minute. Had that reporter lived on, its line would
// come 30 s into the second run, and the new reporter's at 60 s would make two.
TEST_F(ControllerMonitorsTest, AfterAStopAndAQuickStartOneReporterWritesLines) {
  make({.monotonic = &sleeper_, .sleeper = &sleeper_});
  support::LogCapture logs;
  await(c().start());
  support::advance(ctx_, sleeper_, 30.0, 0.1);
  await(c().stop());
  await(c().start());
  support::advance(ctx_, sleeper_, 60.0, 0.1);
  EXPECT_EQ(logs.count(info, "[health]"), 1u) << logs.dump();
  EXPECT_EQ(logs.count(info, kIdle), 1u) << logs.dump();
  await(c().stop());
}

}  // namespace
}  // namespace qh
