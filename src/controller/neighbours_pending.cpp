// Three operations of neighbouring subsystems that the controller's stop and its
// "[config]" line call, defined here only until their own subsystems land:
// relay routing (_all_relays, _forward_server_url) and relay management
// (_close_relay_quietly). When an owner's definition arrives, the linker names
// the pair: delete the one here.
#include "controller/server.hpp"

namespace qh {

std::vector<RelayPtr> StreamController::_all_relays() const {
  std::vector<RelayPtr> out;
  const auto view = _relay_registry_snapshot();
  if (!view) return out;
  for (const auto& [stream_id, list] : view->relays) out.insert(out.end(), list.begin(), list.end());
  return out;
}

std::string StreamController::_forward_server_url() const {
  if (_use_custom_rtmp) {
    const size_t first = _custom_rtmp_server.find_first_not_of(" \t\r\n");
    if (first != std::string::npos) {
      std::string url = _custom_rtmp_server.substr(first, _custom_rtmp_server.find_last_not_of(" \t\r\n") + 1 - first);
      if (!url.starts_with("rtmp://") && !url.starts_with("rtmps://")) url = "rtmp://" + url;
      return url;
    }
  }
  if (_ingest_host_setting.empty()) return "rtmp://" + DEFAULT_INGEST_HOST() + "/app";
  std::string url = _ingest_host_setting;
  if (!url.starts_with("rtmp://")) url = "rtmp://" + url;
  if (!url.ends_with("/app")) url += "/app";
  return url;
}

aio::Awaitable<void> StreamController::_close_relay_quietly(RelayPtr relay) {
  if (!relay) co_return;
  try {
    co_await relay->disconnect();
  } catch (const aio::Cancelled&) {
    throw;
  } catch (...) {
  }
}

}  // namespace qh
