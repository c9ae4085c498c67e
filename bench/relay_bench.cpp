// Throughput of one relay publishing a 6 Mbit/s stream as fast as it can: to an
// in-process sink (on a thread of its own) and to nginx-rtmp on loopback; beside
// it, ffmpeg (-c copy) publishing the same file to the same nginx.
//
// Prints MB/s (1 MB = 1,000,000 bytes of wire data accepted by the socket) and
// CPU seconds per GB (user + system time of the thread that runs the relay; of
// the whole ffmpeg process for the peer).
//
//   make bench && ./build/bench/bench/relay_bench [seconds_of_media] [passes]
#include "aio/log.hpp"
#include "aio/loop.hpp"
#include "aio/sync.hpp"
#include "aio/task.hpp"
#include "relay/relay_forwarder.hpp"
#include "relay/relay_test_util.hpp"
#include "support/fake_rtmp_server.hpp"
#include "support/nginx_rtmp.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>

// One FLV file is generated with ffmpeg and its tags are loaded into memory, so that both relay
// runs send identical data without reading the disk. Each relay run drives its own io_context on
// the main thread: it connects, pumps the tags, takes the figures, then disconnects. The peer runs
// as a child process and is measured from outside. Every run yields a Result whose `ok` stays
// false unless it got through, which decides what is printed, whether the ratio is shown and, for
// the relay runs, the exit status.
extern char** environ;

using namespace qh;

