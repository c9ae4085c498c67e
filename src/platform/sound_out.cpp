// Sound output through ALSA (platform/sound_out.hpp).
#include "platform/sound_out.hpp"

#include <alsa/asoundlib.h>

#include <atomic>
#include <memory>
#include <stdexcept>

namespace qh::platform {
namespace {

// Bumped by every playback as it begins; a playback whose number is no longer
// the latest stops at its next write.
std::atomic<uint64_t> g_generation{0};

[[noreturn]] void fail(const char* what, int err) {
  throw std::runtime_error(std::string(what) + ": " + snd_strerror(err));
}

struct PcmClose {
  void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};

}  // namespace

bool SoundOut::play(std::span<const int16_t> samples, unsigned rate, const std::function<void()>& after_write) const {
  const uint64_t mine = ++g_generation;
  snd_pcm_t* raw = nullptr;
  if (int err = snd_pcm_open(&raw, device_.c_str(), SND_PCM_STREAM_PLAYBACK, 0); err < 0) fail("snd_pcm_open", err);
  std::unique_ptr<snd_pcm_t, PcmClose> pcm(raw);
  // 100 ms of device latency at most.
  if (int err = snd_pcm_set_params(pcm.get(), SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, rate, 1,
                                   100000);
      err < 0) {
    fail("snd_pcm_set_params", err);
  }
  size_t at = 0;
  while (at < samples.size()) {
    if (g_generation.load() != mine) {
      snd_pcm_drop(pcm.get());
      return false;
    }
    const size_t n = std::min(WRITE_FRAMES, samples.size() - at);
    snd_pcm_sframes_t wrote = snd_pcm_writei(pcm.get(), samples.data() + at, n);
    if (wrote < 0) wrote = snd_pcm_recover(pcm.get(), static_cast<int>(wrote), 1);
    if (wrote < 0) fail("snd_pcm_writei", static_cast<int>(wrote));
    at += static_cast<size_t>(wrote);
    if (after_write) after_write();
  }
  if (g_generation.load() != mine) {
    snd_pcm_drop(pcm.get());
    return false;
  }
  snd_pcm_drain(pcm.get());
  return true;
}

}  // namespace qh::platform
