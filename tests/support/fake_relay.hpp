#pragma once
// A stand-in for an outbound relay that records what the controller asks of
// it and answers as the test says. Install it through the controller's relay
// factory:
//   support::FakeRelayFactory relays;
//   ControllerSeams seams;
//   seams.relay_factory = relays.factory();
// Header-only: link the test with qh_controller (or qh_relay).
#include "relay/relay_forwarder.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qh::support {

class FakeRelay : public RelayForwarder {
 public:
  struct Sent {
    std::string kind;  // "video", "audio", "metadata"
    SharedBytes data;
    int64_t timestamp = 0;
  };

  FakeRelay(std::string server_url, std::string broadcast_key, uint32_t stream_id, DisconnectCallback on_disconnect,
            RelayOptions options)
      : RelayForwarder(std::move(server_url), std::move(broadcast_key), stream_id, std::move(on_disconnect),
                       std::move(options)),
        created_options(options) {}

  // What the next connect() answers.
  bool connect_result = true;
  // What the sends answer.
  bool send_result = true;
  // Seconds that connect, reconnect and disconnect take on the relay's clock
  // (0: they end at once), so that other work can run meanwhile.
  double op_delay_s = 0.0;

  aio::Awaitable<bool> connect() override {
    calls.push_back("connect");
    co_await take_time();
    set_connected(connect_result);
    co_return connect_result;
  }
  aio::Awaitable<bool> reconnect() override {
    calls.push_back("reconnect");
    co_await take_time();
    set_connected(connect_result);
    co_return connect_result;
  }
  aio::Awaitable<void> teardown() override {
    calls.push_back("teardown");
    set_connected(false);
    co_return;
  }
  aio::Awaitable<void> disconnect() override {
    calls.push_back("disconnect");
    co_await take_time();
    set_connected(false);
  }
  void retarget(std::string url, std::string key) override {
    calls.push_back("retarget");
    RelayForwarder::retarget(std::move(url), std::move(key));
  }
  aio::Awaitable<bool> send_video(SharedBytes data, int64_t timestamp) override {
    sent.push_back({"video", std::move(data), timestamp});
    co_return send_result;
  }
  aio::Awaitable<bool> send_audio(SharedBytes data, int64_t timestamp) override {
    sent.push_back({"audio", std::move(data), timestamp});
    co_return send_result;
  }
  // The sends on the spot: recorded like the others when `sends_at_once`,
  // otherwise left to send_video / send_audio.
  bool sends_at_once = false;
  std::optional<bool> try_send_video(const SharedBytes& data, int64_t timestamp) override {
    if (!sends_at_once) return std::nullopt;
    sent.push_back({"video", data, timestamp});
    return send_result;
  }
  std::optional<bool> try_send_audio(const SharedBytes& data, int64_t timestamp) override {
    if (!sends_at_once) return std::nullopt;
    sent.push_back({"audio", data, timestamp});
    return send_result;
  }
  aio::Awaitable<bool> send_metadata(SharedBytes data) override {
    sent.push_back({"metadata", std::move(data), 0});
    co_return send_result;
  }

  // Makes the relay count as connected or not (dispatch threads read it).
  void force_connected(bool connected) { set_connected(connected); }
  // Reports a lost connection the way a relay does.
  void report_disconnect(const RelayDisconnectReason& reason) {
    if (auto* plain = std::get_if<PlainCallback>(&on_disconnect())) (*plain)(reason);
  }

  RelayOptions created_options;
  std::vector<std::string> calls;
  std::vector<Sent> sent;

 private:
  aio::Awaitable<void> take_time() {
    if (op_delay_s > 0 && created_options.clock) co_await created_options.clock->sleep(op_delay_s);
  }
};

// Makes FakeRelays and keeps every one it made, in order.
class FakeRelayFactory {
 public:
  // The same type as the controller's RelayFactory.
  using Factory = std::function<std::shared_ptr<RelayForwarder>(std::string, std::string, uint32_t,
                                                                RelayForwarder::DisconnectCallback, RelayOptions)>;
  Factory factory() {
    return [this](std::string url, std::string key, uint32_t stream_id, RelayForwarder::DisconnectCallback cb,
                  RelayOptions options) -> std::shared_ptr<RelayForwarder> {
      std::lock_guard lock(mutex_);
      const bool refuse = refused_.contains(url);
      auto relay =
          std::make_shared<FakeRelay>(std::move(url), std::move(key), stream_id, std::move(cb), std::move(options));
      if (refuse) relay->connect_result = false;
      if (const auto slow = slow_.find(relay->server_url()); slow != slow_.end()) relay->op_delay_s = slow->second;
      made_.push_back(relay);
      return relay;
    };
  }
  std::vector<std::shared_ptr<FakeRelay>> made() const {
    std::lock_guard lock(mutex_);
    return made_;
  }
  // Relays made from now on for this URL refuse to connect.
  void refuse(const std::string& url) {
    std::lock_guard lock(mutex_);
    refused_.insert(url);
  }
  // Relays made from now on for this URL take `seconds` to connect and to close.
  void slow(const std::string& url, double seconds) {
    std::lock_guard lock(mutex_);
    slow_[url] = seconds;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<FakeRelay>> made_;
  std::set<std::string> refused_;
  std::map<std::string, double> slow_;
};

}  // namespace qh::support
