// How precisely the delay buffer releases: one MediaSyncBuffer at a 3 s delay,
// fed in real time with 60 fps video (a keyframe every second) and AAC-paced
// audio (48 kHz, 1024 samples a frame), on the system clock with its own
// dispatch thread, as in production. For every frame: how long after its due
// time (arrival + delay) it left the buffer.
//
// Prints, per medium and for both: frames, median, p99 and max of the time
// after due, in milliseconds. A frame released before its due time is counted
// apart (there should be none).
//
//   make bench && ./build/bench/bench/buffer_bench [seconds_of_media]
#include "buffer/ring_buffer.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace qh;

namespace {

constexpr int64_t kDelayMs = 3000;
constexpr double kVideoFps = 60.0;
constexpr double kAudioFps = 48000.0 / 1024.0;

double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

struct Release {
  bool video;
  double after_due_ms;
};

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void print_row(const char* name, const std::vector<double>& after_due) {
  const auto early = std::count_if(after_due.begin(), after_due.end(), [](double d) { return d < 0.0; });
  const double max = after_due.empty() ? 0.0 : *std::max_element(after_due.begin(), after_due.end());
  std::printf("%-8s %8zu %12.3f %12.3f %12.3f %8td\n", name, after_due.size(), quantile(after_due, 0.5),
              quantile(after_due, 0.99), max, early);
}

}  // namespace

int main(int argc, char** argv) {
  const double media_s = argc > 1 ? std::atof(argv[1]) : 20.0;
  std::mutex mutex;
  std::vector<Release> released;
  auto sink = [&](Packet p) {
    const double t = now_s();
    std::lock_guard guard(mutex);
    released.push_back({p.media_type == "video", (t - p.timestamp) * 1000.0 - static_cast<double>(kDelayMs)});
  };
  auto buffer = MediaSyncBuffer::create(
      {.max_duration_seconds = 300.0, .delay_ms = kDelayMs, .on_video_ready = sink, .on_audio_ready = sink});
  buffer->start();

  auto video_tag = std::make_shared<const Bytes>(12500, 0x27);  // 6 Mbit/s at 60 fps
  auto keyframe_tag = std::make_shared<const Bytes>(60000, 0x17);
  auto audio_tag = std::make_shared<const Bytes>(400, 0xAF);
  std::printf("feeding %.0f s of 60 fps video and %.3f fps audio into a %lld ms delay...\n", media_s, kAudioFps,
              static_cast<long long>(kDelayMs));
  const double start = now_s();
  int64_t video_n = 0, audio_n = 0;
  for (;;) {
    const double next_video = start + static_cast<double>(video_n) / kVideoFps;
    const double next_audio = start + static_cast<double>(audio_n) / kAudioFps;
    const double next = std::min(next_video, next_audio);
    if (next - start >= media_s) break;
    std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, next - now_s())));
    Packet p;
    p.timestamp = now_s();
    if (next_video <= next_audio) {
      const bool key = video_n % 60 == 0;
      p.data = key ? keyframe_tag : video_tag;
      p.keyframe = key;
      p.pts = static_cast<int64_t>(static_cast<double>(video_n) * 1000.0 / kVideoFps);
      buffer->enqueue_video(std::move(p));
      ++video_n;
    } else {
      p.data = audio_tag;
      p.pts = static_cast<int64_t>(static_cast<double>(audio_n) * 1000.0 / kAudioFps);
      buffer->enqueue_audio(std::move(p));
      ++audio_n;
    }
  }
  // Everything due is released within the delay and a little more.
  const double drain_until = now_s() + static_cast<double>(kDelayMs) / 1000.0 + 2.0;
  while (buffer->stats().total_bytes_buffered > 0 && now_s() < drain_until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  buffer->stop();

  std::vector<double> video, audio, all;
  {
    std::lock_guard guard(mutex);
    for (const auto& r : released) {
      (r.video ? video : audio).push_back(r.after_due_ms);
      all.push_back(r.after_due_ms);
    }
  }
  std::printf("\nreleased after due (ms), %lld ms delay; %lld video and %lld audio frames fed\n",
              static_cast<long long>(kDelayMs), static_cast<long long>(video_n), static_cast<long long>(audio_n));
  std::printf("%-8s %8s %12s %12s %12s %8s\n", "medium", "frames", "median", "p99", "max", "early");
  print_row("video", video);
  print_row("audio", audio);
  print_row("all", all);
  return released.size() == static_cast<size_t>(video_n + audio_n) ? 0 : 1;
}
