#pragma once
// What the benchmarks of a live stream share: the paced raw publisher with
// marked frames, the sinks that match what they receive to the moment it was
// sent, nginx-rtmp with `push` as the peer, the figures (latency, loss, CPU per
// delivered GB) and the clocks they are measured on.
//
// Every frame carries a sequence number after its codec header, so that each
// sink matches what it receives to the moment the publisher sent it.
//
//   bench::Sinks sinks(4);
//   bench::Publisher pub{.codec = &codec, .plan = &plan};
//   auto start = pub.start_on(port);
//   ... measure ...
//   pub.finish();
//   bench::collect_delivery(pub, sinks, delay_s, from, until, m);
#include "aio/loop.hpp"
#include "aio/task.hpp"
#include "aio/types.hpp"
#include "support/fake_rtmp_server.hpp"
#include "support/net.hpp"

#include <sys/types.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qh::bench {

inline constexpr int kFps = 60;
inline constexpr int kGop = 120;  // a keyframe every 2 s
inline constexpr double kAudioFrameS = 1024.0 / 48000.0;
inline constexpr double kBitrate = 8e6;     // bits per second, audio included
inline constexpr size_t kAudioBytes = 341;  // 128 kbit/s of AAC
inline constexpr int kKeyToDelta = 6;       // a keyframe weighs six delta frames

// The monotonic clock, in seconds (the publisher's and the sinks' time base).
double now_s();

// ---- CPU and memory -------------------------------------------------------------

pid_t this_tid();
// The scheduler's CPU clock of one thread of this process.
clockid_t thread_cpu_clock(pid_t tid);
// Seconds on a CPU clock; NaN when the clock cannot be read.
double cpu_s(clockid_t id);
// CPU seconds of a whole process so far (every thread, the ended ones too);
// NaN when it cannot be read.
double process_cpu_s(pid_t pid);
// The thread of this process with the given (cut) name, started last; 0 if none.
pid_t find_thread(const std::string& comm);
// Times a thread of this process went to sleep (voluntary context switches).
long sleeps(pid_t tid);

// The threads of a process, by thread id: name, CPU seconds so far (from /proc,
// to the nanosecond where the kernel keeps schedstat) and times it went to sleep.
struct ThreadCpu {
  std::string name;
  double cpu_s = 0;
  long sleeps = 0;
};
std::map<pid_t, ThreadCpu> threads_of(pid_t pid);

// Peak resident memory of a process so far (VmHWM), in kB; 0 when unknown.
long peak_rss_kb(pid_t pid);

std::string load_average();

// Runs a coroutine on the loop and waits for its end (rethrowing its failure).
void run_on(aio::Loop& loop, aio::Awaitable<void> body);

// ---- the stream -----------------------------------------------------------------

struct Codec {
  Bytes metadata, avc_header, aac_header;
};

// Real codec headers (a valid SPS/PPS and AudioSpecificConfig) from a short
// encode, made in `dir`: nginx parses them. Empty headers when ffmpeg fails.
Codec make_codec(const support::TempDir& dir);

struct Frame {
  double at = 0;  // seconds after the start of the stream
  bool video = false;
  bool keyframe = false;
  uint32_t ts = 0;  // RTMP timestamp, ms
  size_t size = 0;
  uint32_t seq = 0;
};

// `seconds` of 60 fps video and AAC audio at 8 Mbit/s, in sending order.
std::vector<Frame> make_plan(double seconds);

// The sequence number a marked frame carries, if it is one.
std::optional<uint32_t> frame_mark(uint8_t type, std::span<const uint8_t> body);

// The publisher, on a thread of its own: connects, publishes under the key
// "bench", sends the metadata and the codec headers, then every frame of the
// plan at its time. send_times[seq] is the moment its bytes were handed to
// the socket.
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
  std::optional<double> start_on(uint16_t port);
  // Waits for the last frame to go out; false when the publisher failed.
  bool finish();
};

// ---- sinks ----------------------------------------------------------------------

struct Arrival {
  uint32_t seq;
  double at;
};

// N destinations on a thread of their own; each records when every frame arrived.
class Sinks {
 public:
  explicit Sinks(int n);
  ~Sinks();

  std::string url(int i) const;
  int64_t bytes();
  // CPU seconds of the sinks' thread so far: near a whole core, the sinks
  // themselves hold the frames up.
  double cpu() const;
  // Stops the sinks; the arrivals stay.
  void stop();
  const std::vector<std::vector<Arrival>>& arrivals() const { return arrivals_; }

 private:
  aio::Loop loop_;
  pid_t tid_ = 0;
  std::vector<std::unique_ptr<support::FakeRtmpServer>> servers_;
  std::vector<std::vector<Arrival>> arrivals_;
};

// ---- figures --------------------------------------------------------------------

struct Spread {
  size_t n = 0;
  double min = NAN, median = NAN, p99 = NAN, max = NAN;
};
Spread spread(std::vector<double> v);

struct Measure {
  bool ok = false;
  double cpu_s = 0;  // over the window
  double window_s = 0;
  double gb = 0;  // delivered in the window
  // Ours, where the side has them: the loop (or "media") thread, the dispatch
  // thread(s), every other thread of the program.
  double loop_cpu_s = 0;
  double dispatch_cpu_s = 0;
  double other_cpu_s = 0;
  long dispatch_wakes = 0;  // in the window
  long media_wakes = 0;
  Spread latency_ms;    // added latency, every frame and sink
  Spread release_ms;    // release after due (ours, where the buffer is driven directly)
  size_t expected = 0;  // frames x sinks that should have arrived in the window
  size_t arrived = 0;
  // Frames lost after the first keyframe each destination received: the mean
  // and the largest over the destinations, and how many lost any.
  double lost_mean = NAN;
  size_t lost_max = 0;
  size_t dests_losing = 0;
  long peak_rss_kb = 0;
  double sink_cpu_s = 0;            // the sinks' thread, over the window
  int64_t program_dropped = -1;     // the program's own count of dropped frames, where it gives one
  double allocs_per_message = NAN;  // ours: heap allocations per ingest message, where counted
  double cpu_per_gb() const { return gb > 0 ? cpu_s / gb : NAN; }
};

// Added latency of every frame sent in [from, until) at every sink, and the
// frames each sink lost from its first keyframe up to `until`.
void collect_delivery(const Publisher& pub, const Sinks& sinks, double delay_s, double from, double until, Measure& m);

// ---- nginx-rtmp -----------------------------------------------------------------

// The same publisher -> nginx-rtmp with `push` to `dests` sinks of its own; the
// window of `seconds` opens `warm_s` after the first frame (so that it lines up
// with a run of ours started at the same moment). CPU is nginx's one process.
Measure run_nginx(int dests, double seconds, const Codec& codec, double warm_s);

// ---- a benchmark's run ----------------------------------------------------------

// The command line the live-stream benchmarks share:
//   [seconds] [repeats] [ours|nginx|both] [row]
// (a third argument runs one side only, for profiling; a fourth one row only).
struct Args {
  double seconds = 20.0;
  int repeats = 1;
  std::string only;
  std::string only_row;
};
Args parse_args(int argc, char** argv);

// The codec headers of the stream (made in `dir`), its description printed;
// nothing when ffmpeg cannot make them.
std::optional<Codec> stream_codec(const support::TempDir& dir, const Args& args);

// Runs the sides the arguments ask for at the same time (nginx's on a thread
// of its own), so that both meet the same machine; false when one failed.
bool side_by_side(const Args& args, const std::function<Measure()>& ours, const std::function<Measure()>& nginx,
                  Measure& ours_out, Measure& nginx_out);

}  // namespace qh::bench
