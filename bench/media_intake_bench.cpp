// The controller's whole media path on a 6 Mbit/s stream (720p30 H.264 + AAC,
// a keyframe every 2 s), to 1, 3 and 6 relays publishing to in-process sinks,
// beside nginx-rtmp relaying the same stream with `push` to as many sinks in
// the same run.
//
// Ours: every tag through the intake (_recv_video / _recv_audio) on the event
// loop thread, then
//  - "bypass": at delay 0, the live bypass (one task per frame, the semaphore
//    place, the forwarding with its timestamps); once as fast as the relays
//    accept (the throughput), once at the stream's own pace;
//  - "buffer": at a delay of 1 s, the delay buffer, its dispatch thread, the
//    hand-over to the loop and the forwarding, at the stream's own pace (the
//    buffer releases on the clock, so this side cannot go faster).
// Peer: ffmpeg -re -c copy publishes the file at its pace to nginx-rtmp, which
// pushes it to as many streams of a second nginx (the sink there: its statistics
// count what arrives). Unpaced, nginx drops what its pushes cannot take at once,
// so only the paced runs compare.
//
// Printed: frames per second (tags taken in per second of wall time), CPU
// seconds per GB delivered (bytes the sinks received) and the MB delivered.
// Our CPU is the whole process less the sinks' thread; nginx's is its one
// process. Run it on a quiet machine: a shared one varies the figures from one
// run to the next.
//
//   make bench && ./build/bench/bench/media_intake_bench [seconds_of_media] [passes]
#include "aio/log.hpp"
#include "aio/loop.hpp"
#include "aio/task.hpp"
#include "controller/server.hpp"
#include "live_stream.hpp"
#include "on_loop.hpp"
#include "relay/relay_test_util.hpp"
#include "support/controller_probe.hpp"
#include "support/fake_rtmp_server.hpp"
#include "support/ffmpeg.hpp"
#include "support/nginx_rtmp.hpp"

#include <sys/resource.h>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

using namespace qh;
using qh::bench::now_s;
using qh::bench::on_loop;
using qh::bench::process_cpu_s;

