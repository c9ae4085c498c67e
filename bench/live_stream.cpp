/*
 * Replays a planned stream of synthetic video and audio frames over RTMP and works out how late,
 * how completely and at what CPU cost they reach a set of receiving servers. A plan fixes the
 * time, size and number of each frame; the publisher stamps that number into the body and notes
 * the send time under it, and a sink reads it back on arrival. Publisher and sinks run on loop
 * threads of their own, so results pass through promises or calls made on those loops. The figures
 * are joined by sequence number once the publisher has finished and the sinks have stopped,
 * because both write their lists while running.
 */
#include "live_stream.hpp"

#include "aio/clock.hpp"
#include "on_loop.hpp"
#include "rtmp/constants.hpp"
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
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace qh::bench {

namespace {

// Tells a stamped frame from other bodies: frame_mark ignores a body that lacks these bytes at the
// expected offset, so codec headers never count as frames.
constexpr std::array<uint8_t, 4> kMagic{'Q', 'H', 'B', 'M'};
constexpr size_t kVideoMark = 10;  // FLV video header (5), NAL length (4), NAL header (1)
constexpr size_t kAudioMark = 2;   // FLV AAC header (2)

// Writes eight bytes, the magic and then seq with its high byte first, so body must hold at least
// at + 8 bytes. Seq 258 is written as 0, 0, 1, 2, the order frame_mark reads.
void stamp(Bytes& body, size_t at, uint32_t seq) {
  std::copy(kMagic.begin(), kMagic.end(), body.begin() + static_cast<std::ptrdiff_t>(at));
  for (int i = 0; i < 4; ++i) body[at + 4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
}

// The first line of a /proc file, or its named field ("VmHWM:").
std::string proc_field(const std::string& path, const std::string& field) {
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    if (field.empty()) return line;
    // The match must begin the line, so "voluntary_ctxt_switches:" does not pick up the
    // "nonvoluntary_ctxt_switches:" line. The rest keeps its leading blanks and any unit, which
    // std::stol skips or stops at.
    if (line.rfind(field, 0) == 0) return line.substr(field.size());
  }
  // A file that cannot be opened ends here too, so callers see a vanished thread or process as an
  // empty string.
  return "";
}

// Times the thread of a /proc task folder went to sleep (voluntary context switches).
long task_sleeps(const std::string& task_dir) {
  const std::string v = proc_field(task_dir + "/status", "voluntary_ctxt_switches:");
  return v.empty() ? 0 : std::stol(v);
}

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

  // A fixed seed gives the same filler bytes on every run.
  std::mt19937 rng(7);
  auto noise = [&](size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  };
  const auto& plan = *pub->plan;
  size_t largest = 0;
  for (const auto& f : plan) largest = std::max(largest, f.size);
  // One noise buffer as long as the largest frame is made up front, and each body copies a prefix
  // of it, so no random bytes are generated between sends.
  const Bytes filler = noise(largest);
  // Sized before the start is announced and written by index afterwards, so the vector does not
  // reallocate while frames go out. A frame not sent keeps 0.0.
  pub->send_times.assign(plan.size(), 0.0);

  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  // The origin lies 50 ms ahead so that the first frame, planned at 0, still has a deadline to
  // wait for.
  const auto origin = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  // Callers compare this steady_clock time with now_s(), so both clocks must count from the same
  // epoch.
  pub->start = std::chrono::duration<double>(origin.time_since_epoch()).count();
  pub->started.set_value(pub->start);
  // From here on a failure may go to `done` alone: `started` already holds its value and setting
  // it again would throw.
  pub->announced = true;
  Bytes body;
  for (const auto& f : plan) {
    // Deadlines count from the origin, not from the previous frame, so one late send does not push
    // back the rest of the plan.
    timer.expires_at(
        origin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(f.at)));
    co_await timer.async_wait(asio::use_awaitable);
    body.assign(filler.begin(), filler.begin() + static_cast<std::ptrdiff_t>(f.size));
    if (f.video) {
      body[0] = f.keyframe ? 0x17 : 0x27;  // AVC, key or inter frame
      body[1] = 1;                         // NALU
      body[2] = body[3] = body[4] = 0;     // composition time
      // The NAL length leaves out the 5 header bytes and the 4 length bytes: a frame of 1000 bytes
      // declares 991.
      const auto nal = static_cast<uint32_t>(f.size - 9);
      for (int i = 0; i < 4; ++i) body[5 + i] = static_cast<uint8_t>(nal >> (24 - 8 * i));
      // NAL type 5 (IDR slice) for a keyframe, type 1 for the others; the stamp begins at the byte
      // after it.
      body[9] = f.keyframe ? 0x65 : 0x41;
      stamp(body, kVideoMark, f.seq);
    } else {
      body[0] = 0xAF;  // AAC, 44 kHz flag, 16 bit, stereo
      body[1] = 1;     // raw frame
      stamp(body, kAudioMark, f.seq);
    }
    const Bytes wire = c->encode(f.video ? 6 : 4, f.video ? rtmp::MSG_VIDEO : rtmp::MSG_AUDIO, 1, f.ts, body);
    // Taken after encoding and before the write, so chunking the message is not counted as latency
    // while waiting for the socket to drain is.
    pub->send_times[f.seq] = now_s();
    c->stream->write(wire);
    co_await c->stream->drain();
  }
  co_await aio::sleep(0.2);
  c->stream->close();
  co_await c->stream->wait_closed();
}

}  // namespace

