// The hotkey service: one thread, "hotkeys", owns the keyboard backend and
// every registration; other threads drive it through a command queue and wake
// it through the backend.
#include "aio/errors.hpp"
#include "aio/log.hpp"
#include "hotkeys/hotkeys.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <utility>

namespace qh::hotkeys {

namespace {

using Json = nlohmann::ordered_json;

const log::Logger& hk_log() {
  static const log::Logger logger = log::get("hotkeys");
  return logger;
}

std::string text_of(const Json& row, const char* key) {
  if (!row.is_object()) return "";
  const auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : "";
}

std::vector<std::string> mods_of(const Json& row) {
  std::vector<std::string> mods;
  if (!row.is_object()) return mods;
  const auto it = row.find("mods");
  if (it == row.end() || !it->is_array()) return mods;
  for (const auto& m : *it) {
    if (m.is_string()) mods.push_back(m.get<std::string>());
  }
  return mods;
}

const Json& rows_of(const Json& bindings) {
  static const Json none = Json::array();
  return bindings.is_array() ? bindings : none;
}

void set_done(const std::shared_ptr<std::promise<bool>>& done, bool applied) {
  if (done) done->set_value(applied);
}

}  // namespace

std::string_view to_string(HotkeyStatus status) {
  switch (status) {
    case HotkeyStatus::ok:
      return "ok";
    case HotkeyStatus::taken:
      return "taken";
    case HotkeyStatus::duplicate:
      return "duplicate";
    case HotkeyStatus::unbound:
      return "unbound";
    case HotkeyStatus::paused:
      return "paused";
    case HotkeyStatus::unsupported:
      return "unsupported";
  }
  return "unsupported";
}

struct HotkeyService::Published {
  mutable std::mutex _lock;
  Json _status = Json::object();
  Json _bindings = Json::array();
  // Written by the hotkey thread; kept across threads of one service.
  std::atomic<bool> _paused{false};

  void publish(Json status, Json bindings) {
    std::lock_guard lock(_lock);
    _status = std::move(status);
    _bindings = std::move(bindings);
  }
};

// The state of one hotkey thread. The thread holds it as long as it runs, so
// a thread that stop had to leave behind still finds it after the service is
// gone.
struct HotkeyService::Worker {
  enum class Phase { starting, ready, ended };

  Trigger on_trigger;
  std::function<std::unique_ptr<platform::HotkeyBackend>()> open;
  std::shared_ptr<Published> published;

  std::mutex m;
  std::condition_variable cv;
  Phase phase = Phase::starting;               // under m
  std::deque<HotkeyCommand> _cmds;             // under m
  platform::HotkeyBackend* backend = nullptr;  // under m: set while the wake may be called

  // Hotkey thread only.
  std::map<int, std::string> registered;  // registration id -> binding id

  // Queues the command, then wakes the thread. A thread that has ended takes
  // no command: an apply is answered at once as not applied.
  void _post(HotkeyCommand cmd) {
    std::unique_lock lock(m);
    if (phase == Phase::ended) {
      lock.unlock();
      if (cmd.kind == HotkeyCommand::Kind::apply) set_done(cmd.done, false);
      return;
    }
    _cmds.push_back(std::move(cmd));
    if (backend) backend->wake();
  }

  std::optional<HotkeyCommand> take() {
    std::lock_guard lock(m);
    if (_cmds.empty()) return std::nullopt;
    HotkeyCommand cmd = std::move(_cmds.front());
    _cmds.pop_front();
    return cmd;
  }

