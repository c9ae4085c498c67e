/*
 * Checks the rules that turn an arbitrary JSON value into a usable hotkey block: which key codes
 * are known, which may be bound without a modifier, and what clean_config keeps, repairs or drops.
 * The cleaning cases mostly build raw rows with row(), pass them to clean_config with a delay
 * limit in seconds, and compare the result as flat strings from rows_of(), so row order and field
 * values are checked together. The tests share no state and can run in any order.
 */
#include "hotkeys/hotkeys.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace qh::hotkeys {
namespace {

using Json = nlohmann::ordered_json;

// The parameters are Json so that a case can put a value of the wrong type in any field. With the
// defaults a row has no key, which rows_of() shows as three closing colons: a:1:::
Json row(Json id, Json delay, Json code = "", Json mods = Json::array(), Json label = "") {
  return Json{{"id", id}, {"delay_s", delay}, {"code", code}, {"mods", mods}, {"label", label}};
}

// The rows of a cleaned block as "id:delay:code:mods:label".
std::vector<std::string> rows_of(const HotkeyConfig& cfg) {
  std::vector<std::string> out;
  for (const auto& r : cfg["bindings"]) {
    std::string mods;
    // mods.empty() is read before the append, so the first name gets no separator: ctrl and shift
    // give ctrl+shift. get<std::string>() throws on a value that is not a string, so a wrongly
    // typed modifier left in the block fails the test.
    for (const auto& m : r["mods"]) mods += (mods.empty() ? "" : "+") + m.get<std::string>();
    out.push_back(r["id"].get<std::string>() + ":" + std::to_string(r["delay_s"].get<int64_t>()) + ":" +
                  r["code"].get<std::string>() + ":" + mods + ":" + r["label"].get<std::string>());
  }
  return out;
}

TEST(HotkeyKeys, KnownCodesAndTheKeysAllowedAlone) {
  EXPECT_EQ(KNOWN_CODES().size(), 100u);
  size_t alone = 0;
  // A bool adds 0 or 1. The 27 are F13 to F24 (12), Numpad0 to Numpad9 (10) and the keypad's add,
  // decimal, divide, multiply and subtract (5).
  for (const auto& code : KNOWN_CODES()) alone += allowed_alone(code);
  EXPECT_EQ(alone, 27u);
  for (const char* code : {"KeyQ", "Digit0", "IntlBackslash", "F1", "F24", "Numpad9", "NumpadDivide", "ScrollLock"}) {
    EXPECT_TRUE(KNOWN_CODES().contains(code)) << code;
  }
  for (const char* code : {"", "Escape", "Tab", "Enter", "NumpadEnter", "NumpadEqual", "PrintScreen", "CapsLock",
                           "ControlLeft", "keyq", "F25"}) {
    EXPECT_FALSE(KNOWN_CODES().contains(code)) << code;
  }

  struct Case {
    const char* code;
    bool alone;
  };
  // allowed_alone does not ask whether a code is known: NumpadEnter passes here although it is
  // absent from KNOWN_CODES. The number after F is read whole, so F013 counts as 13 and F1x fails
  // on its tail. The twenty-digit number does not fit in 64 bits and must give false, not throw or
  // wrap.
  for (const Case& c : std::vector<Case>{{"F13", true},
                                         {"F24", true},
                                         {"Numpad5", true},
                                         {"NumpadDecimal", true},
                                         {"NumpadEnter", true},
                                         {"F12", false},
                                         {"F25", false},
                                         {"F013", true},
                                         {"F", false},
                                         {"F1x", false},
                                         {"KeyA", false},
                                         {"F99999999999999999999", false}}) {
    EXPECT_EQ(allowed_alone(c.code), c.alone) << c.code;
  }
}

TEST(HotkeyKeys, BindingAllowed) {
  struct Case {
    const char* code;
    std::vector<std::string> mods;
    bool allowed;
  };
  // A binding needs a known code, and then either a modifier or a key allowed alone. NumpadEnter
  // without modifiers meets the second condition but fails the first.
  const std::vector<Case> cases = {
      {"KeyA", {}, false},         {"KeyA", {"shift"}, true},
      {"Space", {}, false},        {"Space", {"ctrl"}, true},
      {"F13", {}, true},           {"NumpadAdd", {}, true},
      {"Escape", {"ctrl"}, false}, {"NumpadEnter", {"ctrl"}, false},
      {"NumpadEnter", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(binding_allowed(c.code, c.mods), c.allowed) << c.code;
}

TEST(HotkeyConfigCleaning, DefaultsAndWholeBlockFallbacks) {
  const HotkeyConfig def = default_config();
  // The comparison is on text, so the order of the keys counts too; ordered_json keeps them as
  // inserted.
  EXPECT_EQ(def.dump(), R"({"sound":true,"bindings":[)"
                        R"({"id":"live","delay_s":0,"code":"","mods":[],"label":""},)"
                        R"({"id":"delay","delay_s":30,"code":"","mods":[],"label":""}]})");
  HotkeyConfig changed = default_config();
  changed["sound"] = false;
  EXPECT_EQ(default_config(), def) << "every call is a fresh copy";

  for (const Json& raw : {Json(nullptr), Json::array({1}), Json("x"), Json(3)}) {
    EXPECT_EQ(clean_config(raw, 300), def) << raw;
  }
  EXPECT_EQ(clean_config(def, 300), def) << "the default block comes back unchanged";
  EXPECT_EQ(rows_of(clean_config(def, 20)), (std::vector<std::string>{"live:0:::"})) << "30 s is beyond 20 s";

  // An object without bindings gives an empty list, not the default rows, which come back above
  // for values that are not objects.
  EXPECT_EQ(clean_config(Json::object(), 300), Json({{"sound", true}, {"bindings", Json::array()}}));
  EXPECT_EQ(clean_config(Json{{"bindings", "x"}}, 300)["bindings"], Json::array());
  EXPECT_EQ(clean_config(Json{{"sound", false}}, 300)["sound"], false);
  // A sound that is not a boolean becomes true; 0 and null are not read as false.
  for (const Json& sound : {Json(0), Json("false"), Json(nullptr)}) {
    EXPECT_EQ(clean_config(Json{{"sound", sound}}, 300)["sound"], true) << sound;
  }
}

TEST(HotkeyConfigCleaning, RowsDelaysAndIds) {
  // JSON text cannot carry NaN or infinity, so they are put into the value directly. Converting
  // either to an integer is undefined in C++, so they have to be dropped before the fraction is
  // cut. 30.9 becomes 30 and -0.5 becomes 0, while -1 and 301 are out of range and 300 is still
  // accepted.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    Json rows;
    std::vector<std::string> expected;
  };
  // The limit of ten counts rows read, not rows kept: x1 and x2 are dropped but use two places, so
  // eight remain. For ids, the second "a" becomes k1 and "Live" k2; the row that asks for k1 then
  // finds it taken and gets k3. The integer 7 turns into "7", while 7.5, true, null and the
  // 17-character id take k4 to k7.
  const std::vector<Case> cases = {
      {"delays",
       {row("a", 30.9), row("b", -0.5), row("c", -1), row("d", "30"), row("e", true), row("f", nullptr), row("g", nan),
        row("h", inf), row("i", 300), row("j", 301)},
       {"a:30:::", "b:0:::", "i:300:::"}},
      {"the eleventh and twelfth rows are never examined",
       {row("x1", "no"), row("x2", nullptr), row("r3", 3), row("r4", 4), row("r5", 5), row("r6", 6), row("r7", 7),
        row("r8", 8), row("r9", 9), row("r10", 10), row("r11", 11), row("r12", 12)},
       {"r3:3:::", "r4:4:::", "r5:5:::", "r6:6:::", "r7:7:::", "r8:8:::", "r9:9:::", "r10:10:::"}},
      {"repeated and invalid ids take the first free made id",
       {row("a", 1), row("a", 2), row("Live", 3), row("k1", 4), row(7, 5), row(7.5, 6), row(true, 7), row(nullptr, 8),
        row("0123456789abcdefg", 9)},
       {"a:1:::", "k1:2:::", "k2:3:::", "k3:4:::", "7:5:::", "k4:6:::", "k5:7:::", "k6:8:::", "k7:9:::"}},
      {"a dropped row reserves no id", {row("a", "x"), row("a", 5)}, {"a:5:::"}},
      {"elements that are not objects", {Json(1), Json("a"), row("a", 1)}, {"a:1:::"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rows_of(clean_config(Json{{"bindings", c.rows}}, 300)), c.expected) << c.what;
  }
}

TEST(HotkeyConfigCleaning, KeysModifiersAndLabels) {
  // Each of these characters is 4 bytes in UTF-8 and 2 units in UTF-16, so a cut at 40 that
  // counted either would shorten the label. It has to count code points.
  const std::string forty_astral = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "\U0001F600";
    return s;
  }();
  struct Case {
    const char* what;
    Json row;
    std::string expected;
  };
  // Modifiers come out in a fixed order without repeats; "Alt" and 3 are not valid names and
  // vanish. A refused key empties code, mods and label together, but the row keeps its id and
  // delay. Mods given as a string leave KeyA alone, so that key is refused as well.
  const std::vector<Case> cases = {
      {"mods normalised", row("a", 1, "KeyA", {"shift", "ctrl", "ctrl", "Alt", 3}, "L"), "a:1:KeyA:ctrl+shift:L"},
      {"mods as a string count as none", row("a", 1, "KeyA", "ctrl", "L"), "a:1:::"},
      {"a letter alone loses its key", row("a", 1, "KeyA", Json::array(), "L"), "a:1:::"},
      {"a letter with ctrl survives", row("a", 1, "KeyA", {"ctrl"}, "L"), "a:1:KeyA:ctrl:L"},
      {"F13 alone", row("a", 1, "F13"), "a:1:F13::"},
      {"Numpad5 alone", row("a", 1, "Numpad5"), "a:1:Numpad5::"},
      {"Escape with modifiers", row("a", 1, "Escape", {"ctrl"}, "L"), "a:1:::"},
      {"keypad Enter with modifiers", row("a", 1, "NumpadEnter", {"alt"}, "L"), "a:1:::"},
      {"a code that is no string", row("a", 1, 65, {"ctrl"}, "L"), "a:1:::"},
      {"no key: mods and label go", row("a", 1, "", {"ctrl"}, "x"), "a:1:::"},
      {"a label that is no string", row("a", 1, "F13", Json::array(), 5), "a:1:F13::"},
      {"a label of 50 characters", row("a", 1, "F13", Json::array(), std::string(50, 'x')),
       "a:1:F13::" + std::string(40, 'x')},
      {"40 characters outside the BMP stay whole", row("a", 1, "F13", Json::array(), forty_astral + "!"),
       "a:1:F13::" + forty_astral},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rows_of(clean_config(Json{{"bindings", {c.row}}}, 300)), std::vector<std::string>{c.expected}) << c.what;
  }
}

TEST(HotkeyConfigCleaning, SharesNothingWithItsInput) {
  Json raw = {{"sound", false}, {"bindings", {row("a", 1, "F13", {"ctrl"}, "x")}}, {"extra", 1}};
  const Json before = raw;
  HotkeyConfig out = clean_config(raw, 300);
  EXPECT_EQ(raw, before);
  // If the output shared its mods with the input, this append would show up in raw.
  out["bindings"][0]["mods"].push_back("win");
  EXPECT_EQ(raw, before);
  EXPECT_EQ(out.dump(),
            R"({"sound":false,"bindings":[{"id":"a","delay_s":1,"code":"F13","mods":["ctrl","win"],"label":"x"}]})");
}

}  // namespace
}  // namespace qh::hotkeys