double now_s() { return aio::system_clock().monotonic(); }

// ---- CPU and memory -------------------------------------------------------------

pid_t this_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The kernel's encoding of a per-thread CPU clock id: the one pthread_getcpuclockid gives.
clockid_t thread_cpu_clock(pid_t tid) { return static_cast<clockid_t>((~tid) << 3) | 6; }

// NaN carries through later subtractions, so an unreadable clock cannot pass for zero CPU.
double cpu_s(clockid_t id) {
  timespec ts{};
  if (::clock_gettime(id, &ts) != 0) return NAN;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double process_cpu_s(pid_t pid) {
  clockid_t id{};
  if (::clock_getcpuclockid(pid, &id) != 0) return NAN;
  return cpu_s(id);
}

pid_t find_thread(const std::string& comm) {
  pid_t found = 0;
  for (const auto& [tid, t] : threads_of(::getpid())) {
    // Among threads of the same name the highest id is taken as the latest, which holds while the
    // kernel's ids have not wrapped around.
    if (t.name == comm) found = std::max(found, tid);
  }
  return found;
}

long sleeps(pid_t tid) { return task_sleeps("/proc/self/task/" + std::to_string(tid)); }

std::map<pid_t, ThreadCpu> threads_of(pid_t pid) {
  std::map<pid_t, ThreadCpu> out;
  std::error_code ec;
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  // With the error code, a process that does not exist gives an empty map instead of an exception.
  for (const auto& task : std::filesystem::directory_iterator(base, ec)) {
    const std::string dir = task.path().string();
    ThreadCpu t;
    t.name = proc_field(dir + "/comm", "");
    t.sleeps = task_sleeps(dir);
    // schedstat: nanoseconds on a CPU first; stat: clock ticks, where it is missing.
    if (const std::string sched = proc_field(dir + "/schedstat", ""); !sched.empty()) {
      t.cpu_s = std::stod(sched.substr(0, sched.find(' '))) * 1e-9;
    } else {
      const std::string stat = proc_field(dir + "/stat", "");
      const auto close = stat.rfind(')');
      // A thread that ended during the scan leaves empty files, so it is left out.
      if (close == std::string::npos) continue;
      // The thread name sits in parentheses and may itself hold blanks or ")", so splitting starts
      // after the last ")". The first word read is then field 3, the state.
      std::istringstream rest(stat.substr(close + 2));
      std::string field;
      double ticks = 0;
      for (int i = 3; i <= 15 && rest >> field; ++i) {
        // Fields 14 and 15 are user and system time; 250 ticks at 100 per second make 2.5 s.
        if (i >= 14) ticks += std::stod(field);
      }
      t.cpu_s = ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    out.emplace(static_cast<pid_t>(std::stoi(task.path().filename().string())), std::move(t));
  }
  return out;
}

long peak_rss_kb(pid_t pid) {
  const std::string v = proc_field("/proc/" + std::to_string(pid) + "/status", "VmHWM:");
  return v.empty() ? 0 : std::stol(v);
}

std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Blocks the caller, so it must not be called on the loop's own thread, which has to run the body.
void run_on(aio::Loop& loop, aio::Awaitable<void> body) {
  std::promise<void> done;
  // The lambda captures nothing and takes its arguments by value, so they live in the coroutine
  // frame and outlast the call that starts it.
  auto wrap = [](aio::Awaitable<void> b, std::promise<void>* p) -> aio::Awaitable<void> {
    try {
      co_await std::move(b);
      p->set_value();
    } catch (...) {
      p->set_exception(std::current_exception());
    }
  };
  // Capturing locals by reference works because the get() below does not return before the body
  // has ended.
  loop.post([&] { asio::co_spawn(loop.executor(), wrap(std::move(body), &done), asio::detached); });
  done.get_future().get();
}

// ---- the stream -----------------------------------------------------------------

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
  // The empty headers are the failure signal that stream_codec checks.
  if (rc != 0) return c;
  for (const auto& t : support::read_flv(flv)) {
    const Bytes& b = *t.body;
    if (t.type == 18 && c.metadata.empty()) c.metadata = b;
    // In FLV a second byte of 0 marks a codec header rather than a frame, for AVC and AAC alike;
    // the first one found is kept.
    if (t.type == 9 && b.size() > 1 && b[1] == 0 && c.avc_header.empty()) c.avc_header = b;
    if (t.type == 8 && b.size() > 1 && b[1] == 0 && c.aac_header.empty()) c.aac_header = b;
  }
  return c;
}

std::vector<Frame> make_plan(double seconds) {
  const double video_bytes_per_gop = (kBitrate / 8.0 - kAudioBytes / kAudioFrameS) * kGop / kFps;
  // Splits the video bytes of a GOP into 119 delta frames plus a keyframe worth six, 125 shares.
  // At 8 Mbit/s that is 1,968,031 bytes per 2 s, so a delta frame gets 15,744 bytes and a keyframe
  // 94,464.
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
  // Video was added first and the sort is stable, so at time 0 the keyframe goes out before the
  // audio frame.
  std::stable_sort(plan.begin(), plan.end(), [](const Frame& a, const Frame& b) { return a.at < b.at; });
  // Numbered after sorting, so seq is also the index into the plan and into send_times, which
  // publish and collect_delivery rely on.
  for (size_t k = 0; k < plan.size(); ++k) plan[k].seq = static_cast<uint32_t>(k);
  return plan;
}

std::optional<uint32_t> frame_mark(uint8_t type, std::span<const uint8_t> body) {
  const size_t at = type == rtmp::MSG_VIDEO ? kVideoMark : kAudioMark;
  // The length check comes first, so a short body is not read past its end: video needs 18 bytes,
  // audio 10.
  if (body.size() < at + 8 || !std::equal(kMagic.begin(), kMagic.end(), body.begin() + at)) return std::nullopt;
  const uint8_t* p = body.data() + at + 4;
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Returns once the start time is fixed or the connection has failed. Call it once per Publisher,
// since its promises serve a single run; the Publisher, its codec and its plan must outlive that
// run.
std::optional<double> Publisher::start_on(uint16_t port) {
  loop.start_thread("publisher");
  // Timer slack belongs to a thread, so it is set from inside the loop; 1 ns keeps the kernel from
  // delaying wake-ups to group them.
  loop.post([this, port] {
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    auto body = [](uint16_t p, Publisher* pb) -> aio::Awaitable<void> {
      try {
        co_await publish(p, "bench", pb);
        pb->done.set_value();
      } catch (...) {
        // A failure before the announcement must reach `started` as well, or start_on would wait
        // forever.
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

bool Publisher::finish() {
  try {
    // Once this returns, send_times gets no more writes and can be read from the calling thread.
    // The future can be taken once, so a second call would report failure.
    done.get_future().get();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "publisher failed: %s\n", e.what());
    return false;
  }
  loop.stop();
  return true;
}

// ---- sinks ----------------------------------------------------------------------

Sinks::Sinks(int n) : arrivals_(static_cast<size_t>(n)) {
  loop_.start_thread("sinks");
  on_loop(loop_, [&] {
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    tid_ = this_tid();
    for (int i = 0; i < n; ++i) {
      support::FakeRtmpServer::Script script;
      // arrivals_ gets its full size before any server exists and is not resized, so this pointer
      // stays valid for the callback.
      auto* list = &arrivals_[static_cast<size_t>(i)];
      script.on_media = [list](int, uint8_t type, std::span<const uint8_t> body) {
        // The clock is read before the mark is parsed, to keep that work out of the latency.
        const double t = now_s();
        if (auto seq = frame_mark(type, body)) list->push_back({*seq, t});
      };
      servers_.push_back(std::make_unique<support::FakeRtmpServer>(loop_.executor(), script));
    }
  });
}

Sinks::~Sinks() { stop(); }

std::string Sinks::url(int i) const { return servers_[static_cast<size_t>(i)]->url(); }

int64_t Sinks::bytes() {
  // Summed on the sinks' thread, where the servers live, so no counter is read while it changes.
  // Call it before stop(), which removes the servers.
  return on_loop(loop_, [&] {
    int64_t total = 0;
    for (auto& s : servers_) total += s->bytes_received();
    return total;
  });
}

double Sinks::cpu() const { return cpu_s(thread_cpu_clock(tid_)); }

void Sinks::stop() {
  // Makes a second call harmless: the destructor calls stop() again after run_nginx has done so.
  if (servers_.empty()) return;
  // Servers are destroyed on their own loop, which must therefore still be running; only then is
  // it stopped.
  on_loop(loop_, [&] { servers_.clear(); });
  loop_.stop();
}

// ---- figures --------------------------------------------------------------------

Spread spread(std::vector<double> v) {
  Spread s;
  s.n = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  // Takes the value at the rounded-down rank, without interpolating: of 100 values the median is
  // index 49 and p99 index 98, the second largest.
  auto at = [&](double q) { return v[static_cast<size_t>(std::floor(q * static_cast<double>(v.size() - 1)))]; };
  s.min = v.front();
  s.median = at(0.5);
  s.p99 = at(0.99);
  s.max = v.back();
  return s;
}

void collect_delivery(const Publisher& pub, const Sinks& sinks, double delay_s, double from, double until,
                      Measure& m) {
  const auto& plan = *pub.plan;
  std::vector<double> lat;
  size_t expected_per_sink = 0;
  for (const auto& f : plan) {
    const double sent = pub.send_times[f.seq];
    // Chosen by actual send time, not planned time, so a frame sent late counts in the window it
    // really fell in.
    if (sent >= from && sent < until) ++expected_per_sink;
  }
  size_t lost_total = 0;
  m.lost_max = 0;
  m.dests_losing = 0;
  for (const auto& list : sinks.arrivals()) {
    std::vector<char> seen(plan.size(), 0);
    uint32_t first_key = UINT32_MAX;
    for (const auto& a : list) {
      // Drops numbers outside the plan and repeats, so the first arrival of a frame sets its
      // latency.
      if (a.seq >= pub.send_times.size() || seen[a.seq]) continue;
      seen[a.seq] = 1;
      // Noted before the window check, so a keyframe received during the warm-up can start the
      // loss count.
      if (plan[a.seq].keyframe) first_key = std::min(first_key, a.seq);
      const double sent = pub.send_times[a.seq];
      if (sent < from || sent >= until) continue;
      // With a delay of 1 s, a frame sent at 10.000 and received at 11.004 adds 4 ms.
      lat.push_back((a.at - sent - delay_s) * 1000.0);
    }
    size_t lost = 0;
    // Counts gaps from the first keyframe on, warm-up included, so arrived and lost need not add
    // up to expected. If that keyframe is 100 and 101 to 103 are missing, three are lost.
    for (uint32_t seq = first_key; seq < plan.size() && pub.send_times[seq] < until; ++seq) lost += seen[seq] ? 0 : 1;
    if (first_key == UINT32_MAX) lost = expected_per_sink;  // nothing usable arrived
    lost_total += lost;
    m.lost_max = std::max(m.lost_max, lost);
    m.dests_losing += lost > 0 ? 1 : 0;
  }
  m.expected = expected_per_sink * sinks.arrivals().size();
  m.arrived = lat.size();
  m.latency_ms = spread(std::move(lat));
  m.lost_mean = sinks.arrivals().empty()
                    ? NAN
                    : static_cast<double>(lost_total) / static_cast<double>(sinks.arrivals().size());
}

// ---- nginx-rtmp -----------------------------------------------------------------

Measure run_nginx(int dests, double seconds, const Codec& codec, double warm_s) {
  Measure m;
  // Created before nginx, which needs the sinks' addresses for its push list.
  Sinks sinks(dests);
  support::NginxRtmp::Options options;
  for (int i = 0; i < dests; ++i) options.push.push_back(sinks.url(i));
  support::NginxRtmp nginx(options);
  if (std::isnan(process_cpu_s(nginx.pid()))) {
    std::fprintf(stderr, "no CPU clock for nginx\n");
    return m;
  }

  // The extra 0.3 s keeps frames flowing until the closing readings are taken.
  const auto plan = make_plan(warm_s + seconds + 0.3);
  Publisher pub;
  pub.codec = &codec;
  pub.plan = &plan;
  const auto started = pub.start_on(nginx.rtmp_port());
  if (!started) return m;
  const double from = *started + warm_s;
  std::this_thread::sleep_for(std::chrono::duration<double>(from - now_s()));
  // These counters run from the start of each process or thread, so the window's cost is the
  // difference between two readings.
  const double c0 = process_cpu_s(nginx.pid()), s0 = sinks.cpu();
  const int64_t b0 = sinks.bytes();
  const double t0 = now_s();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double c1 = process_cpu_s(nginx.pid()), s1 = sinks.cpu();
  const int64_t b1 = sinks.bytes();
  const double t1 = now_s();
  if (!pub.finish()) return m;
  // Gives nginx time to push the last frames before the sinks stop recording.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Read while nginx still runs, because its /proc entry goes away with the process.
  m.peak_rss_kb = peak_rss_kb(nginx.pid());
  nginx.stop();
  // Must come before collect_delivery, which reads the arrival lists without a lock.
  sinks.stop();

  m.cpu_s = c1 - c0;
  m.sink_cpu_s = s1 - s0;
  m.window_s = t1 - t0;
  m.gb = static_cast<double>(b1 - b0) / 1e9;
  collect_delivery(pub, sinks, 0.0, from, from + seconds, m);
  m.ok = true;
  return m;
}

// ---- a benchmark's run ----------------------------------------------------------

Args parse_args(int argc, char** argv) {
  Args a;
  if (argc > 1) a.seconds = std::atof(argv[1]);
  if (argc > 2) a.repeats = std::atoi(argv[2]);
  if (argc > 3) a.only = argv[3];
  if (argc > 4) a.only_row = argv[4];
  return a;
}

std::optional<Codec> stream_codec(const support::TempDir& dir, const Args& args) {
  Codec codec = make_codec(dir);
  // Missing metadata is tolerated, since publish skips it; the two codec headers are required.
  if (codec.avc_header.empty() || codec.aac_header.empty()) {
    std::fprintf(stderr, "ffmpeg could not make the codec headers\n");
    return std::nullopt;
  }
  double bytes = 0;
  // Two seconds cover exactly one GOP, so the printed rate averages a keyframe with its delta
  // frames: 2,000,054 bytes, or 8.00 Mbit/s.
  for (const auto& f : make_plan(2.0)) bytes += static_cast<double>(f.size);
  std::printf("stream: %.2f Mbit/s, %d fps video + AAC, keyframe every %d s; %.0f s measured per run, %d repeat(s)\n",
              bytes * 8 / 2e6, kFps, kGop / kFps, args.seconds, args.repeats);
  return codec;
}

bool side_by_side(const Args& args, const std::function<Measure()>& ours, const std::function<Measure()>& nginx,
                  Measure& ours_out, Measure& nginx_out) {
  std::thread peer;
  // Anything but "ours" or "nginx", the empty default included, runs both sides.
  if (args.only != "ours") peer = std::thread([&] { nginx_out = nginx(); });
  if (args.only != "nginx") ours_out = ours();
  // nginx_out is written by the peer thread, so it may be read only after the join.
  if (peer.joinable()) peer.join();
  // A side that was not asked for counts as passed.
  return (ours_out.ok || args.only == "nginx") && (nginx_out.ok || args.only == "ours");
}

}  // namespace qh::bench
