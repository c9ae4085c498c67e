#pragma once
// The hotkeys' feedback sounds: "delay", "live" and "same", synthesised once
// each as 16-bit mono PCM WAV files in memory and played on a short-lived
// "hotkey-sound" thread that the caller never waits for.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qh::hotkeys {

// What a press does, and the kind of the sound that follows it: "delay",
// "live" or "same".
using HotkeyOutcome = std::string;

// Samples per second of every sound.
inline constexpr int _RATE = 22050;

// One tone: frequency in Hz (0 for silence) and duration in seconds.
struct Tone {
  double freq;
  double seconds;
};

// Each kind's tones in playing order.
const std::map<std::string, std::vector<Tone>, std::less<>>& _SOUNDS();

// A finished WAV file; never changed once built.
using WavBytes = std::shared_ptr<const std::vector<uint8_t>>;

// Whether `kind` is one of the three sound kinds.
bool is_sound_kind(std::string_view kind);

// The complete WAV file of `kind`, from the cache or synthesised into it.
// Throws std::out_of_range for any other kind.
WavBytes sound_wav(std::string_view kind);

// How many files have been synthesised in this process (each kind at most once).
uint64_t sound_synth_count();

// Starts the playback of a WAV file and returns at once. The default plays it
// through the sound device on a detached "hotkey-sound" thread.
using SoundPlayer = std::function<void(std::string_view kind, WavBytes wav)>;

// Plays the sound of `kind` and returns at once; any other kind does nothing.
void play_sound(std::string_view kind);

// The player of this process; returns the previous one (tests install a fake).
SoundPlayer set_sound_player(SoundPlayer player);

// A player on a detached "hotkey-sound" thread that writes to ALSA `device`.
// A failure there ends as one DEBUG line "[hotkeys] son impossible : ...".
// `done`, when given, runs on that thread as it ends, with true when the sound
// played to its end.
SoundPlayer device_player(std::string device, std::function<void(bool played)> done = {});

}  // namespace qh::hotkeys
