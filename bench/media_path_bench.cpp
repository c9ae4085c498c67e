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
// Every frame carries a sequence number after its codec header, so that each
// sink matches what it receives to the moment the publisher sent it.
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
#include "aio/clock.hpp"
#include "aio/log.hpp"
#include "aio/loop.hpp"
#include "on_loop.hpp"
#include "buffer/ring_buffer.hpp"
#include "ingest/rtmp_server.hpp"
#include "relay/relay_forwarder.hpp"
#include "rtmp/flv.hpp"
#include "support/fake_rtmp_server.hpp"
#include "support/net.hpp"
#include "support/nginx_rtmp.hpp"
#include "support/rtmp_test_client.hpp"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <thread>

using namespace qh;
using qh::bench::on_loop;

namespace {

constexpr double kWarmS = 2.0;  // before the measured window (relays connect, nginx pushes)
constexpr int kFps = 60;
constexpr int kGop = 120;  // a keyframe every 2 s
constexpr double kAudioFrameS = 1024.0 / 48000.0;
constexpr double kBitrate = 8e6;     // bits per second, audio included
constexpr size_t kAudioBytes = 341;  // 128 kbit/s of AAC
constexpr int kKeyToDelta = 6;       // a keyframe weighs six delta frames
constexpr std::array<uint8_t, 4> kMagic{'Q', 'H', 'B', 'M'};
constexpr size_t kVideoMark = 10;  // FLV video header (5), NAL length (4), NAL header (1)
constexpr size_t kAudioMark = 2;   // FLV AAC header (2)

double now_s() { return aio::system_clock().monotonic(); }

// ---- CPU clocks ---------------------------------------------------------------

pid_t this_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The scheduler's CPU clock of one thread of this process (the kernel's
// encoding of a per-thread CPU clock id: the one pthread_getcpuclockid gives).
clockid_t thread_cpu_clock(pid_t tid) { return static_cast<clockid_t>((~tid) << 3) | 6; }

double cpu_s(clockid_t id) {
  timespec ts{};
  if (::clock_gettime(id, &ts) != 0) return NAN;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The thread of this process with the given (cut) name, started last.
pid_t find_thread(const std::string& comm) {
  pid_t found = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(task.path() / "comm");
    std::string name;
    std::getline(f, name);
    if (name == comm) found = std::max(found, static_cast<pid_t>(std::stoi(task.path().filename().string())));
  }
  return found;
}

// Times a thread of this process went to sleep (voluntary context switches).
long sleeps(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  }
  return 0;
}

std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Runs a coroutine on the loop and waits for its end (rethrowing its failure).
void run_on(aio::Loop& loop, aio::Awaitable<void> body) {
  std::promise<void> done;
  auto wrap = [](aio::Awaitable<void> b, std::promise<void>* p) -> aio::Awaitable<void> {
    try {
      co_await std::move(b);
      p->set_value();
    } catch (...) {
      p->set_exception(std::current_exception());
    }
  };
  loop.post([&] { asio::co_spawn(loop.executor(), wrap(std::move(body), &done), asio::detached); });
  done.get_future().get();
}

// ---- the stream ---------------------------------------------------------------

struct Codec {
  Bytes metadata, avc_header, aac_header;
};

// Real codec headers (a valid SPS/PPS and AudioSpecificConfig) from a short
// encode: nginx parses them.
Codec make_codec(const support::TempDir& dir) {
  const std::string flv = dir.file("codec.flv");
  const int rc = support::run_command({"ffmpeg",   "-hide_banner", "-nostdin", "-y",
                                       "-f",       "lavfi",        "-i",       "testsrc2=size=1280x720:rate=60",
                                       "-f",       "lavfi",        "-i",       "sine=frequency=1000:sample_rate=48000",
                                       "-t",       "0.5",          "-c:v",     "libx264",
                                       "-preset",  "ultrafast",    "-g",       "120",
                                       "-pix_fmt", "yuv420p",      "-c:a",     "aac",
                                       "-b:a",     "128k",         "-f",       "flv",
                                       flv});
  Codec c;
  if (rc != 0) return c;
  for (const auto& t : support::read_flv(flv)) {
    const Bytes& b = *t.body;
    if (t.type == 18 && c.metadata.empty()) c.metadata = b;
    if (t.type == 9 && b.size() > 1 && b[1] == 0 && c.avc_header.empty()) c.avc_header = b;
    if (t.type == 8 && b.size() > 1 && b[1] == 0 && c.aac_header.empty()) c.aac_header = b;
  }
  return c;
}

