// The server unit's set-up and logger, and the bodies of the records the
// controller shares: the delay mode and selection, the page's language, the
// service settings and the ingest's start failure.
#include "buffer/packet.hpp"
#include "controller/delay_mode.hpp"
#include "controller/ingest_unavailable.hpp"
#include "controller/server_unit.hpp"
#include "controller/service_settings.hpp"
#include "controller/ui_language.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>

namespace qh {

namespace {
std::once_flag g_module_once;
}

void server_module_init() {
  std::call_once(g_module_once, [] {
    // The delay buffer's 1 ms timer period: nothing to request on Linux.
    (void)ring_buffer::timer_resolution_set();
    // The socket-reset rule is built into aio::Stream (a failing shutdown still
    // closes and releases the socket); nothing to install.
    // SETTINGS_LOCK, MAX_DELAY_S, APP_VERSION and the Enhanced RTMP constants are
    // static; the logger comes last.
    (void)server_log();
  });
}

log::Logger server_log() {
  static log::Logger logger = log::get("server");
  return logger;
}

const char* to_string(DelayMode mode) {
  switch (mode) {
    case DelayMode::live:
      return "live";
    case DelayMode::delayed:
      return "delayed";
    case DelayMode::building_delay:
      return "building_delay";
    case DelayMode::disconnected:
      return "disconnected";
  }
  return "disconnected";
}

std::optional<std::string> language_code(UiLanguage language) {
  switch (language) {
    case UiLanguage::en:
      return "en";
    case UiLanguage::fr:
      return "fr";
    case UiLanguage::none:
      break;
  }
  return std::nullopt;
}

UiLanguage language_from(const Json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text == "en") return UiLanguage::en;
    if (text == "fr") return UiLanguage::fr;
  }
  return UiLanguage::none;
}

Json DelaySelection::to_json() const {
  Json j = Json::object();
  j["success"] = success;
  j["delay_ms"] = delay_ms;
  j["requested_delay_ms"] = requested_delay_ms;
  j["max_delay_ms"] = max_delay_ms;
  j["clamped"] = clamped;
  j["pending"] = pending;
  j["target_delay_ms"] = target_delay_ms;
  j["mode"] = mode;
  return j;
}

ServiceSettings ServiceSettings::from_environment() {
  ServiceSettings s;
  auto take = [](const char* name, std::string& field) {
    const char* value = std::getenv(name);
    if (value && *value) field = value;
  };
  take("QH_TWITCH_INGEST_HOST", s.twitch_ingest_host);
  take("QH_LOG_HOST", s.log_host);
  take("QH_STATS_HOST", s.stats_host);
  take("QH_DELAY_SHARE_HOST", s.delay_share_host);
  take("QH_TIKTOK_API_HOST", s.tiktok_api_host);
  take("QH_TIKTOK_LOGIN_HOST", s.tiktok_login_host);
  take("QH_LOG_UPLOAD_TOKEN", s.log_upload_token);
  take("QH_STATS_TOKEN", s.stats_token);
  take("QH_DELAY_PUSH_TOKEN", s.delay_push_token);
  return s;
}

namespace {
std::string ingest_failure_text(int port, bool in_use, const std::string& reason, const platform::PortOwner& holder) {
  if (!in_use) return reason;
  // As the web port's refusal names its holder.
  return fmt::format("{}: port {} held by {} (pid={})", reason, port, holder.name.empty() ? "<unknown>" : holder.name,
                     holder.pid ? std::to_string(*holder.pid) : "<unknown>");
}
}  // namespace

IngestUnavailable::IngestUnavailable(int port_, bool in_use_, const std::string& reason_, platform::PortOwner holder_)
    : std::runtime_error(ingest_failure_text(port_, in_use_, reason_, holder_)),
      port(port_),
      in_use(in_use_),
      reason(reason_),
      holder(std::move(holder_)) {}

}  // namespace qh