  // Waits at most `limit_s` for the thread to be ready or ended (`ended`
  // false), or to have ended (`ended` true).
  bool wait_for(bool ended_only, double limit_s) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::duration<double>(limit_s),
                       [&] { return ended_only ? phase == Phase::ended : phase != Phase::starting; });
  }

  bool ended() {
    std::lock_guard lock(m);
    return phase == Phase::ended;
  }

  // The thread ends: no wake reaches the backend any more, and every queued
  // apply is answered as not applied. Calling it again changes nothing.
  void finish() {
    std::deque<HotkeyCommand> left;
    {
      std::lock_guard lock(m);
      phase = Phase::ended;
      backend = nullptr;
      left.swap(_cmds);
    }
    cv.notify_all();
    for (auto& cmd : left) {
      if (cmd.kind == HotkeyCommand::Kind::apply) set_done(cmd.done, false);
    }
  }

  void unregister_all(platform::HotkeyBackend& backend_now) {
    for (const auto& [id, binding] : registered) backend_now.unregister_hotkey(id);
    registered.clear();
  }

  void do_apply(platform::HotkeyBackend& backend_now, const Json& bindings, std::optional<bool> paused) {
    if (paused) published->_paused = *paused;
    const bool held = published->_paused;
    unregister_all(backend_now);
    Json status = Json::object();
    std::set<std::pair<int, int>> used;
    const auto map_scan = [&](int scan) { return backend_now.map_scan(scan); };
    int position = 0;
    for (const auto& row : rows_of(bindings)) {
      ++position;
      const std::string id = text_of(row, "id");
      const std::string code = text_of(row, "code");
      const auto set = [&](HotkeyStatus s) { status[id] = std::string(to_string(s)); };
      if (code.empty()) {
        set(HotkeyStatus::unbound);
        continue;
      }
      const std::optional<int> vk = vk_for_code(code, map_scan);
      const int mask = mod_mask(mods_of(row));
      if (!vk) {
        set(HotkeyStatus::unbound);
        continue;
      }
      if (!used.emplace(*vk, mask).second) {
        set(HotkeyStatus::duplicate);
        continue;
      }
      if (held) {
        set(HotkeyStatus::paused);
        continue;
      }
      if (const int error = backend_now.register_hotkey(position, *vk, mask | MOD_NOREPEAT); error == 0) {
        registered[position] = id;
        set(HotkeyStatus::ok);
      } else {
        set(HotkeyStatus::taken);
        const std::string label = text_of(row, "label");
        hk_log()->info("[hotkeys] {} refusé par Windows (erreur {})", label.empty() ? code : label, error);
      }
    }
    published->publish(std::move(status), bindings);
  }

  void press(int id) {
    const auto it = registered.find(id);
    if (it == registered.end() || it->second.empty()) return;
    try {
      on_trigger(it->second);
    } catch (const std::exception& e) {
      hk_log()->error("[hotkeys] action en échec : {}", aio::describe(e));
    } catch (...) {
      hk_log()->error("[hotkeys] action en échec : {}", "unknown error");
    }
  }
};

void HotkeyService::_run(std::shared_ptr<Worker> w) {
  pthread_setname_np(pthread_self(), "hotkeys");
  // A write to a server that has gone must fail here, not end the process.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

  std::unique_ptr<platform::HotkeyBackend> backend;
  try {
    backend = w->open ? w->open() : nullptr;
  } catch (const std::exception& e) {
    hk_log()->debug("[hotkeys] no keyboard backend: {}", aio::describe(e));
  } catch (...) {
    hk_log()->debug("[hotkeys] no keyboard backend");
  }
  if (!backend) {
    w->finish();
    return;
  }
  {
    std::lock_guard lock(w->m);
    w->backend = backend.get();
    w->phase = Worker::Phase::ready;
  }
  w->cv.notify_all();

  try {
    for (;;) {
      if (auto cmd = w->take()) {
        if (cmd->kind == HotkeyCommand::Kind::stop) {
          w->unregister_all(*backend);
          break;
        }
        bool applied = false;
        try {
          w->do_apply(*backend, cmd->bindings, cmd->paused);
          applied = true;
        } catch (const platform::HotkeyBackendLost&) {
          // Ended before the caller is answered, so that it reports the rows
          // unsupported rather than the old map.
          w->finish();
          set_done(cmd->done, false);
          throw;
        } catch (const std::exception& e) {
          hk_log()->debug("[hotkeys] apply failed: {}", aio::describe(e));
        } catch (...) {
          hk_log()->debug("[hotkeys] apply failed");
        }
        set_done(cmd->done, applied);
        continue;
      }
      const platform::HotkeyEvent event = backend->wait_event();
      if (event.kind == platform::HotkeyEvent::Kind::closed) {
        w->unregister_all(*backend);
        break;
      }
      if (event.kind == platform::HotkeyEvent::Kind::press) w->press(event.id);
    }
  } catch (const std::exception& e) {
    hk_log()->debug("[hotkeys] hotkey thread ends: {}", aio::describe(e));
  } catch (...) {
    hk_log()->debug("[hotkeys] hotkey thread ends");
  }
  w->registered.clear();
  w->finish();
}