struct Frame {
  double at = 0;  // seconds after the start of the stream
  bool video = false;
  bool keyframe = false;
  uint32_t ts = 0;  // RTMP timestamp, ms
  size_t size = 0;
  uint32_t seq = 0;
};

std::vector<Frame> make_plan(double seconds) {
  const double video_bytes_per_gop = (kBitrate / 8.0 - kAudioBytes / kAudioFrameS) * kGop / kFps;
  const auto delta = static_cast<size_t>(video_bytes_per_gop / (kGop - 1 + kKeyToDelta));
  std::vector<Frame> plan;
  for (int i = 0; i / double(kFps) < seconds; ++i) {
    const bool key = i % kGop == 0;
    plan.push_back({i / double(kFps), true, key, static_cast<uint32_t>(std::lround(i * 1000.0 / kFps)),
                    key ? delta * kKeyToDelta : delta, 0});
  }
  for (int j = 0; j * kAudioFrameS < seconds; ++j) {
    plan.push_back({j * kAudioFrameS, false, false, static_cast<uint32_t>(std::lround(j * kAudioFrameS * 1000.0)),
                    kAudioBytes, 0});
  }
  std::stable_sort(plan.begin(), plan.end(), [](const Frame& a, const Frame& b) { return a.at < b.at; });
  for (size_t k = 0; k < plan.size(); ++k) plan[k].seq = static_cast<uint32_t>(k);
  return plan;
}

std::optional<uint32_t> frame_mark(uint8_t type, std::span<const uint8_t> body) {
  const size_t at = type == rtmp::MSG_VIDEO ? kVideoMark : kAudioMark;
  if (body.size() < at + 8 || !std::equal(kMagic.begin(), kMagic.end(), body.begin() + at)) return std::nullopt;
  const uint8_t* p = body.data() + at + 4;
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void stamp(Bytes& body, size_t at, uint32_t seq) {
  std::copy(kMagic.begin(), kMagic.end(), body.begin() + static_cast<std::ptrdiff_t>(at));
  for (int i = 0; i < 4; ++i) body[at + 4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
}

// The publisher, on a thread of its own: connects, publishes, sends the codec
// headers, then every frame of the plan at its time. send_times[seq] is the
// moment its bytes were handed to the socket.
struct Publisher;
aio::Awaitable<void> publish(uint16_t port, std::string key, Publisher* pub);

struct Publisher {
  const Codec* codec = nullptr;
  const std::vector<Frame>* plan = nullptr;
  std::vector<double> send_times;
  double start = 0;  // time of the first frame
  std::promise<double> started;
  bool announced = false;
  std::promise<void> done;
  aio::Loop loop;

  // Publishes to 127.0.0.1:port; the time of the first frame, or nothing when
  // the publisher could not start.
  std::optional<double> start_on(uint16_t port) {
    loop.start_thread("publisher");
    loop.post([this, port] {
      ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
      auto body = [](uint16_t p, Publisher* pb) -> aio::Awaitable<void> {
        try {
          co_await publish(p, "bench", pb);
          pb->done.set_value();
        } catch (...) {
          if (!pb->announced) pb->started.set_exception(std::current_exception());
          pb->done.set_exception(std::current_exception());
        }
      };
      asio::co_spawn(loop.executor(), body(port, this), asio::detached);
    });
    try {
      return started.get_future().get();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "publisher failed: %s\n", e.what());
      return std::nullopt;
    }
  }
  // Waits for the last frame to go out; false when the publisher failed.
  bool finish() {
    try {
      done.get_future().get();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "publisher failed: %s\n", e.what());
      return false;
    }
    loop.stop();
    return true;
  }
};

