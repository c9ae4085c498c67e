// The whole media path beside nginx-rtmp, on one live-paced stream.
//
// Ours: a paced publisher of our own (the raw test client: 60 fps video with
// audio, 8 Mbit/s, a keyframe every 2 s) -> the ingest -> one MediaSyncBuffer
// (its dispatch thread) -> one relay per destination -> in-process sinks. The
// ingest and the relays share one event loop thread ("media"); each released
// frame is posted to it, as the controller's frame dispatch does.
// Peer: the same publisher -> nginx-rtmp with `push` to the same number of sinks,
// at the same time as ours (its own publisher and sinks), so that both meet the
// same machine: on a shared machine the cost of a thread's wake-up varies several
// times over from one minute to the next.
//
// The publisher, the sinks, nginx's side and the figures are those of
// live_stream.hpp.
//
// A third wiring, the live bypass, is what a streamer's delay-0 path costs: the
// controller does not send live frames through the buffer's dispatch thread at
// a delay of 0 but forwards each one on the event loop thread straight from the
// ingest's callback. Its rows ("0.0s live") run the ingest and the relays on the
// one "media" thread, without a MediaSyncBuffer.
//
// Printed for 1 and 4 destinations, at a delay of 0 (through the buffer, and
// on the live bypass) and of 3 s:
//  - CPU seconds per delivered GB (bytes the sinks received): ours is the CPU of
//    the media thread and the dispatch thread; nginx's is its one process;
//  - added latency: arrival at the sink minus the send, minus the delay;
//  - release error: the buffer's release minus the moment the frame was due;
//  - CPU of the dispatch thread alone, in % of one core.
// The publisher and the sinks run on threads of their own, not counted.
//
//   make bench && ./build/bench/bench/media_path_bench [seconds] [repeats] [ours|nginx|both] [row]
// (a third argument runs one side only, for profiling; a fourth one row only:
// 1-buf0, 1-live, 1-buf3, 4-buf0, 4-live or 4-buf3). With QH_BENCH_TIDS set,
// the ids of our media and dispatch threads go to stderr (for strace -f).
#include "aio/log.hpp"
#include "aio/loop.hpp"
#include "buffer/ring_buffer.hpp"
#include "ingest/rtmp_server.hpp"
#include "live_stream.hpp"
#include "on_loop.hpp"
#include "relay/relay_forwarder.hpp"
#include "rtmp/flv.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

using namespace qh;
using namespace qh::bench;