HotkeyService::HotkeyService(Trigger on_trigger) : HotkeyService(std::move(on_trigger), platform::HotkeyPlatform{}) {}

HotkeyService::HotkeyService(Trigger on_trigger, platform::HotkeyPlatform platform)
    : on_trigger_(std::move(on_trigger)), platform_(std::move(platform)), published_(std::make_shared<Published>()) {}

HotkeyService::~HotkeyService() { stop_thread(); }

void HotkeyService::start() {
  if (!supported()) return;
  std::shared_ptr<Worker> w;
  {
    std::lock_guard lock(thread_lock_);
    if (worker_) return;
    w = std::make_shared<Worker>();
    w->on_trigger = on_trigger_;
    w->open = platform_.open;
    w->published = published_;
    _thread = std::thread(&HotkeyService::_run, w);
    worker_ = w;
  }
  w->wait_for(false, READY_WAIT_S);
}

Json HotkeyService::apply(const Json& bindings, std::optional<bool> paused, double timeout) {
  std::shared_ptr<Worker> w;
  {
    std::lock_guard lock(thread_lock_);
    w = worker_;
  }
  bool applied = false;
  if (supported() && w && !w->ended()) {
    auto done = std::make_shared<std::promise<bool>>();
    auto answered = done->get_future();
    w->_post(HotkeyCommand{HotkeyCommand::Kind::apply, bindings, paused, std::move(done)});
    if (answered.wait_for(std::chrono::duration<double>(timeout)) != std::future_status::ready) return status();
    applied = answered.get();
    // A thread that is still there but failed the step leaves the map as it was.
    if (applied || !w->ended()) return status();
  }
  // No hotkey thread (none started, stopped, unsupported, or it has ended).
  Json map = Json::object();
  for (const auto& row : rows_of(bindings)) {
    map[text_of(row, "id")] =
        std::string(to_string(text_of(row, "code").empty() ? HotkeyStatus::unbound : HotkeyStatus::unsupported));
  }
  published_->publish(std::move(map), bindings);
  return status();
}

Json HotkeyService::pause(bool paused) {
  Json bindings;
  {
    std::lock_guard lock(published_->_lock);
    bindings = published_->_bindings;
  }
  return apply(bindings, paused);
}

Json HotkeyService::status() const {
  std::lock_guard lock(published_->_lock);
  return published_->_status;
}

void HotkeyService::stop() { stop_thread(); }

void HotkeyService::stop_thread() {
  std::shared_ptr<Worker> w;
  std::thread thread;
  {
    std::lock_guard lock(thread_lock_);
    w = std::exchange(worker_, nullptr);
    thread = std::move(_thread);
  }
  if (!w) return;
  w->_post(HotkeyCommand{HotkeyCommand::Kind::stop, {}, std::nullopt, nullptr});
  // A thread that does not end in time is left to end on its own: it holds
  // its own state and releases its registrations when it reaches the stop.
  if (w->wait_for(true, JOIN_WAIT_S)) {
    thread.join();
  } else {
    thread.detach();
  }
}

std::shared_ptr<HotkeyService> make_platform_service(HotkeyService::Trigger on_trigger) {
  return std::make_shared<HotkeyService>(std::move(on_trigger), platform::x11_hotkey_platform());
}

}  // namespace qh::hotkeys