aio::Awaitable<void> publish(uint16_t port, std::string key, Publisher* pub) {
  auto c = co_await support::RtmpTestClient::connect(port);
  // Each frame goes out as it is written (an encoder's publisher does the same).
  c->stream->socket().set_option(asio::ip::tcp::no_delay(true));
  co_await c->handshake();
  co_await c->set_chunk_size(4096);
  co_await c->publish("live", key);
  if (!pub->codec->metadata.empty()) co_await c->send_message(5, rtmp::MSG_DATA_AMF0, 1, 0, pub->codec->metadata);
  co_await c->send_message(6, rtmp::MSG_VIDEO, 1, 0, pub->codec->avc_header);
  co_await c->send_message(4, rtmp::MSG_AUDIO, 1, 0, pub->codec->aac_header);

  std::mt19937 rng(7);
  auto noise = [&](size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  };
  const auto& plan = *pub->plan;
  size_t largest = 0;
  for (const auto& f : plan) largest = std::max(largest, f.size);
  const Bytes filler = noise(largest);
  pub->send_times.assign(plan.size(), 0.0);

  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  const auto origin = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  pub->start = std::chrono::duration<double>(origin.time_since_epoch()).count();
  pub->started.set_value(pub->start);
  pub->announced = true;
  Bytes body;
  for (const auto& f : plan) {
    timer.expires_at(
        origin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(f.at)));
    co_await timer.async_wait(asio::use_awaitable);
    body.assign(filler.begin(), filler.begin() + static_cast<std::ptrdiff_t>(f.size));
    if (f.video) {
      body[0] = f.keyframe ? 0x17 : 0x27;  // AVC, key or inter frame
      body[1] = 1;                         // NALU
      body[2] = body[3] = body[4] = 0;     // composition time
      const auto nal = static_cast<uint32_t>(f.size - 9);
      for (int i = 0; i < 4; ++i) body[5 + i] = static_cast<uint8_t>(nal >> (24 - 8 * i));
      body[9] = f.keyframe ? 0x65 : 0x41;
      stamp(body, kVideoMark, f.seq);
    } else {
      body[0] = 0xAF;  // AAC, 44 kHz flag, 16 bit, stereo
      body[1] = 1;     // raw frame
      stamp(body, kAudioMark, f.seq);
    }
    const Bytes wire = c->encode(f.video ? 6 : 4, f.video ? rtmp::MSG_VIDEO : rtmp::MSG_AUDIO, 1, f.ts, body);
    pub->send_times[f.seq] = now_s();
    c->stream->write(wire);
    co_await c->stream->drain();
  }
  co_await aio::sleep(0.2);
  c->stream->close();
  co_await c->stream->wait_closed();
}

// ---- sinks --------------------------------------------------------------------

struct Arrival {
  uint32_t seq;
  double at;
};

// N destinations on a thread of their own; each records when every frame arrived.
class Sinks {
 public:
  explicit Sinks(int n) : arrivals_(static_cast<size_t>(n)) {
    loop_.start_thread("sinks");
    on_loop(loop_, [&] {
      ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
      for (int i = 0; i < n; ++i) {
        support::FakeRtmpServer::Script script;
        auto* list = &arrivals_[static_cast<size_t>(i)];
        script.on_media = [list](int, uint8_t type, std::span<const uint8_t> body) {
          const double t = now_s();
          if (auto seq = frame_mark(type, body)) list->push_back({*seq, t});
        };
        servers_.push_back(std::make_unique<support::FakeRtmpServer>(loop_.executor(), script));
      }
    });
  }
  ~Sinks() { stop(); }

