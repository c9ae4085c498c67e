#pragma once
// Sound output through ALSA: plays 16-bit mono PCM samples on a named device,
// blocking, in short writes. Each playback opens its own PCM handle; a newer
// playback in the process cuts the older one, which checks a process-wide
// generation counter between its writes.
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace qh::platform {

class SoundOut {
 public:
  // "default" in the program; the tests use ALSA's "null" device.
  explicit SoundOut(std::string device = "default") : device_(std::move(device)) {}

  // Samples per write.
  static constexpr size_t WRITE_FRAMES = 512;

  // Plays `samples` at `rate` and returns when they are written: true when all
  // were, false when a newer playback cut this one. Throws std::runtime_error
  // when the device cannot be opened, set up or written. `after_write`, when
  // given, runs after each write (before the generation check).
  bool play(std::span<const int16_t> samples, unsigned rate, const std::function<void()>& after_write = {}) const;

  const std::string& device() const { return device_; }

 private:
  std::string device_;
};

}  // namespace qh::platform
