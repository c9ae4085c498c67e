// The feedback sounds: the synthesised WAV files, the cache, the kind filter
// of play_sound, and playback through ALSA's "null" device (a newer playback
// cuts an older one; a missing device ends as one DEBUG line).
#include "hotkeys/hotkey_sounds.hpp"

#include "platform/sound_out.hpp"
#include "support/fake_sound_player.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

namespace qh::hotkeys {
namespace {

// Reads four bytes, lowest first, as WAV stores them. The top byte is widened to unsigned before
// the shift, since a value of 0x80 or more shifted by 24 would not fit a signed int.
uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
uint16_t u16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
std::string tag(const std::vector<uint8_t>& b, size_t at) { return std::string(b.begin() + at, b.begin() + at + 4); }
// Skips the 44-byte header and reads 16-bit samples. The bound `at + 1` keeps a trailing odd byte
// from being read as half a sample.
std::vector<int16_t> samples(const std::vector<uint8_t>& b) {
  std::vector<int16_t> out;
  for (size_t at = 44; at + 1 < b.size(); at += 2) out.push_back(static_cast<int16_t>(u16(b, at)));
  return out;
}

using FakePlayer = support::FakeSoundPlayer;

TEST(HotkeySounds, FilesHaveTheHeaderAndSizesOfEachKind) {
  struct Case {
    const char* kind;
    size_t file_size;
    std::vector<size_t> tone_samples;
  };
  // File size is 44 header bytes plus two bytes per sample. For "delay" that is 1984 + 2866 = 4850
  // samples, so 9700 + 44 = 9744. The middle entry of "same" is its silent gap, counted like a
  // tone.
  const Case cases[] = {
      {"delay", 9744, {1984, 2866}},
      {"live", 12390, {1543, 1543, 3087}},
      {"same", 8420, {1543, 1102, 1543}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const auto wav = sound_wav(c.kind);
    const auto& b = *wav;
    ASSERT_EQ(b.size(), c.file_size);
    EXPECT_EQ(tag(b, 0), "RIFF");
    // The RIFF size leaves out its own tag and size field, so it is the file size less 8: 9736 for
    // "delay".
    EXPECT_EQ(u32(b, 4), 36 + (c.file_size - 44));
    EXPECT_EQ(tag(b, 8), "WAVE");
    EXPECT_EQ(tag(b, 12), "fmt ");
    EXPECT_EQ(u32(b, 16), 16u);
    EXPECT_EQ(u16(b, 20), 1);
    EXPECT_EQ(u16(b, 22), 1);
    EXPECT_EQ(u32(b, 24), 22050u);
    // Bytes per second: 22050 samples of 2 bytes, in one channel.
    EXPECT_EQ(u32(b, 28), 44100u);
    EXPECT_EQ(u16(b, 32), 2);
    EXPECT_EQ(u16(b, 34), 16);
    EXPECT_EQ(tag(b, 36), "data");
    EXPECT_EQ(u32(b, 40), c.file_size - 44);

    // Every tone starts at 0, and nothing is louder than about a third of full scale.
    const auto s = samples(b);
    size_t start = 0;
    for (size_t n : c.tone_samples) {
      EXPECT_EQ(s.at(start), 0) << "tone starting at " << start;
      start += n;
    }
    // The tone lengths must add up to the whole data block, so no samples are left over between or
    // after the tones.
    EXPECT_EQ(start, s.size());
    int peak = 0;
    for (int16_t v : s) peak = std::max(peak, std::abs(static_cast<int>(v)));
    EXPECT_LE(peak, 11205);
    EXPECT_GT(peak, 5000);
  }
}

TEST(HotkeySounds, TheGapOfSameIsExactSilence) {
  const auto s = samples(*sound_wav("same"));
  // The gap follows the first beep of 1543 samples and is 1102 long, so it covers 1543 to 2644.
  // Index 2645 starts the second beep.
  for (size_t i = 1543; i <= 2644; ++i) ASSERT_EQ(s[i], 0) << i;
  // The beeps around the gap are heard.
  auto loud = [&](size_t from, size_t to) {
    int peak = 0;
    for (size_t i = from; i < to; ++i) peak = std::max(peak, std::abs(static_cast<int>(s[i])));
    return peak;
  };
  EXPECT_GT(loud(1400, 1543), 0);
  EXPECT_GT(loud(2645, 2800), 1000);
}

TEST(HotkeySounds, EachKindIsSynthesisedOnce) {
  const auto first = sound_wav("live");
  // Read after the first call, so the test holds whether or not an earlier test already had "live"
  // synthesised.
  const uint64_t count = sound_synth_count();
  const auto second = sound_wav("live");
  // The same pointer, not just equal bytes: callers share one cached buffer.
  EXPECT_EQ(second.get(), first.get());
  EXPECT_EQ(sound_synth_count(), count);
  EXPECT_THROW(sound_wav("Delay"), std::out_of_range);
}

TEST(HotkeySounds, PlaySoundTakesOnlyTheThreeKinds) {
  support::LogCapture logs;
  FakePlayer player;
  // Kinds match exactly, so case and the trailing blank in "same " count. Unlike sound_wav, which
  // throws for an unknown kind, play_sound ignores it without a log line.
  for (const char* kind : {"", "Delay", "LIVE", "beep", "same "}) play_sound(kind);
  EXPECT_TRUE(player.kinds.empty());
  EXPECT_TRUE(logs.lines().empty()) << logs.dump();
  for (const char* kind : {"delay", "live", "same"}) play_sound(kind);
  EXPECT_EQ(player.kinds, (std::vector<std::string>{"delay", "live", "same"}));
}

// The samples of a sound, as the device player writes them.
std::vector<int16_t> pcm(const char* kind) { return samples(*sound_wav(kind)); }

TEST(HotkeySoundDevice, TheThreeSoundsPlayThroughTheNullDevice) {
  for (const char* kind : {"delay", "live", "same"}) {
    // A promise can be set only once, so each kind gets its own. Waiting on its future keeps it
    // alive until the callback has reported.
    std::promise<bool> done;
    device_player("null", [&](bool played) { done.set_value(played); })(kind, sound_wav(kind));
    EXPECT_TRUE(done.get_future().get()) << kind;
  }
}

TEST(HotkeySoundDevice, ANewerPlaybackCutsTheOlder) {
  const platform::SoundOut out("null");
  const auto first = pcm("live");
  const auto second = pcm("same");
  bool second_played = false;
  int first_writes = 0;
  // The newer playback begins after the first write of the older one.
  const bool first_played = out.play(first, _RATE, [&] {
    if (++first_writes == 1) second_played = out.play(second, _RATE);
  });
  EXPECT_FALSE(first_played);
  EXPECT_TRUE(second_played);
  EXPECT_EQ(first_writes, 1);
}

TEST(HotkeySoundDevice, AMissingDeviceGivesOneDebugLineOnly) {
  support::LogCapture logs;
  std::promise<bool> done;
  device_player("qh_no_such_device", [&](bool played) { done.set_value(played); })("delay", sound_wav("delay"));
  EXPECT_FALSE(done.get_future().get());
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u) << logs.dump();
  EXPECT_EQ(lines[0].level, spdlog::level::debug);
  EXPECT_EQ(lines[0].logger, "hotkeys");
  // Only the start of the text is compared; what follows the colon is left open.
  EXPECT_EQ(lines[0].text.rfind("[hotkeys] son impossible : ", 0), 0u) << lines[0].text;
  // SoundOut itself throws for a missing device. device_player is the layer that turns this into
  // `played == false` and one DEBUG line.
  EXPECT_THROW(platform::SoundOut("qh_no_such_device").play(pcm("same"), _RATE), std::runtime_error);
}

}  // namespace
}  // namespace qh::hotkeys
