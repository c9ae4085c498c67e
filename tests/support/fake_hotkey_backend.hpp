#pragma once
// A keyboard backend for the hotkey service, driven by the test:
//   auto keys = std::make_shared<support::FakeHotkeyKeyboard>();
//   keys->refuse(0x70, 2, 1409);               // Ctrl+F1 held elsewhere
//   hotkeys::HotkeyService svc(trigger, keys->platform());
//   keys->press(2);                            // the combination of id 2
// Scan codes map through a table of its own (QWERTY unless set, e.g. AZERTY).
// Every wait is bounded and woken by what it waits for.
#include "platform/hotkey_backend.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace qh::support {

class FakeHotkeyKeyboard : public std::enable_shared_from_this<FakeHotkeyKeyboard> {
 public:
  // Scan code -> virtual key of an AZERTY layout (A and Q, Z and W swapped,
  // M beside L); keys it does not name give 0.
  static std::map<int, int> azerty() {
    return {{0x10, 'A'}, {0x1E, 'Q'}, {0x11, 'Z'}, {0x2C, 'W'}, {0x27, 'M'}, {0x12, 'E'}};
  }

  platform::HotkeyPlatform platform() {
    auto self = shared_from_this();
    return {true, [self]() -> std::unique_ptr<platform::HotkeyBackend> {
              if (self->open_fails()) throw std::runtime_error("no display");
              return std::make_unique<Backend>(self);
            }};
  }

  void set_layout(std::map<int, int> scan_to_vk) {
    std::lock_guard lock(m_);
    layout_ = std::move(scan_to_vk);
  }
  void refuse(int vk, int mask, int error) {
    std::lock_guard lock(m_);
    refused_[{vk, mask}] = error;
  }
  void fail_open() {
    std::lock_guard lock(m_);
    open_fails_ = true;
  }
  // Registrations wait while held; release lets them go on.
  void hold_registrations(bool held) {
    {
      std::lock_guard lock(m_);
      held_ = held;
    }
    cv_.notify_all();
  }
  // A press of the combination registered (or not) under `id`.
  void press(int id) { push({platform::HotkeyEvent::Kind::press, id}); }
  // The connection to the keyboard's server is gone: the wait reports it, and
  // a registration fails as lost.
  void lose_connection() {
    {
      std::lock_guard lock(m_);
      lost_ = true;
    }
    push({platform::HotkeyEvent::Kind::closed, 0});
  }

  // id -> (virtual key, mask as given, MOD_NOREPEAT included).
  std::map<int, std::pair<int, int>> registered() const {
    std::lock_guard lock(m_);
    return registered_;
  }
  int registrations() const {
    std::lock_guard lock(m_);
    return registrations_;
  }
  int scans() const {
    std::lock_guard lock(m_);
    return scans_;
  }
  // Times the hotkey thread has gone back to waiting (it is idle then).
  int waits() const {
    std::lock_guard lock(m_);
    return waits_;
  }
  bool open_fails() const {
    std::lock_guard lock(m_);
    return open_fails_;
  }
  int opens() const {
    std::lock_guard lock(m_);
    return opens_;
  }
  // Whether the hotkey thread waits on an empty queue: every press pushed so
  // far has been handled to its end.
  bool idle() const {
    std::lock_guard lock(m_);
    return events_.empty() && idle_waiters_ > 0;
  }
  // Waits (bounded) until no backend is open: the hotkey thread has ended.
  bool wait_closed(double limit_s = 10.0) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::duration<double>(limit_s), [&] { return backends_ == 0; });
  }
  // Waits (bounded) until a registration waits on the hold.
  bool wait_holding(double limit_s = 10.0) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::duration<double>(limit_s), [&] { return holding_ > 0; });
  }
  // Waits (bounded) until the hotkey thread has gone back to waiting more
  // than `count` times.
  bool wait_idle_after(int count, double limit_s = 10.0) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::duration<double>(limit_s), [&] { return waits_ > count; });
  }

 private:
  class Backend final : public platform::HotkeyBackend {
   public:
    explicit Backend(std::shared_ptr<FakeHotkeyKeyboard> k) : k_(std::move(k)) {
      std::lock_guard lock(k_->m_);
      ++k_->backends_;
      ++k_->opens_;
    }
    ~Backend() override {
      {
        std::lock_guard lock(k_->m_);
        --k_->backends_;
        k_->registered_.clear();
      }
      k_->cv_.notify_all();
    }
    int map_scan(int scan) override {
      std::lock_guard lock(k_->m_);
      ++k_->scans_;
      const auto it = k_->layout_.find(scan);
      return it == k_->layout_.end() ? 0 : it->second;
    }
    int register_hotkey(int id, int vk, int mask) override {
      std::unique_lock lock(k_->m_);
      if (k_->held_) {
        ++k_->holding_;
        k_->cv_.notify_all();
        k_->cv_.wait(lock, [&] { return !k_->held_; });
        --k_->holding_;
      }
      if (k_->lost_) throw platform::HotkeyBackendLost("lost");
      ++k_->registrations_;
      const auto it = k_->refused_.find({vk, mask & 0xF});
      if (it != k_->refused_.end()) return it->second;
      k_->registered_[id] = {vk, mask};
      return 0;
    }
    void unregister_hotkey(int id) override {
      std::lock_guard lock(k_->m_);
      k_->registered_.erase(id);
    }
    platform::HotkeyEvent wait_event() override {
      std::unique_lock lock(k_->m_);
      ++k_->waits_;
      k_->cv_.notify_all();
      ++k_->idle_waiters_;
      k_->cv_.wait(lock, [&] { return !k_->events_.empty(); });
      --k_->idle_waiters_;
      const auto event = k_->events_.front();
      k_->events_.pop_front();
      return event;
    }
    void wake() override { k_->push({platform::HotkeyEvent::Kind::wake, 0}); }

   private:
    std::shared_ptr<FakeHotkeyKeyboard> k_;
  };

  void push(platform::HotkeyEvent event) {
    {
      std::lock_guard lock(m_);
      events_.push_back(event);
    }
    cv_.notify_all();
  }

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::map<int, int> layout_ = {{0x10, 'Q'}, {0x1E, 'A'}, {0x11, 'W'}, {0x2C, 'Z'}, {0x27, 0}, {0x12, 'E'}};
  std::map<std::pair<int, int>, int> refused_;
  std::map<int, std::pair<int, int>> registered_;
  std::deque<platform::HotkeyEvent> events_;
  int registrations_ = 0;
  int scans_ = 0;
  int waits_ = 0;
  int backends_ = 0;
  int opens_ = 0;
  bool held_ = false;
  bool open_fails_ = false;
  bool lost_ = false;
  int holding_ = 0;
  int idle_waiters_ = 0;
};

}  // namespace qh::support
