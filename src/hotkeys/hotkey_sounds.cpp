// The feedback sounds (hotkeys/hotkey_sounds.hpp).
#include "hotkeys/hotkey_sounds.hpp"

#include "aio/errors.hpp"
#include "aio/log.hpp"
#include "platform/sound_out.hpp"

#include <pthread.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>
#include <numbers>
#include <span>
#include <stdexcept>
#include <thread>

namespace qh::hotkeys {
namespace {

const log::Logger& sound_log() {
  static const log::Logger logger = log::get("hotkeys");
  return logger;
}

// Written on the loop thread only; the lock keeps a second loop in the same
// process (tests) safe too.
std::mutex g_cache_lock;
std::map<std::string, WavBytes, std::less<>> _wav_cache;
std::atomic<uint64_t> g_synth_count{0};

std::mutex g_player_lock;
// Empty until set_sound_player installs one; play_sound then falls back to the default device.
SoundPlayer g_player;

// WAV fields are little-endian, so the low byte goes first whatever the host's byte order: 22050
// (0x5622) becomes 22 56 00 00.
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void put_tag(std::vector<uint8_t>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

WavBytes synthesise(const std::vector<Tone>& tones) {
  std::vector<int16_t> samples;
  for (const Tone& tone : tones) {
    // The fraction is dropped: 0.09 s at 22050 Hz is 1984.5, so 1984 samples.
    const auto n = static_cast<int64_t>(static_cast<double>(_RATE) * tone.seconds);
    for (int64_t i = 0; i < n; ++i) {
      double v = 0.0;
      if (tone.freq > 0) {
        const double di = static_cast<double>(i);
        // A linear rise over the first 5 ms (about 110 samples) times a decay to nearly zero at
        // the tone's end; starting and ending quiet avoids a click where tones meet.
        const double env = std::min(1.0, di / (_RATE * 0.005)) * std::pow(1.0 - di / static_cast<double>(n), 1.5);
        const double x = 2.0 * std::numbers::pi * tone.freq * di / _RATE;
        v = 0.32 * env * (std::sin(x) + 0.2 * std::sin(2.0 * x));
      }
      samples.push_back(static_cast<int16_t>(std::clamp(v, -1.0, 1.0) * 32767.0));
    }
  }
  const auto data_size = static_cast<uint32_t>(samples.size() * 2);
  std::vector<uint8_t> out;
  out.reserve(44 + data_size);
  put_tag(out, "RIFF");
  // The RIFF size leaves out its own tag and size field, hence 36 rather than 44. The "delay"
  // sound has 1984 + 2866 samples: 9700 data bytes, 9736 here, 9744 in the whole file.
  put_u32(out, 36 + data_size);
  put_tag(out, "WAVE");
  put_tag(out, "fmt ");
  put_u32(out, 16);
  // Format 1 is PCM; then come one channel, the sample rate, bytes per second, bytes per sample
  // and bits per sample.
  put_u16(out, 1);
  put_u16(out, 1);
  put_u32(out, _RATE);
  put_u32(out, _RATE * 2);
  put_u16(out, 2);
  put_u16(out, 16);
  put_tag(out, "data");
  put_u32(out, data_size);
  for (int16_t s : samples) put_u16(out, static_cast<uint16_t>(s));
  return std::make_shared<const std::vector<uint8_t>>(std::move(out));
}

// The samples of a file that sound_wav built (header of 44 bytes, no other chunk).
std::vector<int16_t> samples_of(const std::vector<uint8_t>& wav) {
  // Needs the full 44-byte header: the subtraction is unsigned and would wrap on shorter input.
  std::vector<int16_t> out((wav.size() - 44) / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    // The two bytes join to a value from 0 to 65535 and the cast brings back the sign: FF FF is
    // 65535, then -1.
    out[i] = static_cast<int16_t>(wav[44 + 2 * i] | (wav[45 + 2 * i] << 8));
  }
  return out;
}

}  // namespace

const std::map<std::string, std::vector<Tone>, std::less<>>& _SOUNDS() {
  static const std::map<std::string, std::vector<Tone>, std::less<>> sounds = {
      {"delay", {{783.99, 0.09}, {523.25, 0.13}}},
      {"live", {{523.25, 0.07}, {659.25, 0.07}, {1046.5, 0.14}}},
      {"same", {{246.94, 0.07}, {0, 0.05}, {246.94, 0.07}}},
  };
  return sounds;
}

bool is_sound_kind(std::string_view kind) { return _SOUNDS().contains(kind); }

WavBytes sound_wav(std::string_view kind) {
  // Held during the synthesis too, so two callers asking for a new kind at once cannot both build
  // it.
  std::lock_guard lock(g_cache_lock);
  if (auto it = _wav_cache.find(kind); it != _wav_cache.end()) return it->second;
  auto tones = _SOUNDS().find(kind);
  if (tones == _SOUNDS().end()) throw std::out_of_range("unknown sound kind: " + std::string(kind));
  auto wav = synthesise(tones->second);
  ++g_synth_count;
  _wav_cache.emplace(std::string(kind), wav);
  return wav;
}

uint64_t sound_synth_count() { return g_synth_count.load(); }

SoundPlayer set_sound_player(SoundPlayer player) {
  std::lock_guard lock(g_player_lock);
  return std::exchange(g_player, std::move(player));
}

void play_sound(std::string_view kind) {
  // Checked first so that sound_wav cannot throw for an unknown kind.
  if (!is_sound_kind(kind)) return;
  WavBytes wav = sound_wav(kind);
  SoundPlayer player;
  {
    // Only the copy is made under the lock; the call runs outside it, so a player may itself call
    // set_sound_player without deadlock.
    std::lock_guard lock(g_player_lock);
    player = g_player;
  }
  if (!player) player = device_player("default");
  player(kind, std::move(wav));
}

SoundPlayer device_player(std::string device, std::function<void(bool played)> done) {
  // `device` and `done` are copied into each thread, not moved, so one player can be called many
  // times and may be destroyed while a sound still plays.
  return [device = std::move(device), done = std::move(done)](std::string_view, WavBytes wav) {
    // The thread holds its own reference to the bytes.
    std::thread([device, done, wav = std::move(wav)] {
      pthread_setname_np(pthread_self(), "hotkey-sound");
      bool played = false;
      try {
        const auto samples = samples_of(*wav);
        played = platform::SoundOut(device).play(std::span<const int16_t>(samples), _RATE);
      } catch (const std::exception& e) {
        sound_log()->debug("[hotkeys] son impossible : {}", aio::describe(e));
      }
      // Runs after a caught failure too, then with false.
      if (done) done(played);
    }).detach();
  };
}

}  // namespace qh::hotkeys