namespace {

double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Seconds and microseconds are summed apart, so no carry is needed: 1.7 s user and 0.6 s system
// give 1 + 1300000 / 1e6 = 2.3.
double cpu_seconds(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Counts the calling thread alone, so both readings of a difference must be taken on the thread
// that runs the relay's loop; the sink's thread stays out of the figure.
double thread_cpu() {
  rusage r{};
  getrusage(RUSAGE_THREAD, &r);
  return cpu_seconds(r);
}

// Runs a coroutine to its end on `ctx`, on this thread.
void run_to_end(asio::io_context& ctx, aio::Awaitable<void> body) {
  // The loop stops when the task is done, not when `ctx` runs dry, so handlers still queued there
  // wait for the next call on the same context.
  auto task = aio::Task::spawn(ctx.get_executor(), "bench", std::move(body));
  while (!task.done()) ctx.run_one();
  // Without the rethrow, a coroutine that threw would pass for a finished run and be measured.
  if (auto e = task.exception()) std::rethrow_exception(e);
}

// Hands the result out through a pointer because run_to_end takes only a void coroutine; `ok` must
// outlive the task, which it does while run_to_end blocks its caller.
aio::Awaitable<void> connect_into(std::shared_ptr<RelayForwarder> relay, bool* ok) { *ok = co_await relay->connect(); }

struct Result {
  double mb_per_s = 0;
  double cpu_per_gb = 0;
  double bytes = 0;
  int64_t dropped = 0;
  bool ok = false;
};

void print(const char* name, const Result& r) {
  if (!r.ok) {
    std::printf("%-40s   failed\n", name);
    return;
  }
  std::printf("%-40s %9.1f %12.2f %10lld\n", name, r.mb_per_s, r.cpu_per_gb, static_cast<long long>(r.dropped));
}

// Sends every tag `passes` times, timestamps running on, holding the backlog
// under 1 MiB so that the measure is throughput, not congestion dropping.
aio::Awaitable<void> pump(std::shared_ptr<RelayForwarder> relay, const std::vector<support::FlvTag>* tags, int passes,
                          int64_t pass_ms) {
  RelayForwarderProbe probe(*relay);
  for (int pass = 0; pass < passes; ++pass) {
    for (const auto& t : *tags) {
      // Each pass is shifted by the length of those before it: with pass_ms 20000, a tag at 40 ms
      // goes out at 40040 in pass 2, so timestamps do not jump back at the seam.
      const int64_t ts = t.timestamp + pass * pass_ms;
      if (t.type == 9) {
        co_await relay->send_video(t.body, ts);
      } else if (t.type == 8) {
        co_await relay->send_audio(t.body, ts);
      } else if (t.type == 18 && pass == 0) {
        // Script data (type 18) goes out in the first pass only, while audio and video tags are
        // repeated in every pass.
        co_await relay->send_metadata(t.body);
      }
      while (probe.pending_bytes() > (1 << 20)) co_await aio::sleep(0.0005);
    }
  }
  while (probe.pending_bytes() > 0) co_await aio::sleep(0.0005);
}

Result run_relay(const std::string& url, const std::vector<support::FlvTag>& tags, int passes, int64_t pass_ms) {
  asio::io_context ctx;
  auto relay = std::make_shared<RelayForwarder>(url, "benchkey");
  Result r;
  bool connected = false;
  run_to_end(ctx, connect_into(relay, &connected));
  if (!connected) return r;
  RelayForwarderProbe probe(*relay);
  // Read after the connection is up, so connecting is in neither the wall time nor the CPU time.
  const double t0 = now_s(), c0 = thread_cpu();
  // pump returns only once the pending bytes are down to zero, so the time covers draining the
  // backlog too.
  run_to_end(ctx, pump(relay, &tags, passes, pass_ms));
  const double t1 = now_s(), c1 = thread_cpu();
  r.bytes = static_cast<double>(probe.bytes_written());
  // For example, 256,000,000 bytes in 0.5 s are 512 MB/s; 0.128 CPU seconds for them are 0.128 /
  // 0.256 = 0.5 s per GB.
  r.mb_per_s = r.bytes / 1e6 / (t1 - t0);
  r.cpu_per_gb = (c1 - c0) / (r.bytes / 1e9);
  r.dropped = relay->frames_dropped_congestion() + relay->frames_dropped_keyframe_wait();
  r.ok = true;
  // Comes after the figures are taken, so closing the connection does not count.
  run_to_end(ctx, relay->disconnect());
  return r;
}

// Runs a command to its end; its wall time and CPU time.
bool run_measured(const std::vector<std::string>& argv, double* wall, double* cpu) {
  std::vector<char*> args;
  // The pointers refer to the strings in `argv`, which outlive the spawn call; the list must end
  // in a null pointer.
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const double t0 = now_s();
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself; on this path `wall` and `cpu` keep their old
  // values.
  if (rc != 0) return false;
  int status = 0;
  rusage usage{};
  // wait4 reports the usage of this child, where RUSAGE_CHILDREN would also add up children waited
  // for earlier, such as the encoder run.
  wait4(pid, &status, 0, &usage);
  *wall = now_s() - t0;
  *cpu = cpu_seconds(usage);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int media_s = argc > 1 ? std::atoi(argv[1]) : 20;
  int passes = argc > 2 ? std::atoi(argv[2]) : 0;
  log::console_sink()->set_level(spdlog::level::warn);

  support::TempDir dir;
  const std::string flv = dir.file("source.flv");
  std::printf("making %d s of 1280x720 H.264 + AAC at 6 Mbit/s...\n", media_s);
  double wall = 0, cpu = 0;
  // Equal target, minimum and maximum rates with CBR signalling hold the video at 5872k, which
  // with 128k of audio makes 6 Mbit/s. A keyframe comes every 60 frames, or 2 s, with scene cuts
  // adding none.
  if (!run_measured({"ffmpeg",
                     "-hide_banner",
                     "-nostdin",
                     "-y",
                     "-f",
                     "lavfi",
                     "-i",
                     "testsrc2=size=1280x720:rate=30",
                     "-f",
                     "lavfi",
                     "-i",
                     "sine=frequency=1000:sample_rate=48000",
                     "-t",
                     std::to_string(media_s),
                     "-c:v",
                     "libx264",
                     "-preset",
                     "ultrafast",
                     "-b:v",
                     "5872k",
                     "-minrate",
                     "5872k",
                     "-maxrate",
                     "5872k",
                     "-bufsize",
                     "3000k",
                     "-x264-params",
                     "nal-hrd=cbr",
                     "-g",
                     "60",
                     "-keyint_min",
                     "60",
                     "-sc_threshold",
                     "0",
                     "-pix_fmt",
                     "yuv420p",
                     "-c:a",
                     "aac",
                     "-b:a",
                     "128k",
                     "-f",
                     "flv",
                     flv},
                    &wall, &cpu)) {
    std::fprintf(stderr, "ffmpeg could not make the source file\n");
    return 1;
  }
  auto tags = support::read_flv(flv);
  if (tags.empty()) {
    std::fprintf(stderr, "no tags in %s\n", flv.c_str());
    return 1;
  }
  double media_bytes = 0;
  for (const auto& t : tags) media_bytes += static_cast<double>(t.body->size());
  // The last timestamp plus about one frame at 30 fps: a last tag at 19967 ms gives 20000, where
  // the next pass starts.
  const int64_t pass_ms = tags.back().timestamp + 33;
  const double mbit = media_bytes * 8 / 1e6 / (static_cast<double>(pass_ms) / 1000.0);
  // Without a pass count, aims at about 256 MB in total: 15 MB per pass gives 17 passes, and a
  // file above 256 MB still gets one.
  if (passes <= 0) passes = std::max(1, static_cast<int>(256e6 / media_bytes));
  const auto file_bytes = static_cast<double>(std::filesystem::file_size(flv));
  std::printf("stream: %.2f Mbit/s, %zu tags, %.1f MB per pass, %d passes (%.0f MB)\n\n", mbit, tags.size(),
              media_bytes / 1e6, passes, media_bytes * passes / 1e6);
  std::printf("%-40s %9s %12s %10s\n", "publisher -> destination", "MB/s", "CPU s/GB", "dropped");

  // 1. In-process sink on its own thread.
  Result sink;
  {
    aio::Loop sink_loop;
    sink_loop.start_thread("sink");
    std::promise<std::unique_ptr<support::FakeRtmpServer>> made;
    // The server is built on the loop's own thread and handed back through the promise; waiting on
    // the future keeps the captured locals valid until the handler has used them.
    sink_loop.post([&] {
      support::FakeRtmpServer::Script script;
      script.discard_after_publish = true;
      made.set_value(std::make_unique<support::FakeRtmpServer>(sink_loop.executor(), script));
    });
    auto server = made.get_future().get();
    sink = run_relay(server->url(), tags, passes, pass_ms);
    std::promise<void> stopped;
    // The server is also destroyed on its loop's thread, and the wait makes sure this has happened
    // before the loop is stopped.
    sink_loop.post([&] {
      server.reset();
      stopped.set_value();
    });
    stopped.get_future().get();
    sink_loop.stop();
  }
  print("relay -> in-process sink", sink);

  // 2. nginx-rtmp on loopback, and ffmpeg beside it.
  Result nginx_relay, nginx_ffmpeg;
  {
    support::NginxRtmp nginx({});
    nginx_relay = run_relay(nginx.url(), tags, passes, pass_ms);
    print("relay -> nginx-rtmp", nginx_relay);
    // -stream_loop counts repeats after the first play, so 17 passes need 16. The wall time here
    // includes ffmpeg's start and connection.
    if (run_measured({"ffmpeg", "-hide_banner", "-nostdin", "-stream_loop", std::to_string(passes - 1), "-i", flv, "-c",
                      "copy", "-f", "flv", nginx.url() + "/peer"},
                     &wall, &cpu)) {
      // Reckoned from the file size, container overhead included, not counted at the socket as for
      // the relay.
      nginx_ffmpeg.bytes = file_bytes * passes;
      nginx_ffmpeg.mb_per_s = nginx_ffmpeg.bytes / 1e6 / wall;
      nginx_ffmpeg.cpu_per_gb = cpu / (nginx_ffmpeg.bytes / 1e9);
      nginx_ffmpeg.ok = true;
    }
    print("ffmpeg -c copy -> nginx-rtmp (peer)", nginx_ffmpeg);
  }
  // A failed run has zero figures, which would make these ratios meaningless.
  if (nginx_relay.ok && nginx_ffmpeg.ok) {
    std::printf("\nrelay / ffmpeg into nginx-rtmp: throughput x%.2f, CPU per GB x%.2f\n",
                nginx_relay.mb_per_s / nginx_ffmpeg.mb_per_s, nginx_relay.cpu_per_gb / nginx_ffmpeg.cpu_per_gb);
  }
  // A failed ffmpeg peer does not change the exit status.
  return sink.ok && nginx_relay.ok ? 0 : 1;
}
