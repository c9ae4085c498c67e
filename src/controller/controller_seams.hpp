#pragma once
// What a test may put in place of the controller's clocks, relays, hotkey
// service, front-end folder, TLS context and outside addresses
// (controller/construction.cpp).
#include "aio/clock.hpp"
#include "controller/destination.hpp"
#include "hotkeys/hotkeys.hpp"
#include "infra/trust_store.hpp"
#include "platform/browser_open.hpp"
#include "relay/relay_forwarder.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qh {

// Makes every RelayForwarder the controller uses. Tests put a recording fake
// in its place.
using RelayFactory = std::function<RelayPtr(std::string server_url, std::string broadcast_key, uint32_t stream_id,
                                            RelayForwarder::DisconnectCallback on_disconnect, RelayOptions options)>;

// Test seams. Null clocks mean the system clock.
struct ControllerSeams {
  aio::Clock* monotonic = nullptr;  // silence, deadlines, page watch
  aio::Clock* hires = nullptr;      // Packet timestamps, keyframe gates, frame gaps
  aio::Clock* wall = nullptr;       // wall-clock times and dates (UTC)
  aio::Clock* sleeper = nullptr;    // every sleep of the controller's tasks
  RelayFactory relay_factory;       // empty: real RelayForwarder
  // False: the per-stream delay buffers run no dispatch thread and the test
  // drives them (MediaSyncBuffer::dispatch_tick) on its fake clock.
  bool buffer_dispatch_threads = true;
  // Makes the hotkey service; empty: the platform's.
  std::function<std::shared_ptr<hotkeys::HotkeyService>(hotkeys::HotkeyService::Trigger)> hotkey_factory;
  // Finds the front-end folder (asked at registration and by every page); empty: get_static_dir.
  std::function<std::string()> static_dir;
  // The client TLS context of outgoing HTTPS and rtmps; null: infra::client_context().
  infra::SslContextPtr tls_context;
  // The update manifest's address; empty: update::DEFAULT_MANIFEST_URL.
  std::string manifest_url;
  // Lets a development build send usage statistics, but only while their
  // address (QH_STATS_HOST) names a loopback host: the tests' local fake.
  bool stats_to_local_fake = false;
  // The logged-on user's name for the statistics; empty: the effective user's login name.
  std::function<std::string()> logged_on_user;
  // Opens addresses in the default browser; null: xdg-open.
  std::shared_ptr<platform::BrowserOpener> browser_opener;
  // The address the TikTok login's callback server binds; empty: 127.0.0.1.
  std::string tiktok_login_host;
};

}  // namespace qh