namespace {

constexpr double kWarmS = 2.0;  // before the measured window (relays connect, nginx pushes)

// ---- our media path -----------------------------------------------------------

aio::Awaitable<void> forward(const std::vector<std::shared_ptr<RelayForwarder>>* relays, Packet p) {
  const bool video = p.media_type == "video";
  for (const auto& r : *relays) {
    if (video) {
      co_await r->send_video(p.data, p.pts.value_or(0));
    } else {
      co_await r->send_audio(p.data, p.pts.value_or(0));
    }
  }
}

aio::Awaitable<void> forward_config(const std::vector<std::shared_ptr<RelayForwarder>>* relays, bool video,
                                    SharedBytes body, int64_t ts) {
  for (const auto& r : *relays) {
    if (video) {
      co_await r->send_video(body, ts);
    } else {
      co_await r->send_audio(body, ts);
    }
  }
}

aio::Awaitable<void> forward_metadata(const std::vector<std::shared_ptr<RelayForwarder>>* relays, SharedBytes body) {
  for (const auto& r : *relays) co_await r->send_metadata(body);
}

// `bypass`: the live bypass (delay 0, no buffer) instead of the buffer.
Measure run_ours(int dests, int64_t delay_ms, bool bypass, double seconds, const Codec& codec) {
  Measure m;
  const double delay_s = static_cast<double>(delay_ms) / 1000.0;
  Sinks sinks(dests);
  aio::Loop media;
  media.start_thread("media");
  const pid_t media_tid = on_loop(media, [] { return this_tid(); });
  auto ex = media.executor();

  std::vector<std::shared_ptr<RelayForwarder>> relays;
  for (int i = 0; i < dests; ++i) relays.push_back(std::make_shared<RelayForwarder>(sinks.url(i), "bench"));
  std::atomic<bool> connected{true};
  run_on(media, [](std::vector<std::shared_ptr<RelayForwarder>>* rs, std::atomic<bool>* ok) -> aio::Awaitable<void> {
    for (auto& r : *rs) {
      if (!co_await r->connect()) ok->store(false);
    }
  }(&relays, &connected));
  if (!connected) {
    std::fprintf(stderr, "a relay did not connect to its sink\n");
    return m;
  }

  std::vector<double> release_errors;  // dispatch thread only while it runs
  release_errors.reserve(200000);
  auto release = [&](Packet p) {
    const double t = now_s();
    release_errors.push_back((t - (p.timestamp + delay_s)) * 1000.0);
    // The forwarding is posted to the loop; the dispatch thread never waits for it.
    asio::co_spawn(ex, forward(&relays, std::move(p)), asio::detached);
  };
  std::shared_ptr<MediaSyncBuffer> buffer;
  pid_t dispatch_tid = 0;  // the thread names itself as it starts
  if (!bypass) {
    buffer = MediaSyncBuffer::create(
        {.max_duration_seconds = 300.0, .delay_ms = delay_ms, .on_video_ready = release, .on_audio_ready = release});
    buffer->start();
    while ((dispatch_tid = find_thread("MediaSync-Dispa")) == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // What the media path does with a frame: codec headers straight to the
  // relays, media through the buffer, or on the live bypass, forwarded from
  // the loop thread that received it.
  auto intake = [&](bool video, MediaTagBody body, int64_t ts) {
    const auto info = video ? rtmp::video_tag_info(*body) : rtmp::VideoTagInfo{};
    if (video ? info.is_config : rtmp::audio_tag_is_config(*body)) {
      asio::co_spawn(ex, forward_config(&relays, video, std::move(body), ts), asio::detached);
      return;
    }
    Packet p;
    p.data = std::move(body);
    p.timestamp = now_s();
    p.pts = ts;
    p.keyframe = info.is_keyframe;
    if (bypass) {
      p.media_type = video ? "video" : "audio";
      asio::co_spawn(ex, forward(&relays, std::move(p)), asio::detached);
    } else if (video) {
      buffer->enqueue_video(std::move(p));
    } else {
      buffer->enqueue_audio(std::move(p));
    }
  };
  IngestCallbacks cb;
  cb.on_video = [&](const StreamId&, MediaTagBody body, int64_t ts) { intake(true, std::move(body), ts); };
  cb.on_audio = [&](const StreamId&, MediaTagBody body, int64_t ts) { intake(false, std::move(body), ts); };
  cb.on_metadata = [&](const StreamId&, MediaTagBody body, int64_t) {
    asio::co_spawn(ex, forward_metadata(&relays, std::move(body)), asio::detached);
  };
  IngestConfig cfg;
  cfg.bind_port = 0;
  auto ingest = on_loop(media, [&] { return IngestServer::create(ex, cfg, cb); });
  run_on(media, ingest->start());
  const uint16_t port = on_loop(media, [&] { return ingest->port(); });

  const auto plan = make_plan(kWarmS + delay_s + seconds + 0.3);
  Publisher pub;
  pub.codec = &codec;
  pub.plan = &plan;
  const auto started = pub.start_on(port);
  if (!started) return m;
  const double start = *started;
  if (std::getenv("QH_BENCH_TIDS")) std::fprintf(stderr, "media tid %d, dispatch tid %d\n", media_tid, dispatch_tid);

  // The window: after the warm-up and the delay, while frames go in and out.
  const double from = start + kWarmS + delay_s;
  std::this_thread::sleep_for(std::chrono::duration<double>(from - now_s()));
  auto dispatch_cpu = [&] { return dispatch_tid ? cpu_s(thread_cpu_clock(dispatch_tid)) : 0.0; };
  auto dispatch_sleeps = [&] { return dispatch_tid ? sleeps(dispatch_tid) : 0L; };
  const double c0 = cpu_s(thread_cpu_clock(media_tid)), d0 = dispatch_cpu();
  const long w0 = dispatch_sleeps(), mw0 = sleeps(media_tid);
  const int64_t b0 = sinks.bytes();
  const double t0 = now_s();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double c1 = cpu_s(thread_cpu_clock(media_tid)), d1 = dispatch_cpu();
  const long w1 = dispatch_sleeps(), mw1 = sleeps(media_tid);
  const int64_t b1 = sinks.bytes();
  const double t1 = now_s();

  if (!pub.finish()) return m;
  std::this_thread::sleep_for(std::chrono::duration<double>(delay_s + 0.5));
  if (buffer) buffer->stop();
  run_on(media, ingest->stop());
  run_on(media, [](std::vector<std::shared_ptr<RelayForwarder>>* rs) -> aio::Awaitable<void> {
    for (auto& r : *rs) co_await r->disconnect();
  }(&relays));
  sinks.stop();
  on_loop(media, [&] {
    relays.clear();
    ingest.reset();
  });
  media.stop();

  m.cpu_s = (c1 - c0) + (d1 - d0);
  m.dispatch_cpu_s = d1 - d0;
  m.dispatch_wakes = w1 - w0;
  m.media_wakes = mw1 - mw0;
  m.window_s = t1 - t0;
  m.gb = static_cast<double>(b1 - b0) / 1e9;
  collect_delivery(pub, sinks, delay_s, start + kWarmS, start + kWarmS + delay_s + seconds, m);
  std::vector<double> errors;
  for (double e : release_errors) errors.push_back(e);
  // Only the frames released after the warm-up.
  const size_t skip = std::min(errors.size(), static_cast<size_t>(kWarmS * (kFps + 1.0 / kAudioFrameS)));
  errors.erase(errors.begin(), errors.begin() + static_cast<std::ptrdiff_t>(skip));
  m.release_ms = spread(std::move(errors));
  m.ok = true;
  return m;
}

// What one empty timed wake of a thread costs on this machine now (a thread
// waiting 5 ms at a time on a condition, as the dispatch thread does when
// nothing is queued): CPU microseconds per wake.
double idle_wake_cost_us(double seconds) {
  double per_wake = NAN;
  std::thread t([&] {
    std::recursive_mutex m;
    std::condition_variable_any cv;
    const double c0 = cpu_s(CLOCK_THREAD_CPUTIME_ID);
    const double end = now_s() + seconds;
    long n = 0;
    std::unique_lock g(m);
    while (now_s() < end) {
      cv.wait_for(g, std::chrono::milliseconds(5));
      ++n;
    }
    per_wake = (cpu_s(CLOCK_THREAD_CPUTIME_ID) - c0) / static_cast<double>(n) * 1e6;
  });
  t.join();
  return per_wake;
}

// ---- report -------------------------------------------------------------------

struct Row {
  int dests = 0;
  int64_t delay_ms = 0;
  bool bypass = false;  // ours on the live bypass, not through the buffer
  Measure ours, nginx;
  std::string name() const {
    return std::to_string(dests) + (bypass ? "-live" : "-buf" + std::to_string(delay_ms / 1000));
  }
  std::string label() const {
    char text[32];
    std::snprintf(text, sizeof text, "%.1fs %s", static_cast<double>(delay_ms) / 1000.0, bypass ? "live" : "buf");
    return text;
  }
};

void print_spread(const Spread& s) { std::printf(" %6.3f %6.3f %6.3f %7.3f", s.min, s.median, s.p99, s.max); }

void print_table(const std::vector<Row>& rows) {
  std::printf("\nCPU per delivered GB (ours: media thread + dispatch thread; nginx: its process)\n");
  std::printf("delay: 'buf' through the MediaSyncBuffer and its dispatch thread; 'live' on the live bypass\n");
  std::printf("%5s %9s | %9s %9s %6s | %14s %8s %9s | %13s | %8s\n", "dests", "delay", "ours s/GB", "nginx", "ratio",
              "dispatch %core", "wakes/s", "us/wake", "media wakes/s", "MB out");
  for (const auto& r : rows) {
    const double ratio = r.ours.cpu_per_gb() / r.nginx.cpu_per_gb();
    const double w = r.ours.window_s > 0 ? static_cast<double>(r.ours.dispatch_wakes) / r.ours.window_s : NAN;
    std::printf(
        "%5d %9s | %9.2f %9.2f %6.2f | %14.2f %8.0f %9.1f | %13.0f | %8.1f\n", r.dests, r.label().c_str(),
        r.ours.cpu_per_gb(), r.nginx.cpu_per_gb(), ratio,
        r.ours.window_s > 0 ? r.ours.dispatch_cpu_s / r.ours.window_s * 100.0 : NAN, w,
        r.ours.dispatch_wakes > 0 ? r.ours.dispatch_cpu_s / static_cast<double>(r.ours.dispatch_wakes) * 1e6 : NAN,
        r.ours.window_s > 0 ? static_cast<double>(r.ours.media_wakes) / r.ours.window_s : NAN, r.ours.gb * 1000.0);
  }
  std::printf("\nAdded latency, ms (arrival at the sink - send - delay): min median p99 max\n");
  std::printf("%5s %9s | %-30s | %-30s | %s\n", "dests", "delay", "ours", "nginx", "arrived ours/nginx");
  for (const auto& r : rows) {
    std::printf("%5d %9s |", r.dests, r.label().c_str());
    print_spread(r.ours.latency_ms);
    std::printf(" |");
    print_spread(r.nginx.latency_ms);
    std::printf(" | %zu/%zu %zu/%zu\n", r.ours.arrived, r.ours.expected, r.nginx.arrived, r.nginx.expected);
  }
  std::printf("\nRelease error after due, ms (ours): median p99 max\n");
  for (const auto& r : rows) {
    if (r.bypass) continue;  // no buffer on that road
    std::printf("%5d %9s | %6.3f %6.3f %7.3f  (%zu frames)\n", r.dests, r.label().c_str(),
                r.ours.release_ms.median, r.ours.release_ms.p99, r.ours.release_ms.max, r.ours.release_ms.n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = parse_args(argc, argv);
  log::console_sink()->set_level(std::getenv("QH_BENCH_LOG") ? spdlog::level::debug : spdlog::level::warn);

  support::TempDir dir;
  const auto codec = stream_codec(dir, args);
  if (!codec) return 1;
  std::printf("load average at start: %s; an empty 5 ms timed wake costs %.1f us of CPU\n", load_average().c_str(),
              idle_wake_cost_us(2.0));
  std::fflush(stdout);

  bool ok = true;
  for (int rep = 0; rep < args.repeats; ++rep) {
    std::vector<Row> rows;
    for (int dests : {1, 4}) {
      for (const auto& [delay_ms, bypass] : {std::pair{int64_t{0}, false}, std::pair{int64_t{0}, true},
                                             std::pair{int64_t{3000}, false}}) {
        Row r;
        r.dests = dests;
        r.delay_ms = delay_ms;
        r.bypass = bypass;
        if (!args.only_row.empty() && args.only_row != r.name()) continue;
        ok = side_by_side(
                 args, [&] { return run_ours(dests, delay_ms, bypass, args.seconds, *codec); },
                 [&] { return run_nginx(dests, args.seconds, *codec, kWarmS + delay_ms / 1000.0); }, r.ours, r.nginx) &&
             ok;
        std::printf("  run: %d destination(s), delay %s: ours %.2f, nginx %.2f CPU s/GB (load %s)\n", dests,
                    r.label().c_str(), r.ours.cpu_per_gb(), r.nginx.cpu_per_gb(), load_average().c_str());
        std::fflush(stdout);
        rows.push_back(std::move(r));
      }
    }
    std::printf("\n==== repeat %d of %d ====", rep + 1, args.repeats);
    print_table(rows);
    std::printf("load average at end: %s; an empty 5 ms timed wake costs %.1f us of CPU\n", load_average().c_str(),
                idle_wake_cost_us(2.0));
    std::fflush(stdout);
  }
  return ok ? 0 : 1;
}
