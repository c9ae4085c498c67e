// StreamController construction: the runtime configuration and the settings
// file turned into the controller's state, the anonymous identifiers stored,
// the ingest server and the HTTP application built, the log ring attached.
// Nothing runs afterwards until start(). Also the threading helpers and the
// seams (clocks, relay factory) that every subsystem uses.
#include "aio/errors.hpp"
#include "controller/server.hpp"
#include "infra/pyfmt.hpp"
#include "infra/runtime_helpers.hpp"
#include "settings/settings_values.hpp"

#include <openssl/rand.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

#include <fmt/format.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <iterator>

namespace qh {

namespace {

// Lower-case hexadecimal of `n` bytes from the CSPRNG.
std::string random_hex(size_t n) {
  std::vector<unsigned char> bytes(n);
  if (RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) throw std::runtime_error("no random bytes");
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

// The 32 lower-case hexadecimal digits of a random version-4 UUID.
std::string uuid4_hex() {
  std::vector<unsigned char> bytes(16);
  if (RAND_bytes(bytes.data(), 16) != 1) throw std::runtime_error("no random bytes");
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  std::string out;
  for (unsigned char b : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

std::string iso_date_from_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y0 = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = y0 + (m <= 2);
  return fmt::format("{:04d}-{:02d}-{:02d}", y, m, d);
}

// Days since the epoch of an ISO calendar date "YYYY-MM-DD", or none.
std::optional<int64_t> parse_iso_date(const std::string& text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  }
  const int y = std::stoi(text.substr(0, 4));
  const unsigned m = static_cast<unsigned>(std::stoi(text.substr(5, 2)));
  const unsigned d = static_cast<unsigned>(std::stoi(text.substr(8, 2)));
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1 || m < 1 || m > 12 || d < 1) return std::nullopt;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > kDays[m - 1] + (m == 2 && leap ? 1 : 0)) return std::nullopt;
  return days_from_civil(y, m, d);
}

bool is_stats_id(const std::string& sid) {
  if (sid.size() != 16) return false;
  for (char c : sid) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string strip(const std::string& text) {
  const char* ws = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(ws);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(ws) - first + 1);
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

aio::Clock* or_system(aio::Clock* clock) { return clock ? clock : &aio::system_clock(); }

}  // namespace

Json StreamController::OVERLAY_CHIP_DEFAULTS() {
  Json d = Json::object();
  d["position"] = "top-right";
  d["size"] = "medium";
  d["visibility"] = "always";
  d["show_dot"] = true;
  d["show_border"] = false;
  d["label_live"] = "EN DIRECT";
  d["label_building"] = "AJOUT D\u00c9LAI...";
  d["label_delayed"] = "\u2212{seconds}s D\u00c9LAI";
  d["bg_opacity"] = 75;
  d["border_radius"] = 8;
  d["accent_live"] = "#22c55e";
  d["accent_building"] = "#eab308";
  d["accent_delayed"] = "#6366f1";
  d["pulse_animation"] = true;
  d["entrance_animation"] = true;
  return d;
}

StreamController::StreamController(aio::Executor ex, std::optional<ControllerConfig> config, ControllerSeams seams)
    : _ex(std::move(ex)),
      _clock_mono(or_system(seams.monotonic)),
      _clock_hires(or_system(seams.hires)),
      _clock_wall(or_system(seams.wall)),
      _clock_sleep(or_system(seams.sleeper)),
      _relay_factory(std::move(seams.relay_factory)),
      _tls_context(std::move(seams.tls_context)),
      _manifest_url(std::move(seams.manifest_url)),
      _stats_to_local_fake(seams.stats_to_local_fake),
      _logged_on_user(std::move(seams.logged_on_user)),
      _hotkeys(std::move(seams.hotkey_factory)),
      _buffer_dispatch_threads(seams.buffer_dispatch_threads) {
  server_module_init();
  auto log = server_log();

  // 1. The runtime configuration. Every listener binds loopback: another
  //    bind_host would open the unauthenticated control API to the network.
  _config = config.value_or(ControllerConfig{});
  if (!is_loopback_host(_config.bind_host)) {
    throw ControllerConfigError("bind_host \"" + _config.bind_host +
                                "\" is not a loopback address: the HTTP server and the RTMP ingest listen only on "
                                "127.0.0.1, ::1 or localhost");
  }
  for (auto [name, port] : {std::pair{"web_port", _config.web_port}, std::pair{"ingest_port", _config.ingest_port}}) {
    if (port < 0 || port > 65535) {
      throw ControllerConfigError(fmt::format("{} {} is not a TCP port (0 to 65535)", name, port));
    }
  }
  bind_host = _config.bind_host;
  web_port = _config.web_port;
  ingest_port = _config.ingest_port;
  buffer_seconds = _config.buffer_seconds;
  _services = ServiceSettings::from_environment();

  // 2-4. The settings document, the active profile, the profile list; first
  // the temporary files of writes that an earlier run did not finish.
  remove_stale_settings_temp_files(_get_settings_path());
  SettingsDocument saved = _read_settings();
  _load_profile_state(saved);
  std::tie(_profiles_active, _profiles) = _clean_profiles(settings::value(saved, "profiles"));

  // 5. TikTok state; the service base from the environment.
  if (const char* base = std::getenv("QH_TIKTOK_API_BASE"); base && *base) _tiktok.set_api_base(base);
  _tiktok.set_opener(seams.browser_opener ? std::move(seams.browser_opener)
                                          : std::make_shared<platform::XdgBrowserOpener>(*_clock_sleep));
  _tiktok.set_login_host(std::move(seams.tiktok_login_host));

  // 6. Routing and relay bookkeeping start empty; the direct key from the configuration.
  _stream_key = _config.stream_key;

  // 7. Telemetry flags.
  _auto_send_logs.store(settings::flag(saved, "auto_send_logs", true));
  _auto_update_boot.store(settings::flag(saved, "auto_update_boot", true));
  telemetry::UsageStats& stats = _telemetry.stats();
  stats.enabled = settings::flag(saved, "usage_count", true);
  if (const Json& consent = settings::value(saved, "stats_consent"); consent.is_boolean()) {
    stats.consent = consent.get<bool>();
  }
  if (const Json& terms = settings::value(saved, "stats_consent_terms"); terms.is_number_integer()) {
    stats.consent_terms = terms.get<int64_t>();
  }
  stats.withdraw_pending = settings::flag(saved, "stats_withdraw_pending");
  stats.last_day = settings::text(saved, "stats_last_day");
  stats.stream_day = settings::text(saved, "stats_stream_day");
  stats.streamed_on = "";
  stats.last_version = settings::text(saved, "stats_last_version");
  if (const Json& ids = settings::value(saved, "stats_twitch_ids"); ids.is_array()) {
    for (const auto& id : ids) {
      if (!id.is_string()) continue;
      const auto& text = id.get_ref<const std::string&>();
      const bool digits =
          !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (digits) stats.twitch_ids.push_back(text);
      if (static_cast<int>(stats.twitch_ids.size()) == STATS_MAX_TWITCH_IDS) break;
    }
  }

  // 8. The statistics identifier.
  {
    std::string sid = settings::text(saved, "stats_id");
    std::string born = settings::text(saved, "stats_id_born");
    const auto wall_days = static_cast<int64_t>(std::floor(_wall() / 86400.0));
    const std::string today = iso_date_from_days(wall_days);
    bool expired = false;
    if (auto born_days = parse_iso_date(born)) {
      expired = wall_days - *born_days >= STATS_ID_MAX_DAYS;
    } else {
      born.clear();
    }
    if (!(is_stats_id(sid) && !born.empty() && !expired)) {
      if (!is_stats_id(sid) || expired) sid = random_hex(8);
      born = today;
      try {
        update_settings_file(_get_settings_path(), [&](SettingsDocument& doc) {
          doc["stats_id"] = sid;
          doc["stats_id_born"] = born;
        });
      } catch (const std::exception& e) {
        log->warn("stats_id non persiste : {}", aio::describe(e));
      }
    }
    stats.id = sid;
    stats.id_born = born;
  }

  // 9-10. Delay-share runtime fields keep their initial values; the install identifier.
  stats.install_id = strip(settings::text(saved, "install_id"));
  if (stats.install_id.empty()) {
    stats.install_id = uuid4_hex().substr(0, 12);
    try {
      update_settings_file(_get_settings_path(), [&](SettingsDocument& doc) { doc["install_id"] = stats.install_id; });
    } catch (const std::exception& e) {
      log->warn("install_id non persiste : {}", aio::describe(e));
    }
  }

  // 11. Incident-report fields keep their initial values.
  // 12. Onboarding flags, the broadcasting software, its watcher.
  _twitter_prompt_seen = settings::flag(saved, "twitter_prompt_seen");
  _tutorial_seen = settings::flag(saved, "tutorial_seen");
  if (const Json& sw = settings::value(saved, "streaming_software"); sw.is_string()) {
    for (auto choice : software::SOFTWARES) {
      if (sw.get_ref<const std::string&>() == choice) _streaming_software = std::string(choice);
    }
  }
  // (The watcher comes with the setup-inspection component.)

  // 13. The OBS pages: both flags false unless the stored object says true.
  {
    const Json& seen = settings::value(saved, "obs_sources_seen");
    auto& pages = _setup.obs_pages();
    pages.sources_ever["overlay"] = seen.is_object() && settings::flag(seen, "overlay");
    pages.sources_ever["dock"] = seen.is_object() && settings::flag(seen, "dock");
    pages.first_look = true;
    pages.sources_watch_start = _mono();
  }

  // 14. Language; the core, timestamp and counter state keep their initial values.
  _language.store(language_from(settings::value(saved, "language")));

  // 15. The ingest server with the controller's six callbacks.
  _ingest_config.bind_host = bind_host;
  _ingest_config.bind_port = static_cast<uint16_t>(ingest_port);
  _ingest_config.multi_stream = true;
  IngestCallbacks callbacks;
  callbacks.on_video = [this](const StreamId& id, MediaTagBody data, int64_t ts) {
    _intake_video(id, std::move(data), ts);
  };
  callbacks.on_audio = [this](const StreamId& id, MediaTagBody data, int64_t ts) {
    _intake_audio(id, std::move(data), ts);
  };
  callbacks.on_connect = [this](const StreamId& id, IngestConnectionPtr conn) {
    return _on_connected(id, std::move(conn));
  };
  callbacks.on_disconnect = [this](const StreamId& id, IngestConnectionPtr conn) {
    return _on_disconnected(id, std::move(conn));
  };
  callbacks.on_stream_key = [this](const StreamId& id, const std::string& key) { return _on_key_received(id, key); };
  callbacks.on_metadata = [this](const StreamId& id, MediaTagBody data, int64_t ts) {
    return _on_meta_received(id, std::move(data), ts);
  };
  _ingest_server = IngestServer::create(_ex, _ingest_config, std::move(callbacks), *_clock_mono);

  // 16. The HTTP application with its routes and CORS rules (no middleware yet).
  _web_app = std::make_shared<http::WebApp>();
  _static_dir = seams.static_dir ? std::move(seams.static_dir) : std::function<std::string()>(get_static_dir);
  _init_routes();
  _init_cors();

  // 17. Version; no update on offer.
  _version = APP_VERSION;

  // 18. The log ring, attached to the root logger; single requests stay out of the log.
  _ring_log = std::make_shared<RingLogHandler>(RING_LOG_LINES);
  _ring_log->set_level(spdlog::level::info);
  _ring_log->add_filter(LogFilter{});
  _ring_log->set_on_problem([this](const std::string& entry) { _note_problem(entry); });
  log::add_sink(_ring_log);
  log::get(ACCESS_LOG_LOGGER)->set_level(spdlog::level::warn);

  // 19. No loop recorded; the two in-flight limiters.
  _inflight_limit = std::make_shared<InflightLimiter>(INFLIGHT_SLOTS);
  _inflight_async = std::make_unique<CountingSemaphore>(INFLIGHT_SLOTS);
}

StreamController::~StreamController() {
  // After remove_sink no thread is inside the ring any more.
  if (_ring_log) {
    log::remove_sink(_ring_log);
    _ring_log->set_on_problem(nullptr);
  }
  // An automatic report still scheduled never runs on a controller gone.
  _telemetry.incidents().take_pending_send().cancel();
}

// ---- threading helpers and seams --------------------------------------------

void StreamController::_publish_relay_registry(const StreamId& stream_id) {
  std::shared_ptr<FeedRegistration> registration;
  if (const StreamSession* session = _session(stream_id);
      session && (session->relays.has_value() || session->wanted.has_value())) {
    registration = std::make_shared<FeedRegistration>();
    if (session->relays.has_value()) registration->relays = session->relays.value();
    if (session->wanted.has_value()) registration->wanted = session->wanted.value();
  }
  ++_registry_feed_writes;
  _relay_registry.publish(stream_id, std::move(registration));
  _sync_destinations(stream_id);
}

void StreamController::_publish_relay_registry() {
  std::vector<StreamId> feeds = _sessions.keys();
  for (const StreamId& stream_id : _destinations.keys()) {
    if (!_sessions.contains(stream_id)) feeds.push_back(stream_id);
  }
  for (const StreamId& stream_id : feeds) _publish_relay_registry(stream_id);
}

std::optional<aio::Executor> StreamController::_loop() const {
  auto ex = _event_loop.load();
  if (!ex) return std::nullopt;
  return *ex;
}

bool StreamController::_post_to_loop(std::function<void()> fn) const {
  auto ex = _event_loop.load();
  if (!ex) return false;
  _close_released_batch();
  asio::post(*ex, std::move(fn));
  return true;
}

RelayPtr StreamController::_new_relay(std::string server_url, std::string broadcast_key, uint32_t stream_id,
                                      RelayForwarder::DisconnectCallback on_disconnect) {
  RelayOptions options;
  options.clock = _clock_mono;
  // rtmps destinations share the process's one client TLS context.
  if (server_url.size() >= 6 && ::strncasecmp(server_url.c_str(), "rtmps:", 6) == 0) {
    options.tls_context = _client_tls();
  }
  if (_relay_factory) {
    return _relay_factory(std::move(server_url), std::move(broadcast_key), stream_id, std::move(on_disconnect),
                          std::move(options));
  }
  return std::make_shared<RelayForwarder>(std::move(server_url), std::move(broadcast_key), stream_id,
                                          std::move(on_disconnect), std::move(options));
}

}  // namespace qh
