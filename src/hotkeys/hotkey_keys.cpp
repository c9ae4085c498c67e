// Key codes and modifiers: the key tables, the modifier mask, and which keys
// may be bound.
#include "hotkeys/hotkeys.hpp"

#include <algorithm>

namespace qh::hotkeys {

namespace {

using KeyTable = std::map<std::string, int, std::less<>>;

struct CharacterKey {
  const char* code;
  int scan;
  int qwerty_vk;
};

// The character keys other than letters and digits: scan code (set 1) and
// the virtual key they have on a US QWERTY layout.
constexpr CharacterKey kPunctuation[] = {
    {"Minus", 0x0C, 0xBD},     {"Equal", 0x0D, 0xBB},  {"BracketLeft", 0x1A, 0xDB}, {"BracketRight", 0x1B, 0xDD},
    {"Semicolon", 0x27, 0xBA}, {"Quote", 0x28, 0xDE},  {"Backquote", 0x29, 0xC0},   {"Backslash", 0x2B, 0xDC},
    {"Comma", 0x33, 0xBC},     {"Period", 0x34, 0xBE}, {"Slash", 0x35, 0xBF},       {"IntlBackslash", 0x56, 0xE2},
};

// Scan codes of the letters A to Z and of the digits 0 to 9.
constexpr int kLetterScan[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32,
                                 0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
// Indexed by the digit itself, so the first entry belongs to 0, which sits after 9 on the number
// row: 1 to 9 are 0x02 to 0x0A and 0 is 0x0B.
constexpr int kDigitScan[10] = {0x0B, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A};

// Calls `add(code, scan, qwerty_vk)` for each of the 48 character keys.
template <class Add>
void each_character_key(Add add) {
  // ASCII capitals double as virtual key codes: i = 0 gives "KeyA", scan code 0x1E, virtual key
  // 'A' (0x41). The digits below work the same way.
  for (int i = 0; i < 26; ++i) add(std::string("Key") + static_cast<char>('A' + i), kLetterScan[i], 'A' + i);
  for (int d = 0; d < 10; ++d) add(std::string("Digit") + static_cast<char>('0' + d), kDigitScan[d], '0' + d);
  for (const auto& key : kPunctuation) add(std::string(key.code), key.scan, key.qwerty_vk);
}

KeyTable make_scancodes() {
  KeyTable table;
  each_character_key([&](const std::string& code, int scan, int) { table.emplace(code, scan); });
  return table;
}

KeyTable make_qwerty_vk() {
  KeyTable table;
  each_character_key([&](const std::string& code, int, int vk) { table.emplace(code, vk); });
  return table;
}

KeyTable make_fixed_vk() {
  KeyTable table;
  // F1 is 112 and F24 is 135; the keypad digits below run from 96 to 105.
  for (int n = 1; n <= 24; ++n) table.emplace("F" + std::to_string(n), 111 + n);
  for (int n = 0; n <= 9; ++n) table.emplace("Numpad" + std::to_string(n), 96 + n);
  const std::pair<const char*, int> listed[] = {
      {"NumpadMultiply", 0x6A},
      {"NumpadAdd", 0x6B},
      {"NumpadSubtract", 0x6D},
      {"NumpadDecimal", 0x6E},
      {"NumpadDivide", 0x6F},
      {"ArrowLeft", 0x25},
      {"ArrowUp", 0x26},
      {"ArrowRight", 0x27},
      {"ArrowDown", 0x28},
      {"Insert", 0x2D},
      {"Delete", 0x2E},
      {"Home", 0x24},
      {"End", 0x23},
      {"PageUp", 0x21},
      {"PageDown", 0x22},
      {"Space", 0x20},
      {"Pause", 0x13},
      {"ScrollLock", 0x91},
  };
  for (const auto& [code, vk] : listed) table.emplace(code, vk);
  return table;
}

}  // namespace

const KeyTable& SCANCODES() {
  // Built on first use. C++ makes this initialisation thread-safe and the table is constant
  // afterwards, so any thread may keep the reference.
  static const KeyTable table = make_scancodes();
  return table;
}

const KeyTable& QWERTY_VK() {
  static const KeyTable table = make_qwerty_vk();
  return table;
}

const KeyTable& FIXED_VK() {
  static const KeyTable table = make_fixed_vk();
  return table;
}

const std::set<std::string, std::less<>>& KNOWN_CODES() {
  // Filled through the accessors of the two tables, so it depends on no start-up order, and a key
  // added to either becomes bindable without a change here.
  static const std::set<std::string, std::less<>> codes = [] {
    std::set<std::string, std::less<>> all;
    for (const auto& [code, scan] : SCANCODES()) all.insert(code);
    for (const auto& [code, vk] : FIXED_VK()) all.insert(code);
    return all;
  }();
  return codes;
}

std::optional<int> vk_for_code(std::string_view code, const ScanMapper& map_scan) {
  if (auto fixed = FIXED_VK().find(code); fixed != FIXED_VK().end()) return fixed->second;
  const auto scan = SCANCODES().find(code);
  if (scan == SCANCODES().end()) return std::nullopt;
  if (map_scan) {
    // An answer of 0 falls through to the QWERTY value below. On a French AZERTY layout, for
    // instance, "KeyQ" (scan code 0x10) can map to 0x41, the A key, where QWERTY gives 0x51.
    if (const int vk = map_scan(scan->second); vk != 0) return vk;
  }
  // The lookup cannot miss: both character tables come from each_character_key and hold the same
  // names.
  return QWERTY_VK().find(code)->second;
}

int mod_mask(const std::vector<std::string>& mods) {
  int mask = 0;
  for (const auto& name : mods) {
    for (const auto& modifier : MODIFIERS) {
      // ORing makes order and repeats irrelevant, and a name that matches nothing adds no bit:
      // {"ctrl", "shift", "ctrl"} gives 0x0002 | 0x0004 = 0x0006.
      if (name == modifier.name) mask |= modifier.bit;
    }
  }
  return mask;
}

// Judges the spelling only: "NumpadFoo" passes, and so does "F013". binding_allowed rules those
// out by checking KNOWN_CODES first.
bool allowed_alone(std::string_view code) {
  if (code.starts_with("Numpad")) return true;
  if (code.size() < 2 || code[0] != 'F') return false;
  const std::string_view digits = code.substr(1);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  // Many leading zeros are still a small number: read the digits without overflow.
  int64_t n = 0;
  for (char c : digits) {
    n = n * 10 + (c - '0');
    // Stopping once the value passes 24 keeps n at 249 or less, however long the text is.
    if (n > 24) return false;
  }
  return n >= 13;
}

bool binding_allowed(std::string_view code, const std::vector<std::string>& mods) {
  if (!KNOWN_CODES().contains(code)) return false;
  // Relies on the list being normalised: one entry is enough here, and its name is not looked up.
  if (!mods.empty()) return true;
  return allowed_alone(code);
}

}  // namespace qh::hotkeys
