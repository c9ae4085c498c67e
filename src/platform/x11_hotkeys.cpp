// Global hotkeys on X11: passive key grabs on the root window, over XCB (a
// lost connection becomes an error state of the connection, never an exit of
// the process). Only the configured combinations are grabbed; no other key
// reaches this client.
#include "platform/hotkey_backend.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
// The XKB header names a field "explicit", a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>
#include <vector>

namespace qh::platform {

namespace {

constexpr uint32_t kNumLockSym = 0xff7f;
// The refusal code when the layout has no key for the virtual key (X's BadValue).
constexpr int kNoKeyError = 2;

// The keysym a virtual key stands for (letters as their lower-case keysym).
uint32_t keysym_for_vk(int vk) {
  if (vk >= 'A' && vk <= 'Z') return static_cast<uint32_t>(vk - 'A' + 'a');
  if (vk >= '0' && vk <= '9') return static_cast<uint32_t>(vk);
  if (vk >= 0x70 && vk <= 0x87) return 0xffbe + static_cast<uint32_t>(vk - 0x70);  // F1 to F24
  if (vk >= 0x60 && vk <= 0x69) return 0xffb0 + static_cast<uint32_t>(vk - 0x60);  // keypad digits
  switch (vk) {
    case 0x6A:
      return 0xffaa;  // keypad *
    case 0x6B:
      return 0xffab;  // keypad +
    case 0x6D:
      return 0xffad;  // keypad -
    case 0x6E:
      return 0xffae;  // keypad decimal
    case 0x6F:
      return 0xffaf;  // keypad /
    case 0x25:
      return 0xff51;  // arrows: left, up, right, down
    case 0x26:
      return 0xff52;
    case 0x27:
      return 0xff53;
    case 0x28:
      return 0xff54;
    case 0x2D:
      return 0xff63;  // Insert
    case 0x2E:
      return 0xffff;  // Delete
    case 0x24:
      return 0xff50;  // Home
    case 0x23:
      return 0xff57;  // End
    case 0x21:
      return 0xff55;  // Page Up
    case 0x22:
      return 0xff56;  // Page Down
    case 0x20:
      return 0x0020;  // space
    case 0x13:
      return 0xff13;  // Pause
    case 0x91:
      return 0xff14;  // Scroll Lock
    case 0xBA:
      return ';';
    case 0xBB:
      return '=';
    case 0xBC:
      return ',';
    case 0xBD:
      return '-';
    case 0xBE:
      return '.';
    case 0xBF:
      return '/';
    case 0xC0:
      return '`';
    case 0xDB:
      return '[';
    case 0xDC:
      return '\\';
    case 0xDD:
      return ']';
    case 0xDE:
      return '\'';
    case 0xE2:
      return '<';
    default:
      return 0;
  }
}

uint16_t x_modifiers(int mask) {
  uint16_t out = 0;
  if (mask & 0x1) out |= XCB_MOD_MASK_1;        // alt
  if (mask & 0x2) out |= XCB_MOD_MASK_CONTROL;  // ctrl
  if (mask & 0x4) out |= XCB_MOD_MASK_SHIFT;    // shift
  if (mask & 0x8) out |= XCB_MOD_MASK_4;        // win
  return out;
}

constexpr uint16_t kComboModifiers = XCB_MOD_MASK_1 | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_4;

class X11HotkeyBackend final : public HotkeyBackend {
 public:
  X11HotkeyBackend() {
    int screen_index = 0;
    conn_ = xcb_connect(nullptr, &screen_index);
    if (xcb_connection_has_error(conn_)) {
      xcb_disconnect(conn_);
      throw std::runtime_error("cannot connect to the X display");
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    for (int i = 0; i < screen_index && it.rem > 0; ++i) xcb_screen_next(&it);
    root_ = it.data->root;
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
      xcb_disconnect(conn_);
      throw std::runtime_error("cannot create the wake-up descriptor");
    }
    // A held combination then sends presses without releases in between, so
    // that it is reported once.
    auto* use = xcb_xkb_use_extension_reply(
        conn_, xcb_xkb_use_extension(conn_, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr);
    if (use && use->supported) {
      const uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
      std::free(xcb_xkb_per_client_flags_reply(
          conn_, xcb_xkb_per_client_flags(conn_, XCB_XKB_ID_USE_CORE_KBD, flag, flag, 0, 0, 0), nullptr));
    }
    std::free(use);
  }

  ~X11HotkeyBackend() override {
    xcb_disconnect(conn_);  // releases every grab of this client
    ::close(wake_fd_);
  }

  int map_scan(int scan) override {
    if (scan <= 0 || scan > 247) return 0;
    const uint32_t sym = keysym_at(static_cast<xcb_keycode_t>(scan + 8), 0);
    if (sym >= 'a' && sym <= 'z') return static_cast<int>(sym - 'a' + 'A');
    if ((sym >= 'A' && sym <= 'Z') || (sym >= '0' && sym <= '9')) return static_cast<int>(sym);
    return 0;
  }

  int register_hotkey(int id, int vk, int mask) override {
    const xcb_keycode_t keycode = keycode_for(keysym_for_vk(vk));
    if (keycode == 0) return kNoKeyError;
    const uint16_t mods = x_modifiers(mask);
    std::vector<xcb_void_cookie_t> cookies;
    for (uint16_t lock : lock_variants()) {
      cookies.push_back(
          xcb_grab_key_checked(conn_, 0, root_, mods | lock, keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    }
    int refusal = 0;
    for (auto cookie : cookies) {
      if (xcb_generic_error_t* error = xcb_request_check(conn_, cookie)) {
        if (refusal == 0) refusal = error->error_code;
        std::free(error);
      }
    }
    check_connection();
    if (refusal != 0) {
      ungrab(keycode, mods);
      return refusal;
    }
    grabs_[id] = Grab{keycode, mods};
    return 0;
  }

  void unregister_hotkey(int id) override {
    const auto it = grabs_.find(id);
    if (it == grabs_.end()) return;
    ungrab(it->second.keycode, it->second.mods);
    held_.erase(it->second.keycode);
    grabs_.erase(it);
  }

  HotkeyEvent wait_event() override {
    keymap_loaded_ = false;  // the layout may change while we wait
    for (;;) {
      while (xcb_generic_event_t* event = xcb_poll_for_event(conn_)) {
        const int press = handle(event);
        std::free(event);
        if (press != 0) return {HotkeyEvent::Kind::press, press};
      }
      if (xcb_connection_has_error(conn_)) return {HotkeyEvent::Kind::closed, 0};
      pollfd fds[2] = {{xcb_get_file_descriptor(conn_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return {HotkeyEvent::Kind::closed, 0};
      }
      if (fds[1].revents & POLLIN) {
        uint64_t count = 0;
        [[maybe_unused]] const auto n = ::read(wake_fd_, &count, sizeof count);
        return {HotkeyEvent::Kind::wake, 0};
      }
    }
  }

  void wake() override {
    const uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_fd_, &one, sizeof one);
  }

 private:
  struct Grab {
    xcb_keycode_t keycode;
    uint16_t mods;
  };

  void check_connection() {
    if (xcb_connection_has_error(conn_)) throw HotkeyBackendLost("the X connection is lost");
  }

  // The registration id of a press of a grabbed combination, else 0.
  int handle(const xcb_generic_event_t* event) {
    const uint8_t type = event->response_type & 0x7f;
    if (type == XCB_KEY_RELEASE) {
      held_.erase(reinterpret_cast<const xcb_key_release_event_t*>(event)->detail);
      return 0;
    }
    if (type != XCB_KEY_PRESS) return 0;
    const auto* press = reinterpret_cast<const xcb_key_press_event_t*>(event);
    // A key already down repeats: the combination was reported at its first press.
    if (!held_.insert(press->detail).second) return 0;
    const uint16_t mods = press->state & kComboModifiers;
    for (const auto& [id, grab] : grabs_) {
      if (grab.keycode == press->detail && grab.mods == mods) return id;
    }
    return 0;
  }

  void ungrab(xcb_keycode_t keycode, uint16_t mods) {
    for (uint16_t lock : lock_variants()) xcb_ungrab_key(conn_, keycode, root_, mods | lock);
    xcb_flush(conn_);
  }

  // Caps Lock and Num Lock must not keep a combination from firing: each is
  // grabbed with and without them.
  std::vector<uint16_t> lock_variants() {
    load_keymap();
    std::set<uint16_t> out;
    for (uint16_t caps : {uint16_t{0}, uint16_t{XCB_MOD_MASK_LOCK}}) {
      for (uint16_t num : {uint16_t{0}, num_lock_}) out.insert(caps | num);
    }
    return {out.begin(), out.end()};
  }

  void load_keymap() {
    if (keymap_loaded_) return;
    keymap_loaded_ = true;
    keymap_.clear();
    const xcb_setup_t* setup = xcb_get_setup(conn_);
    min_keycode_ = setup->min_keycode;
    const uint8_t count = static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    auto* map = xcb_get_keyboard_mapping_reply(conn_, xcb_get_keyboard_mapping(conn_, min_keycode_, count), nullptr);
    if (!map) {
      keymap_loaded_ = false;
      check_connection();
      throw std::runtime_error("no keyboard mapping");
    }
    per_keycode_ = map->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
    keymap_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(map));
    std::free(map);

    num_lock_ = 0;
    auto* mods = xcb_get_modifier_mapping_reply(conn_, xcb_get_modifier_mapping(conn_), nullptr);
    if (!mods) {
      check_connection();
      return;
    }
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mods);
    const int per = mods->keycodes_per_modifier;
    for (int modifier = 0; modifier < 8; ++modifier) {
      for (int k = 0; k < per; ++k) {
        const xcb_keycode_t code = codes[modifier * per + k];
        for (int col = 0; code != 0 && col < per_keycode_; ++col) {
          if (keysym_at(code, col) == kNumLockSym) num_lock_ = static_cast<uint16_t>(1u << modifier);
        }
      }
    }
    std::free(mods);
  }

  uint32_t keysym_at(xcb_keycode_t keycode, int column) {
    load_keymap();
    if (keycode < min_keycode_ || column >= per_keycode_) return 0;
    const size_t index = static_cast<size_t>(keycode - min_keycode_) * per_keycode_ + column;
    return index < keymap_.size() ? keymap_[index] : 0;
  }

  // The key that carries `sym`, preferring the lowest shift level.
  xcb_keycode_t keycode_for(uint32_t sym) {
    if (sym == 0) return 0;
    load_keymap();
    const size_t keys = per_keycode_ ? keymap_.size() / per_keycode_ : 0;
    for (int column = 0; column < per_keycode_; ++column) {
      for (size_t k = 0; k < keys; ++k) {
        if (keymap_[k * per_keycode_ + column] == sym) return static_cast<xcb_keycode_t>(min_keycode_ + k);
      }
    }
    return 0;
  }

  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  int wake_fd_ = -1;
  std::vector<xcb_keysym_t> keymap_;
  bool keymap_loaded_ = false;
  xcb_keycode_t min_keycode_ = 8;
  int per_keycode_ = 0;
  uint16_t num_lock_ = 0;
  std::map<int, Grab> grabs_;
  std::set<xcb_keycode_t> held_;
};

}  // namespace

HotkeyPlatform x11_hotkey_platform() {
  const char* display = std::getenv("DISPLAY");
  HotkeyPlatform platform;
  platform.supported = display != nullptr && *display != '\0';
  platform.open = []() -> std::unique_ptr<HotkeyBackend> { return std::make_unique<X11HotkeyBackend>(); };
  return platform;
}

}  // namespace qh::platform
