/*
 * Checks how key codes and modifier names become the numbers a hotkey is registered with. Keys
 * that depend on the layout are listed in SCANCODES with a fallback in QWERTY_VK, the others in
 * FIXED_VK. vk_for_code asks the mapper for the first group alone and falls back to QWERTY when
 * there is no mapper or it answers 0; mod_mask combines modifier names into bits. The last test
 * ties the tables together, so a code added to one has to be added to its partners and to
 * KNOWN_CODES.
 */
#include "hotkeys/hotkeys.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qh::hotkeys {
namespace {

TEST(HotkeyKeyCodes, VirtualKeyOfACode) {
  struct Case {
    std::string code;
    std::optional<int> mapper;  // what the mapper answers; none: no mapper
    std::optional<int> vk;
    bool mapper_called;
  };
  const Case cases[] = {
      {"KeyQ", std::nullopt, 81, false},  // the QWERTY key
      {"KeyQ", 0, 81, true},              // the layout gives none: the QWERTY key
      {"KeyQ", 65, 65, true},             // AZERTY puts A there
      {"Digit1", 0, 49, true},
      {"IntlBackslash", std::nullopt, 0xE2, false},
      {"F13", 200, 124, false},  // fixed keys never ask the layout
      {"F1", std::nullopt, 0x70, false},
      {"F24", std::nullopt, 0x87, false},
      {"Numpad0", std::nullopt, 96, false},
      {"Space", 200, 32, false},
      {"ScrollLock", std::nullopt, 0x91, false},
      {"", 65, std::nullopt, false},
      {"Escape", 65, std::nullopt, false},
      {"NumpadEnter", 65, std::nullopt, false},
      {"keyq", 65, std::nullopt, false},
  };
  for (const auto& c : cases) {
    int calls = 0;
    ScanMapper mapper;
    if (c.mapper) {
      mapper = [&](int scan) {
        ++calls;
        // The mapper must be handed the scan code the table lists for this code, 0x10 style
        // numbers and not the code's position or virtual key.
        EXPECT_EQ(scan, SCANCODES().at(c.code));
        return *c.mapper;
      };
    }
    EXPECT_EQ(vk_for_code(c.code, mapper), c.vk) << c.code;
    EXPECT_EQ(calls > 0, c.mapper_called) << c.code;
  }
}

TEST(HotkeyKeyCodes, ModifierMask) {
  struct Case {
    std::vector<std::string> mods;
    int mask;
  };
  // Bits are or-ed, not added: win (8) with alt (1) given twice is 9, not 10. Names match by exact
  // case, so "Ctrl" adds nothing.
  const Case cases[] = {
      {{"ctrl", "shift"}, 6},
      {{"win", "alt", "alt"}, 9},
      {{"shift", "ctrl"}, 6},
      {{"Ctrl"}, 0},
      {{"ctrl", "Ctrl", "meta"}, 2},
      {{}, 0},
      {{"ctrl", "alt", "shift", "win"}, 0xF},
  };
  for (const auto& c : cases) EXPECT_EQ(mod_mask(c.mods), c.mask) << testing::PrintToString(c.mods);
  EXPECT_EQ(MOD_NOREPEAT, 0x4000);
}

TEST(HotkeyKeyCodes, TablesAreOneListOfTheKnownCodes) {
  EXPECT_EQ(SCANCODES().size(), 48u);
  EXPECT_EQ(FIXED_VK().size(), 52u);
  std::set<std::string, std::less<>> both;
  for (const auto& [code, scan] : SCANCODES()) {
    EXPECT_FALSE(FIXED_VK().contains(code)) << code;
    EXPECT_TRUE(QWERTY_VK().contains(code)) << code;
    both.insert(code);
  }
  for (const auto& [code, vk] : FIXED_VK()) both.insert(code);
  EXPECT_EQ(both, KNOWN_CODES());
  // Equal sizes, with every scan code key found in QWERTY_VK above, mean that both tables hold
  // exactly the same codes.
  EXPECT_EQ(QWERTY_VK().size(), SCANCODES().size());
  // Spot checks of the listed values.
  EXPECT_EQ(SCANCODES().at("KeyA"), 0x1E);
  EXPECT_EQ(SCANCODES().at("Digit0"), 0x0B);
  EXPECT_EQ(SCANCODES().at("IntlBackslash"), 0x56);
  EXPECT_EQ(QWERTY_VK().at("Semicolon"), 0xBA);
  EXPECT_EQ(QWERTY_VK().at("Backquote"), 0xC0);
  EXPECT_EQ(FIXED_VK().at("NumpadSubtract"), 0x6D);
  EXPECT_EQ(FIXED_VK().at("Pause"), 0x13);
}

}  // namespace
}  // namespace qh::hotkeys
