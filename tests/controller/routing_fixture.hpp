#pragma once
// A constructed controller for tests of its routing and relay bookkeeping, on
// fake clocks, with relays from the recording factory. Its fields are filled by
// hand through the helpers below; nothing is served and nothing runs on the
// loop unless a test runs it.
#include "support/controller_fixture.hpp"
#include "support/controller_probe.hpp"
#include "support/log_capture.hpp"

#include <memory>
#include <string>
#include <vector>

namespace qh::testing_support {

class RoutingFixture : public support::ControllerFixture {
 protected:
  void SetUp() override {
    ControllerFixture::SetUp();
    ctl = &make({.monotonic = &sleeper_, .hires = &sleeper_, .wall = &sleeper_, .sleeper = &sleeper_});
  }

  std::shared_ptr<support::FakeRelay> relay(const std::string& url, const std::string& key = "k") {
    return std::static_pointer_cast<support::FakeRelay>(ctl->_new_relay(url, key, 1, {}));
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
    support::ControllerProbe::multistream_enabled(*ctl) = true;
    support::ControllerProbe::relay_targets(*ctl) = std::move(targets);
  }
  // A connected feed, with the orientation its metadata gave when one is named.
  void feed(const StreamId& id, const std::string& orientation = "") {
    ctl->_session_for(id).connected.set(true);
    if (!orientation.empty()) ctl->_session_for(id).orientation = orientation;
  }
  void metadata(const StreamId& id, const Json& fields) {
    ctl->_session_for(id).metadata = std::make_shared<const Bytes>(StreamController::_encode_amf0_metadata(fields));
  }
  // A track measured from its sequence header, with its codec ("" for none).
  void measured(const StreamId& id, int track, int64_t width, int64_t height, const std::string& fourcc = "avc1") {
    ctl->_session_for(id).track_resolutions.insert_or_assign(track, Resolution{width, height});
    if (!fourcc.empty()) ctl->_session_for(id).track_codecs.insert_or_assign(track, fourcc);
  }
  void declared(const StreamId& id, OrderedMap<int, Resolution> tracks) {
    ctl->_session_for(id).tracks = std::move(tracks);
  }
  // The feed's last video sequence header.
  void video_header(const StreamId& id, Bytes header) {
    ctl->_session_for(id).video_init = std::make_shared<const Bytes>(std::move(header));
  }

  StreamController* ctl = nullptr;
  support::LogCapture logs_;
};

}  // namespace qh::testing_support