namespace {

double rusage_cpu(int who) {
  rusage r{};
  getrusage(who, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// The sinks: one discarding RTMP server on a thread of its own.
struct Sinks {
  aio::Loop loop;
  std::unique_ptr<support::FakeRtmpServer> server;
  Sinks() {
    loop.start_thread("sinks");
    on_loop(loop, [&] {
      support::FakeRtmpServer::Script script;
      script.discard_after_publish = true;
      server = std::make_unique<support::FakeRtmpServer>(loop.executor(), script);
    });
  }
  ~Sinks() {
    on_loop(loop, [&] { server.reset(); });
    loop.stop();
  }
  int64_t bytes() { return on_loop(loop, [&] { return server->bytes_received(); }); }
  double cpu() { return on_loop(loop, [] { return rusage_cpu(RUSAGE_THREAD); }); }
};

struct Result {
  double fps = 0;
  double cpu_per_gb = 0;
  double delivered_mb = 0;
  bool ok = false;
};

void print(const std::string& name, const Result& r) {
  if (!r.ok) {
    std::printf("%-40s   failed\n", name.c_str());
    return;
  }
  std::printf("%-40s %10.0f %12.2f %10.1f\n", name.c_str(), r.fps, r.cpu_per_gb, r.delivered_mb);
}

void run_to_end(asio::io_context& ctx, aio::Awaitable<void> body) {
  auto task = aio::Task::spawn(ctx.get_executor(), "bench", std::move(body));
  while (!task.done()) ctx.run_one();
  if (auto e = task.exception()) std::rethrow_exception(e);
}

aio::Awaitable<void> connect_all(std::vector<RelayPtr> relays, bool* ok) {
  *ok = true;
  for (const auto& r : relays) *ok = co_await r->connect() && *ok;
}

// Feeds every tag `passes` times, timestamps running on: paced (each tag at its
// own time) or as fast as the relays take it (the backlog held under 1 MiB).
aio::Awaitable<void> feed(StreamController* c, std::vector<RelayPtr> relays, const std::vector<support::FlvTag>* tags,
                          int passes, int64_t pass_ms, bool paced) {
  auto ex = co_await asio::this_coro::executor;
  const double t0 = now_s();
  for (int pass = 0; pass < passes; ++pass) {
    for (const auto& t : *tags) {
      const int64_t ts = t.timestamp + pass * pass_ms;
      if (paced) {
        const double wait = t0 + static_cast<double>(ts) / 1000.0 - now_s();
        if (wait > 0) co_await aio::sleep(wait);
      }
      if (t.type == 9) {
        co_await c->_recv_video("stream_1", t.body, ts);
      } else if (t.type == 8) {
        co_await c->_recv_audio("stream_1", t.body, ts);
      }
      // Let the bypass tasks run, and keep the relays' backlog bounded.
      co_await asio::post(ex, asio::use_awaitable);
      for (const auto& r : relays) {
        while (RelayForwarderProbe(*r).pending_bytes() > (1 << 20)) co_await aio::sleep(0.0005);
      }
    }
  }
  // Everything out: the buffer empty, no bypass task left, no backlog.
  for (;;) {
    bool idle = support::ControllerProbe::bypass_queued(*c) == 0;
    for (const auto& [id, b] : support::ControllerProbe::stream_buffers(*c))
      idle = idle && b->stats().video.frames_buffered == 0;
    for (const auto& r : relays) idle = idle && RelayForwarderProbe(*r).pending_bytes() == 0;
    if (idle) break;
    co_await aio::sleep(0.001);
  }
}

Result run_ours(const std::vector<support::FlvTag>& tags, int destinations, int passes, int64_t pass_ms,
                int64_t delay_ms, bool paced) {
  Sinks sinks;
  asio::io_context ctx;
  auto c = std::make_unique<StreamController>(ctx.get_executor());
  support::ControllerProbe::event_loop(*c).store(std::make_shared<const aio::Executor>(ctx.get_executor()));
  std::vector<RelayPtr> relays;
  for (int i = 0; i < destinations; ++i) {
    relays.push_back(std::make_shared<RelayForwarder>(sinks.server->url(), "benchkey" + std::to_string(i)));
  }
  bool connected = false;
  run_to_end(ctx, connect_all(relays, &connected));
  Result r;
  if (!connected) return r;
  support::ControllerProbe::stream_relays(*c).insert_or_assign("stream_1", relays);
  c->_publish_relay_registry();
  support::ControllerProbe::delay_ms(*c) = delay_ms;
  c->_get_or_create_stream_buffer("stream_1")->start();

  const int64_t bytes0 = sinks.bytes();
  const double t0 = now_s(), cpu0 = rusage_cpu(RUSAGE_SELF), sink_cpu0 = sinks.cpu();
  run_to_end(ctx, feed(c.get(), relays, &tags, passes, pass_ms, paced));
  const double t1 = now_s(), cpu1 = rusage_cpu(RUSAGE_SELF), sink_cpu1 = sinks.cpu();
  const auto delivered = static_cast<double>(sinks.bytes() - bytes0);
  r.fps = static_cast<double>(tags.size()) * passes / (t1 - t0);
  r.cpu_per_gb = ((cpu1 - cpu0) - (sink_cpu1 - sink_cpu0)) / (delivered / 1e9);
  r.delivered_mb = delivered / 1e6;
  r.ok = delivered > 0;

  support::ControllerProbe::stream_buffers(*c).get("stream_1")->get()->stop();
  for (const auto& relay : relays) run_to_end(ctx, relay->disconnect());
  return r;
}

// The bytes an nginx has taken in so far (the first, whole-server figure of its
// statistics page).
int64_t nginx_bytes_in(support::NginxRtmp& nginx) {
  const std::string stat = nginx.stat();
  const auto at = stat.find("<bytes_in>");
  return at == std::string::npos ? 0 : std::stoll(stat.substr(at + 10));
}

// nginx relays to a second nginx, whose intake counts what arrives (nginx's
// push does not publish to the in-process sinks).
Result run_nginx(const std::string& flv, size_t tag_count, int destinations) {
  support::NginxRtmp sink({});
  std::vector<std::string> push;
  for (int i = 0; i < destinations; ++i) push.push_back(sink.url() + "/peer" + std::to_string(i));
  support::NginxRtmp nginx({.push = push});
  Result r;
  const double cpu0 = process_cpu_s(nginx.pid());
  const int64_t bytes0 = nginx_bytes_in(sink);
  const double t0 = now_s();
  std::string out;
  const int rc = support::run_command({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-i", flv,
                                       "-c", "copy", "-f", "flv", nginx.url() + "/peer"},
                                      &out, 600);
  // nginx forwards what it still holds.
  int64_t last = -1;
  for (int64_t now = nginx_bytes_in(sink); now != last; now = nginx_bytes_in(sink)) {
    last = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const double t1 = now_s() - 0.2;
  const auto delivered = static_cast<double>(last - bytes0);
  r.fps = static_cast<double>(tag_count) / (t1 - t0);
  r.cpu_per_gb = (process_cpu_s(nginx.pid()) - cpu0) / (delivered / 1e9);
  r.delivered_mb = delivered / 1e6;
  r.ok = rc == 0 && delivered > 0;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int media_s = argc > 1 ? std::atoi(argv[1]) : 8;
  int passes = argc > 2 ? std::atoi(argv[2]) : 0;
  log::console_sink()->set_level(spdlog::level::err);
  support::TempDir dir;
  ::setenv("APPDATA", dir.path().c_str(), 1);  // the controller's settings folder

  const std::string flv = dir.file("source.flv");
  std::printf("making %d s of 1280x720p30 H.264 + AAC at 6 Mbit/s...\n", media_s);
  auto args = support::ffmpeg_media_args({.seconds = static_cast<double>(media_s), .realtime = false});
  args.insert(args.end(), {"-b:v", "5872k", "-minrate", "5872k", "-maxrate", "5872k", "-bufsize", "3000k",
                           "-x264-params", "nal-hrd=cbr", "-f", "flv", flv});
  std::string out;
  if (support::run_command(args, &out, 300) != 0) {
    std::fprintf(stderr, "ffmpeg could not make the source file\n");
    return 1;
  }
  const auto tags = support::read_flv(flv);
  double media_bytes = 0;
  for (const auto& t : tags) media_bytes += static_cast<double>(t.body->size());
  if (tags.empty()) return 1;
  const int64_t pass_ms = tags.back().timestamp + 33;
  if (passes <= 0) passes = std::max(1, static_cast<int>(128e6 / media_bytes));
  std::printf("stream: %.2f Mbit/s, %zu tags per pass; unpaced runs: %d passes\n\n",
              media_bytes * 8 / 1e6 / (static_cast<double>(pass_ms) / 1000.0), tags.size(), passes);
  std::printf("%-40s %10s %12s %10s\n", "path -> destinations", "frames/s", "CPU s/GB", "MB out");

  for (const int n : {1, 3, 6}) {
    const std::string to = " -> " + std::to_string(n);
    const Result fast = run_ours(tags, n, passes, pass_ms, 0, false);
    const Result bypass = run_ours(tags, n, 1, pass_ms, 0, true);
    const Result buffer = run_ours(tags, n, 1, pass_ms, 1000, true);
    const Result nginx = run_nginx(flv, tags.size(), n);
    print("ours, bypass, unpaced" + to, fast);
    print("ours, bypass (delay 0), paced" + to, bypass);
    print("ours, buffer (delay 1 s), paced" + to, buffer);
    print("nginx-rtmp push, paced" + to, nginx);
    if (bypass.ok && nginx.ok && buffer.ok) {
      std::printf("  paced, ours / nginx: CPU per GB bypass x%.2f, buffer x%.2f; MB out bypass x%.2f\n",
                  bypass.cpu_per_gb / nginx.cpu_per_gb, buffer.cpu_per_gb / nginx.cpu_per_gb,
                  bypass.delivered_mb / nginx.delivered_mb);
    }
  }
  return 0;
}