  std::string url(int i) const { return servers_[static_cast<size_t>(i)]->url(); }
  int64_t bytes() {
    return on_loop(loop_, [&] {
      int64_t total = 0;
      for (auto& s : servers_) total += s->bytes_received();
      return total;
    });
  }
  // Stops the sinks; the arrivals stay.
  void stop() {
    if (servers_.empty()) return;
    on_loop(loop_, [&] { servers_.clear(); });
    loop_.stop();
  }
  const std::vector<std::vector<Arrival>>& arrivals() const { return arrivals_; }

 private:
  aio::Loop loop_;
  std::vector<std::unique_ptr<support::FakeRtmpServer>> servers_;
  std::vector<std::vector<Arrival>> arrivals_;
};

// ---- figures ------------------------------------------------------------------

struct Spread {
  size_t n = 0;
  double min = NAN, median = NAN, p99 = NAN, max = NAN;
};

Spread spread(std::vector<double> v) {
  Spread s;
  s.n = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[static_cast<size_t>(std::floor(q * static_cast<double>(v.size() - 1)))]; };
  s.min = v.front();
  s.median = at(0.5);
  s.p99 = at(0.99);
  s.max = v.back();
  return s;
}

struct Measure {
  bool ok = false;
  double cpu_s = 0;  // over the window
  double window_s = 0;
  double gb = 0;  // delivered in the window
  double dispatch_cpu_s = 0;
  long dispatch_wakes = 0;  // in the window
  long media_wakes = 0;
  Spread latency_ms;    // added latency, every frame and sink
  Spread release_ms;    // release after due (ours)
  size_t expected = 0;  // frames x sinks that should have arrived
  size_t arrived = 0;
  double cpu_per_gb() const { return gb > 0 ? cpu_s / gb : NAN; }
};

// Added latency of every frame sent after the warm-up, at every sink.
void collect_latency(const Publisher& pub, const Sinks& sinks, double delay_s, double from, double until, Measure& m) {
  std::vector<double> lat;
  size_t expected_per_sink = 0;
  for (const auto& f : *pub.plan) {
    const double sent = pub.send_times[f.seq];
    if (sent >= from && sent < until) ++expected_per_sink;
  }
  for (const auto& list : sinks.arrivals()) {
    std::vector<char> seen(pub.plan->size(), 0);
    for (const auto& a : list) {
      if (a.seq >= pub.send_times.size() || seen[a.seq]) continue;
      const double sent = pub.send_times[a.seq];
      if (sent < from || sent >= until) continue;
      seen[a.seq] = 1;
      lat.push_back((a.at - sent - delay_s) * 1000.0);
    }
  }
  m.expected = expected_per_sink * sinks.arrivals().size();
  m.arrived = lat.size();
  m.latency_ms = spread(std::move(lat));
}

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
  collect_latency(pub, sinks, delay_s, start + kWarmS, start + kWarmS + delay_s + seconds, m);
  std::vector<double> errors;
  for (double e : release_errors) errors.push_back(e);
  // Only the frames released after the warm-up.
  const size_t skip = std::min(errors.size(), static_cast<size_t>(kWarmS * (kFps + 1.0 / kAudioFrameS)));
  errors.erase(errors.begin(), errors.begin() + static_cast<std::ptrdiff_t>(skip));
  m.release_ms = spread(std::move(errors));
  m.ok = true;
  return m;
}

// ---- nginx-rtmp ---------------------------------------------------------------

