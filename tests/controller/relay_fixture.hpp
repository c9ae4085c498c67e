#pragma once
// What the relay-management tests share: fake relays that fail on demand, the
// tag bodies of a feed, and the routing fixture's controller with helpers to
// fill a feed's stores and relay list by hand.
#include "routing_fixture.hpp"

#include "support/bytes.hpp"
#include "support/controller_probe.hpp"
#include "support/scoped_env.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace qh::relay_testing {

using support::FakeRelay;

// A fake relay whose n-th send of one kind ("video", "audio", "metadata") or
// whose connect throws, as an unexpected failure would.
class FailingRelay : public FakeRelay {
 public:
  using FakeRelay::FakeRelay;
  std::string fail_kind;  // "connect", "disconnect" or a send kind
  int fail_at = 1;        // which call of that kind fails (1 = the first)

  aio::Awaitable<bool> connect() override {
    if (fails("connect")) throw std::runtime_error("boom");
    co_return co_await FakeRelay::connect();
  }
  aio::Awaitable<void> disconnect() override {
    if (fails("disconnect")) throw std::runtime_error("boom");
    co_await FakeRelay::disconnect();
  }
  aio::Awaitable<bool> send_video(SharedBytes data, int64_t ts) override {
    if (fails("video")) throw std::runtime_error("boom");
    co_return co_await FakeRelay::send_video(std::move(data), ts);
  }
  aio::Awaitable<bool> send_audio(SharedBytes data, int64_t ts) override {
    if (fails("audio")) throw std::runtime_error("boom");
    co_return co_await FakeRelay::send_audio(std::move(data), ts);
  }
  aio::Awaitable<bool> send_metadata(SharedBytes data) override {
    if (fails("metadata")) throw std::runtime_error("boom");
    co_return co_await FakeRelay::send_metadata(std::move(data));
  }

 private:
  bool fails(const std::string& kind) { return kind == fail_kind && ++seen_ == fail_at; }
  int seen_ = 0;
};

inline std::string hex_of(const Bytes& bytes) {
  std::string out;
  for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// What a fake relay received, one "kind hexbytes @ts" per message.
inline std::vector<std::string> received(const FakeRelay& relay) {
  std::vector<std::string> out;
  for (const auto& s : relay.sent) out.push_back(fmt::format("{} {} @{}", s.kind, hex_of(*s.data), s.timestamp));
  return out;
}
inline std::string msg(const std::string& kind, const Bytes& bytes, int64_t ts = 0) {
  return fmt::format("{} {} @{}", kind, hex_of(bytes), ts);
}

// ---- tag bodies --------------------------------------------------------------
// A legacy AVC sequence header; `mark` tells payloads apart.
inline Bytes legacy_avc_header(uint8_t mark = 1) {
  return support::hex(fmt::format("17 00 000000 01 64 00 {:02x}", mark));
}
// The payload that the Enhanced headers below carry for a track.
inline Bytes track_payload(int track) { return support::hex(fmt::format("01 4d 40 {:02x}", 0x20 + track)); }
// An Enhanced RTMP one-track multitrack sequence start for `track`.
inline Bytes multitrack_header(int track, const char* fourcc = "avc1") {
  Bytes out = {0x96, 0x00};
  out.insert(out.end(), fourcc, fourcc + 4);
  out.push_back(uint8_t(track));
  const Bytes payload = track_payload(track);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
// That header as the legacy tag an extracting destination receives: byte 0 a
// keyframe with the codec id of its FourCC (0x17 H.264, 0x1c HEVC).
inline Bytes legacy_of_track(int track, uint8_t first = 0x17) {
  return support::cat({Bytes{first}, support::hex("00 000000"), track_payload(track)});
}
inline Bytes aac_header() { return support::hex("af 00 11 90"); }
// The Enhanced RTMP audio header of the additional (VOD) track 1.
inline Bytes vod_audio_header() { return support::hex("95 00 6d703461 01 11 90"); }
inline SharedBytes shared(Bytes bytes) { return std::make_shared<const Bytes>(std::move(bytes)); }

// The routing fixture's controller (fake clocks, recording relay factory) with
// the feeds, relays and tag bodies of the relay-management tests.
class RelayTest : public testing_support::RoutingFixture {
 protected:
  // A fake relay made by the controller's factory, connected unless told.
  std::shared_ptr<FakeRelay> open_relay(const std::string& url, const std::string& key, bool connected = true) {
    auto r = relay(url, key);
    r->force_connected(connected);
    return r;
  }
  std::shared_ptr<FailingRelay> failing(const std::string& url, const std::string& key, std::string kind, int at = 1) {
    auto r = std::make_shared<FailingRelay>(url, key, 1, RelayForwarder::DisconnectCallback{},
                                            RelayOptions{&sleeper_, nullptr});
    r->fail_kind = std::move(kind);
    r->fail_at = at;
    r->force_connected(true);
    return r;
  }
  // Stores a feed's list the way the relay writers do, then republishes.
  void set_relays(const StreamId& id, std::vector<RelayPtr> list) {
    support::ControllerProbe::stream_relays(*ctl).insert_or_assign(id, std::move(list));
    ctl->_publish_relay_registry();
  }

  // onMetaData of a feed; `multitrack` adds a trackinfo list.
  static SharedBytes meta_body(int64_t width, int64_t height, bool multitrack = false) {
    Json fields = {{"width", double(width)}, {"height", double(height)}, {"videocodecid", 7.0}, {"framerate", 30.0}};
    if (multitrack) fields["trackinfo"] = Json::array({Json{{"width", 1920.0}}, Json{{"width", 1080.0}}});
    return shared(StreamController::_encode_amf0_metadata(fields));
  }
  // A feed's orientation, metadata and headers (the video headers as the list
  // of every header received, and the latest one).
  void stores(const StreamId& id, const std::string& orientation, SharedBytes meta, std::vector<Bytes> video,
              bool audio = true) {
    ctl->_session_for(id).orientation = orientation;
    if (meta) ctl->_session_for(id).metadata = meta;
    std::vector<SharedBytes> inits;
    for (auto& v : video) inits.push_back(shared(std::move(v)));
    if (!inits.empty()) {
      ctl->_session_for(id).video_init = inits.back();
      ctl->_session_for(id).video_inits = inits;
    }
    if (audio) ctl->_session_for(id).audio_init = shared(aac_header());
  }

  support::ScopedEnv env_{{{"QH_DUMP_PACKETS", std::nullopt}}};
};

}  // namespace qh::relay_testing
