#pragma once
// A recording sound player in place of the device's, for one scope:
//   support::FakeSoundPlayer player;
//   ... EXPECT_EQ(player.kinds, std::vector<std::string>{"delay"});
// Sounds are played on the loop thread, where the test reads `kinds`.
// Header-only: link the test with qh_controller.
#include "hotkeys/hotkey_sounds.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qh::support {

struct FakeSoundPlayer {
  FakeSoundPlayer() {
    previous =
        hotkeys::set_sound_player([this](std::string_view kind, hotkeys::WavBytes) { kinds.emplace_back(kind); });
  }
  ~FakeSoundPlayer() { hotkeys::set_sound_player(std::move(previous)); }
  FakeSoundPlayer(const FakeSoundPlayer&) = delete;
  FakeSoundPlayer& operator=(const FakeSoundPlayer&) = delete;

  std::vector<std::string> kinds;
  hotkeys::SoundPlayer previous;
};

}  // namespace qh::support