// `lead_s`: more warm-up, so that the window lines up with ours at a delay.
Measure run_nginx(int dests, double seconds, const Codec& codec, double lead_s) {
  Measure m;
  Sinks sinks(dests);
  support::NginxRtmp::Options options;
  for (int i = 0; i < dests; ++i) options.push.push_back(sinks.url(i));
  support::NginxRtmp nginx(options);
  clockid_t nginx_clock{};
  if (::clock_getcpuclockid(nginx.pid(), &nginx_clock) != 0) {
    std::fprintf(stderr, "no CPU clock for nginx\n");
    return m;
  }

  const auto plan = make_plan(kWarmS + lead_s + seconds + 0.3);
  Publisher pub;
  pub.codec = &codec;
  pub.plan = &plan;
  const auto started = pub.start_on(nginx.rtmp_port());
  if (!started) return m;
  const double start = *started;
  const double from = start + kWarmS + lead_s;
  std::this_thread::sleep_for(std::chrono::duration<double>(from - now_s()));
  const double c0 = cpu_s(nginx_clock);
  const int64_t b0 = sinks.bytes();
  const double t0 = now_s();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double c1 = cpu_s(nginx_clock);
  const int64_t b1 = sinks.bytes();
  const double t1 = now_s();
  if (!pub.finish()) return m;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  nginx.stop();
  sinks.stop();

  m.cpu_s = c1 - c0;
  m.window_s = t1 - t0;
  m.gb = static_cast<double>(b1 - b0) / 1e9;
  collect_latency(pub, sinks, 0.0, from, from + seconds, m);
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
  const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 1;
  const std::string only = argc > 3 ? argv[3] : "";
  const std::string only_row = argc > 4 ? argv[4] : "";
  log::console_sink()->set_level(std::getenv("QH_BENCH_LOG") ? spdlog::level::debug : spdlog::level::warn);

  support::TempDir dir;
  const Codec codec = make_codec(dir);
  if (codec.avc_header.empty() || codec.aac_header.empty()) {
    std::fprintf(stderr, "ffmpeg could not make the codec headers\n");
    return 1;
  }
  const auto plan = make_plan(2.0);
  double bytes = 0;
  for (const auto& f : plan) bytes += static_cast<double>(f.size);
  std::printf("stream: %.2f Mbit/s, %d fps video + AAC, keyframe every %d s; %.0f s measured per run, %d repeat(s)\n",
              bytes * 8 / 2e6, kFps, kGop / kFps, seconds, repeats);
  std::printf("load average at start: %s; an empty 5 ms timed wake costs %.1f us of CPU\n", load_average().c_str(),
              idle_wake_cost_us(2.0));
  std::fflush(stdout);

  bool ok = true;
  for (int rep = 0; rep < repeats; ++rep) {
    std::vector<Row> rows;
    for (int dests : {1, 4}) {
      for (const auto& [delay_ms, bypass] : {std::pair{int64_t{0}, false}, std::pair{int64_t{0}, true},
                                             std::pair{int64_t{3000}, false}}) {
        Row r;
        r.dests = dests;
        r.delay_ms = delay_ms;
        r.bypass = bypass;
        if (!only_row.empty() && only_row != r.name()) continue;
        // Side by side, at the same time: both meet the same machine.
        std::thread peer;
        if (only != "ours") {
          peer = std::thread([&] { r.nginx = run_nginx(dests, seconds, codec, delay_ms / 1000.0); });
        }
        if (only != "nginx") r.ours = run_ours(dests, delay_ms, bypass, seconds, codec);
        if (peer.joinable()) peer.join();
        ok = ok && (r.ours.ok || only == "nginx") && (r.nginx.ok || only == "ours");
        std::printf("  run: %d destination(s), delay %s: ours %.2f, nginx %.2f CPU s/GB (load %s)\n", dests,
                    r.label().c_str(), r.ours.cpu_per_gb(), r.nginx.cpu_per_gb(), load_average().c_str());
        std::fflush(stdout);
        rows.push_back(std::move(r));
      }
    }
    std::printf("\n==== repeat %d of %d ====", rep + 1, repeats);
    print_table(rows);
    std::printf("load average at end: %s; an empty 5 ms timed wake costs %.1f us of CPU\n", load_average().c_str(),
                idle_wake_cost_us(2.0));
    std::fflush(stdout);
  }
  return ok ? 0 : 1;
}
