#pragma once
// A constructed controller for tests of its routing and relay bookkeeping:
// settings in a fresh folder, fake clocks, relays made by a recording factory.
// Its fields are filled by hand; nothing runs on the loop unless a test runs it.
#include "controller/server.hpp"

#include "support/fake_relay.hpp"
#include "support/log_capture.hpp"
#include "support/loop_fixture.hpp"
#include "support/net.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qh::testing_support {

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ControllerSeams seams;
    seams.monotonic = seams.hires = seams.wall = seams.sleeper = &clock_;
    seams.relay_factory = relays_.factory();
    c = std::make_unique<StreamController>(ctx_.get_executor(), std::nullopt, std::move(seams));
  }
  void TearDown() override { c.reset(); }

  std::shared_ptr<support::FakeRelay> relay(const std::string& url, const std::string& key = "k") {
    return std::static_pointer_cast<support::FakeRelay>(c->_new_relay(url, key, 1, {}));
  }

  // A destination entry of the list (mode "" stands for an entry without one).
  static RelayTarget target(std::string url, std::string key, std::string mode, std::string name = "",
                            std::string codec = "quality") {
    RelayTarget t;
    t.url = std::move(url);
    t.key = std::move(key);
    t.mode = std::move(mode);
    t.name = std::move(name);
    t.codec = std::move(codec);
    return t;
  }
  void multistream(std::vector<RelayTarget> targets) {
    c->_multistream_enabled = true;
    c->_relay_targets = std::move(targets);
  }
  // A connected feed, with the orientation its metadata gave when one is named.
  void feed(const StreamId& id, const std::string& orientation = "") {
    c->_stream_connected.insert_or_assign(id, true);
    if (!orientation.empty()) c->_stream_orientations.insert_or_assign(id, orientation);
  }
  void metadata(const StreamId& id, const Json& fields) {
    c->_stream_metadata.insert_or_assign(
        id, std::make_shared<const Bytes>(StreamController::_encode_amf0_metadata(fields)));
  }
  // A track measured from its sequence header, with its codec ("" for none).
  void measured(const StreamId& id, int track, int64_t width, int64_t height, const std::string& fourcc = "avc1") {
    c->_stream_track_resolutions[id].insert_or_assign(track, Resolution{width, height});
    if (!fourcc.empty()) c->_stream_track_codecs[id].insert_or_assign(track, fourcc);
  }
  void declared(const StreamId& id, OrderedMap<int, Resolution> tracks) {
    c->_stream_tracks.insert_or_assign(id, std::move(tracks));
  }
  // The feed's last video sequence header.
  void video_header(const StreamId& id, Bytes header) {
    c->_stream_video_init.insert_or_assign(id, std::make_shared<const Bytes>(std::move(header)));
  }

  support::TempDir dir_;
  support::ScopedEnv env_{{{"APPDATA", dir_.path()}}};
  asio::io_context ctx_;
  aio::FakeClock clock_;
  support::FakeRelayFactory relays_;
  std::unique_ptr<StreamController> c;
  support::LogCapture logs_;
};

}  // namespace qh::testing_support
