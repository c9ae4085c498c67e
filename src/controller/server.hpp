#pragma once
// StreamController: the one object on which the whole server side hangs.
//
// It is declared once, here. Its methods are defined in the folder of the
// subsystem they belong to; each group of declarations below names its file.
//   src/controller/construction.cpp  construction, the seams, the relay registry's publication
//                                  (the server unit's set-up and the shared records' bodies:
//                                  core.cpp, which reads only their own headers)
//   src/controller/lifecycle.cpp   start, stop (monitors.cpp: the three monitors)
//   src/controller/guard.cpp       the Host and Origin guard
//   src/controller/entry.cpp       run_server, run, main
//   src/controller/delay.cpp       delay state, skip to live, cuts, per-stream buffers
//   src/controller/publisher.cpp   publisher connect / key / metadata / departure
//   src/controller/stream_session.cpp  the map of stream sessions (one StreamSession per
//                                  ingest stream: controller/stream_session.hpp)
//   src/controller/media.cpp       video and audio intake, live bypass
//   src/controller/dispatch.cpp    buffer dispatch (dispatch threads to the loop), cut filters
//   src/controller/timeline.cpp    continuous outbound timestamps
//   src/controller/forwarding.cpp  video and audio forwarding, the parallel send
//   src/controller/loss.cpp        forward loss accounting
//   src/controller/relays.cpp      relay opening, initialisation, fan-out, reconnection, orphans
//   src/controller/routing.cpp     relay registry, targets, orientation, Twitch keys, tracks
//   src/controller/routing_targets.cpp  track choice, effective relay targets, routing warnings
//   src/controller/destinations.cpp     destination mode and metadata, announced sizes, display name
//   src/controller/packet_dump.cpp, merged_group.cpp  outbound packet dump, merged Twitch groups
//   src/controller/metadata.cpp    the merged Twitch metadata of a group
//   src/media/                     delegated to: tag reading and rewriting, metadata codecs, SPS picture size
//   src/settings/                  settings document, protected values, profiles
//   src/api/                       route table and handlers
//   src/telemetry/                 log reports, incidents, usage statistics, delay share
//                                  (their state: the component telemetry/telemetry.hpp)
//   src/hotkeys/                   controller hotkey glue and hotkey API (the service:
//                                  the component hotkeys/hotkey_control.hpp)
//   src/software/                  streaming-software endpoints (the watcher and the OBS
//                                  pages: the component software/software_component.hpp)
//   src/tiktok/                    TikTok LIVE (its live, account status and tasks: the
//                                  component tiktok/tiktok.hpp)
//   src/update/                    update check endpoint (the offer and the install mode:
//                                  the component update/update_state.hpp)
//
// THREADING RULE
// Every field belongs to the event loop's thread, with these exceptions:
//  1. Atomics, read and written from any thread without a lock:
//     _tx_count, _frames_dropped_no_relay, _semaphore_timeouts (dispatch threads
//     count frames, relaxed); _connected, _auto_update_boot, _language (read by
//     the desktop shell); _auto_send_logs and the incident reports'
//     in_auto_log_path (read by _note_problem on any logging thread); _running;
//     _delay_ms and _mode (single reads need no lock; see 2 for updates).
//  2. The delay state that the live-cut callback writes on the dispatch thread
//     that made the cut: _delay_ms, _mode, the membership of _sessions, and
//     each session's pending_live, standby_live_gap and pts_offsets. Every reader and writer of these (a reader on the
//     loop of _sessions' membership excepted: only the loop changes it), and every update of _delay_ms/_mode that
//     belongs with them, holds _delay_mu. _delay_mu is small and short: it is NEVER held while calling into a
//     MediaSyncBuffer (enqueue_video can cut and call the live-cut callback on
//     the same thread, which takes _delay_mu), never across a co_await, and
//     nothing is logged under it.
//     The live-cut callback (_on_live_cut) touches only these fields on the
//     cutting thread, and posts the sequence-header resend and the delay-share
//     wake to the loop (through _event_loop); nothing else runs off the loop.
//  3. The relay registry: each session's relays and wanted are the loop's; every
//     writer calls _publish_relay_registry(stream_id) after changing either,
//     which replaces that feed's immutable registration in _relay_registry
//     whole (the other feeds' stay as they are). Dispatch threads read only
//     their feed's registration (_relay_registration()) and each relay's
//     atomic is_connected().
//  4. The update on offer and the install mode (_update, update/update_state.hpp)
//     are replaced whole (aio::SharedSlot): the desktop shell's threads write
//     them, the loop reads them.
//  5. The incident reports (_telemetry.incidents(), telemetry/telemetry.hpp)
//     guard their pending reasons, pending send and last send time with their
//     own small mutex (written by _note_problem on any thread that logs a
//     WARNING). Nothing is logged while it is held. The delay share's wake
//     (_telemetry.delay_share().wake()) may be called from any thread.
//  6. _event_loop is written by start and read by other threads only to post
//     work; it is an atomic shared_ptr, replaced whole.
//  7. _inflight_limit and _released_frames guard themselves. Everything else:
//     event loop only.
#include "aio/clock.hpp"
#include "aio/log.hpp"
#include "aio/shared_slot.hpp"
#include "aio/sync.hpp"
#include "aio/task.hpp"
#include "aio/types.hpp"
#include "buffer/ring_buffer.hpp"
#include "controller/controller_config.hpp"
#include "controller/controller_seams.hpp"
#include "controller/delay_mode.hpp"
#include "controller/destination.hpp"
#include "controller/entry.hpp"
#include "controller/ordered_map.hpp"
#include "controller/profile_settings.hpp"
#include "controller/relay_records.hpp"
#include "controller/relay_targets.hpp"
#include "controller/server_unit.hpp"
#include "controller/service_settings.hpp"
#include "controller/stream_session.hpp"
#include "controller/ui_language.hpp"
#include "hotkeys/hotkey_control.hpp"
#include "hotkeys/hotkeys.hpp"
#include "http/web_app.hpp"
#include "infra/https_client.hpp"
#include "infra/limiters.hpp"
#include "infra/log_ring.hpp"
#include "infra/settings_file.hpp"
#include "infra/work_queue.hpp"
#include "ingest/rtmp_server.hpp"
#include "media/codec_ids.hpp"
#include "media/metadata_codec.hpp"
#include "media/sps.hpp"
#include "media/tag_codec.hpp"
#include "media/tag_reader.hpp"
#include "relay/relay_forwarder.hpp"
#include "software/software_component.hpp"
#include "software/streaming_software.hpp"
#include "telemetry/telemetry.hpp"
#include "tiktok/tiktok.hpp"
#include "tiktok/tiktok_live.hpp"
#include "update/pending_update.hpp"
#include "update/update_state.hpp"
#include "update/version.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace qh {

namespace tiktok {
class TikTokLiveClient;
}

// The server unit's constants and set-up: controller/server_unit.hpp. The
// records the controller shares with other files, each in a header of its own:
// controller_config.hpp (ControllerConfig, ControllerConfigError),
// service_settings.hpp, delay_mode.hpp (DelayMode, DelaySelection),
// ui_language.hpp, relay_targets.hpp (RelayTarget, ResolvedTarget,
// WantedTargets), profile_settings.hpp (InstantDelaySettings,
// SettingsProfile), relay_records.hpp (OrphanedRelay, MergedTwitchGroup,
// FeedRegistration, RelayRegistry), controller_seams.hpp (RelayFactory, ControllerSeams);
// TargetIdentity and Destination: destination.hpp; the entry points:
// entry.hpp.

// ============================================================================
// The controller's own records
// ============================================================================

using Json = nlohmann::ordered_json;
using BufferPtr = std::shared_ptr<MediaSyncBuffer>;

// The kind of an incident note ("ingest_stalled", "no_relay_output", "relay_flap", ...).
using IncidentKind = std::string;

// One piece of work posted to the event loop and counted in a count of such
// posts under way: given back exactly once, when the work starts or when the
// loop destroys it unrun.
class CountedPost {
 public:
  explicit CountedPost(std::atomic<int64_t>* count) : count_(count) { count_->fetch_add(1); }
  CountedPost(CountedPost&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
  CountedPost& operator=(CountedPost&&) = delete;
  ~CountedPost() { done(); }
  void done() {
    if (count_) std::exchange(count_, nullptr)->fetch_sub(1);
  }

 private:
  std::atomic<int64_t>* count_;
};

// The outcome of one send of _send_to_all: the send's result or its failure.
using SendOutcome = std::variant<bool, std::exception_ptr>;

namespace monitors {
struct HealthSnapshot;
}
namespace support {
struct ControllerProbe;
}

class StreamController {
 public:
  // ==========================================================================
  // Class constants
  // ==========================================================================
  // -- settings and profiles
  static constexpr const char* SETTINGS_FILE = "quillhaven_config.json";
  static constexpr std::array<int, 6> INSTANT_PRELOAD_CHOICES = {30, 60, 120, 180, 240, 300};  // seconds
  static constexpr std::array<std::string_view, 15> PROFILE_KEYS = {"twitch_server",
                                                                    "use_custom_rtmp",
                                                                    "custom_rtmp_server",
                                                                    "custom_stream_key",
                                                                    "custom_stream_keys",
                                                                    "relay_targets",
                                                                    "relay_swap_orientation",
                                                                    "multistream_enabled",
                                                                    "tiktok",
                                                                    "overlay",
                                                                    "delay_presets",
                                                                    "instant_delay",
                                                                    "delay_share_enabled",
                                                                    "delay_share_id",
                                                                    "delay_share_secret"};
  static constexpr std::array<std::string_view, 2> PROFILE_UNIQUE_KEYS = {"delay_share_id", "delay_share_secret"};
  static constexpr int MAX_PROFILES = 10;
  static constexpr int PROFILE_NAME_MAX = 40;  // characters
  // -- metadata
  static constexpr auto& CODEC_NAMES = media::CODEC_NAMES;
  // CODEC_NAMES both ways: "avc1" for an id not in it, 7 for a FourCC not in it
  // (media/codec_ids.hpp).
  static constexpr std::string_view _fourcc_of_codec_id(int codec_id) { return media::_fourcc_of_codec_id(codec_id); }
  static constexpr int _codec_id_of_fourcc(std::string_view fourcc) { return media::_codec_id_of_fourcc(fourcc); }
  // -- control API
  static constexpr int LOSS_MIN_SAMPLE_FRAMES = 120;
  static constexpr std::array<std::string_view, 4> OVERLAY_VARIANTS = {"chip", "minimal", "counter", "terminal"};
  static constexpr std::string_view DEFAULT_OVERLAY_VARIANT = "chip";
  static constexpr std::array<std::string_view, 19> OVERLAY_FIELDS = {
      "position",           "size",           "visibility",      "show_dot",       "show_border",
      "label_live",         "label_building", "label_delayed",   "bg_opacity",     "opacity",
      "border_radius",      "accent_live",    "accent_building", "accent_delayed", "pulse_animation",
      "entrance_animation", "thickness",      "show_label",      "text_shadow"};
  // The 15 defaults of the "chip" style, in order (a new copy per call).
  static Json OVERLAY_CHIP_DEFAULTS();
  static constexpr std::array<std::string_view, 2> OBS_UA_MARKERS = {"OBS/", "Streamlabs"};
  static constexpr double OBS_CLIENT_FRESH_S = 5.0;
  static constexpr double OBS_HIDDEN_FRESH_S = 90.0;
  static constexpr double OBS_START_GRACE_S = 15.0;
  static constexpr double APP_START_GRACE_S = 3.0;
  static constexpr std::array<int, 4> BASE_DELAY_PRESETS_S = {0, 20, 25, 30};
  static constexpr int MAX_EXTRA_DELAY_PRESETS = 3;
  // -- telemetry
  static constexpr double AUTO_LOG_DEBOUNCE_S = 20.0;
  static constexpr double AUTO_LOG_COOLDOWN_S = 600.0;
  static constexpr int AUTO_LOG_MAX_REASONS = 40;
  static constexpr double STATS_CHECK_S = 300.0;
  static constexpr double STATS_FIRST_S = 30.0;
  static constexpr int STATS_ID_MAX_DAYS = 395;  // days
  static constexpr double STATS_SESSION_GAP_S = 120.0;
  static constexpr int STATS_MAX_TWITCH_IDS = 5;
  static constexpr int STATS_CONSENT_TERMS = 2;
  static constexpr double DELAY_POLL_S = 2.0;
  static constexpr double DELAY_DEBOUNCE_S = 1.0;
  static constexpr double DELAY_HEARTBEAT_S = 60.0;
  static constexpr double DELAY_PUSH_TIMEOUT_S = 8.0;
  static constexpr double DELAY_RETRY_BASE_S = 5.0;
  static constexpr double DELAY_RETRY_MAX_S = 300.0;
  static constexpr double DELAY_STOP_TIMEOUT_S = 1.0;
  static constexpr double DELAY_UI_TIMEOUT_S = 2.0;
  static constexpr std::string_view DELAY_ID_ALPHABET = "abcdefghijklmnopqrstuvwxyz234567";
  // "(?:^|_)live_([0-9]{1,15})_[A-Za-z0-9]+$", compiled once, case-sensitive.
  static const std::regex& TWITCH_KEY_ID();
  // Service addresses and tokens: settings (see ServiceSettings).
  std::string DEFAULT_INGEST_HOST() const { return _services.twitch_ingest_host; }
  std::string LOG_UPLOAD_URL() const { return _service_url(_services.log_host, "/api/logs"); }
  const std::string& LOG_UPLOAD_TOKEN() const { return _services.log_upload_token; }
  std::string STATS_URL() const { return _service_url(_services.stats_host, "/api/stats"); }
  const std::string& STATS_TOKEN() const { return _services.stats_token; }
  std::string DELAY_PUSH_URL() const { return _service_url(_services.delay_share_host, "/api/push"); }
  const std::string& DELAY_PUSH_TOKEN() const { return _services.delay_push_token; }
  std::string DELAY_PUBLIC_BASE() const { return _service_url(_services.delay_share_host, "/"); }
  // -- publisher take-over, relays, media path
  static constexpr double TAKEOVER_SILENCE_S = 3.0;
  static constexpr double RELAY_GRACE_S = 12.0;
  static constexpr double KEYFRAME_WAIT_S = 6.0;
  static constexpr int MAX_BYPASS_QUEUED = 600;
  static constexpr auto& ENHANCED_CODED_FRAME_TYPES = media::ENHANCED_CODED_FRAME_TYPES;
  static constexpr double FLAP_WINDOW_S = 10.0;
  static constexpr double FLAP_MAX_DELAY_S = 30.0;
  // -- monitors and guard
  static constexpr double WATCHDOG_TIMEOUT_S = 120.0;
  static constexpr double WATCHDOG_INTERVAL_S = 10.0;
  static constexpr double LOOP_LAG_THRESHOLD_S = 0.25;
  static constexpr double FREEZE_MONITOR_TICK_S = 0.1;
  static constexpr double FREEZE_STACK_AFTER_S = 2.0;
  static constexpr int FREEZE_STACK_MAX = 3;
  static constexpr double HEALTH_REPORT_INTERVAL_S = 60.0;
  static constexpr std::array<std::string_view, 3> LOOPBACK_HOSTS = {"localhost", "127.0.0.1", "::1"};
  // Slots of the two in-flight limiters and lines of the log ring.
  static constexpr int INFLIGHT_SLOTS = 30;
  static constexpr size_t RING_LOG_LINES = 10000;

  // ==========================================================================
  // Stream controller core (controller/: construction, lifecycle,
  // monitors, guard, entry)
  // ==========================================================================
  // `ex` is the executor of the event loop that will host the controller; it is
  // where the ingest server's tasks will run. Nothing runs and no loop is
  // recorded until start(). Throws ControllerConfigError for a bind_host that
  // is not a loopback address.
  explicit StreamController(aio::Executor ex, std::optional<ControllerConfig> config = std::nullopt,
                            ControllerSeams seams = {});
  // Takes the log ring off the root logger.
  ~StreamController();
  StreamController(const StreamController&) = delete;
  StreamController& operator=(const StreamController&) = delete;

  void _log_startup_config();
  // Fails with IngestUnavailable, logged, when the ingest cannot listen:
  // nothing is started then and the controller stays stopped.
  aio::Awaitable<void> start();
  // start's first step: opens the ingest's listener, or logs and throws
  // IngestUnavailable (naming the port's holder when it is taken).
  void _listen_ingest();
  aio::Awaitable<void> _run_rtmp_server();
  aio::Awaitable<void> _freeze_monitor();
  aio::Awaitable<void> _connection_watchdog();
  aio::Awaitable<void> _health_reporter();
  aio::Awaitable<void> stop();
  // Serves _web_app on bind_host:web_port on a loop of its own until the
  // process is interrupted (blocks the calling thread).
  void run();
  bool _host_allowed(std::string_view host_header) const;
  http::NamedMiddleware _build_origin_middleware();

  // Seams: clocks, sleeps, relay creation.
  double _mono() const { return _clock_mono->monotonic(); }
  double _hires() const { return _clock_hires->monotonic(); }
  double _wall() const { return _clock_wall->wall(); }
  aio::Awaitable<void> _sleep(double seconds) { return _clock_sleep->sleep(seconds); }
  aio::Clock& _sleep_clock() const { return *_clock_sleep; }
  // The client TLS context (the shared one, or the test's), and the outgoing
  // HTTPS client over it whose time limits run on the sleep clock.
  infra::SslContextPtr _client_tls() const { return _tls_context ? _tls_context : infra::client_context(); }
  infra::HttpsClient _https_client() const { return infra::HttpsClient(_client_tls(), _clock_sleep); }
  // Every RelayForwarder comes from here (RelayOptions: the controller's
  // monotonic clock and the shared TLS context).
  RelayPtr _new_relay(std::string server_url, std::string broadcast_key, uint32_t stream_id,
                      RelayForwarder::DisconnectCallback on_disconnect);
  // The recorded loop's executor, or none before start.
  std::optional<aio::Executor> _loop() const;
  // Posts fn to the recorded loop from any thread; false when none is recorded.
  bool _post_to_loop(std::function<void()> fn) const;
  const aio::Executor& _executor() const { return _ex; }

  // ==========================================================================
  // Media path: loss accounting (controller/loss.cpp)
  // ==========================================================================
  int64_t _accumulate_relay_gap(int64_t buf_delta, int64_t relay_delta);
  void _reset_relay_baselines();
  static double _pct(double numer, double denom);

  // ==========================================================================
  // Settings and profiles (src/settings/)
  // ==========================================================================
  static std::string _get_settings_path();
  SettingsDocument _read_settings();
  static std::string _encrypt_for_storage(const std::string& plaintext);
  static std::optional<std::string> _decrypt_from_storage(const Json& value);
  void _load_profile_state(const SettingsDocument& saved_config);
  // (active profile id, profiles); class-level.
  static std::pair<std::string, std::vector<SettingsProfile>> _clean_profiles(const Json& raw);
  Json _profiles_payload();
  std::optional<std::string> _profile_switch_blocker();
  void _persist_profiles(SettingsDocument& cfg);
  // Create, rename, delete and activate throw ProfileError
  // (settings/profile_errors.hpp) for a refusal; a failed settings write passes through. Each writes on the
  // settings writer thread and changes the store once the file holds the
  // change; POST "/api/profiles" runs them one at a time (_profiles_lock).
  aio::Awaitable<Json> _snapshot_profile_keys();
  aio::Awaitable<SettingsProfile> _create_profile(std::string name);
  aio::Awaitable<void> _rename_profile(std::string pid, std::string name);
  aio::Awaitable<void> _delete_profile(std::string pid);
  aio::Awaitable<void> _activate_profile(std::string pid);
  // Writes the block of `next` and, once the file holds it, makes it the store.
  aio::Awaitable<void> _persist_store(std::vector<SettingsProfile> next);
  aio::Awaitable<http::Response> _api_profiles_get(const http::Request& request);
  aio::Awaitable<http::Response> _api_profiles_post(const http::Request& request);
  // Writes every controller-owned key. Never throws: a failure is logged at
  // ERROR and its text returned (nothing when saved); the fields keep their
  // values either way, so a route can answer the failure. _write_settings
  // blocks its thread until the file is written; _save_settings waits without
  // holding the loop. Both go through _settings_saves, in order.
  std::optional<std::string> _write_settings();
  aio::Awaitable<std::optional<std::string>> _save_settings();
  // The same save for a caller that neither waits nor answers it (a failure
  // is logged): the loop goes on at once.
  void _queue_settings_save();
  // The failure of a save, logged at ERROR; its text (any thread).
  static std::string _note_save_failure(std::exception_ptr failure);
  // A route's answer to a failed save: 500 "settings not saved: " + reason,
  // the change kept in memory.
  static void _fail_if_not_saved(const std::optional<std::string>& failure);
  // update_settings_file with `change` on the writer thread, behind every
  // queued save; the loop goes on at once. `change` runs on that thread, so it
  // holds copies, never the controller's fields. A failure's text goes to
  // `failed`, on that thread.
  void _queue_settings_change(std::function<void(SettingsDocument&)> change,
                              std::function<void(const std::string& reason)> failed);
  // Runs `job` on the writer thread behind every queued save and waits for it
  // without holding the loop; raises the job's failure. Once handed over, the
  // job is waited for to its end, a cancellation of the caller included (the
  // cancellation is dropped), so that its caller always learns what it wrote.
  aio::Awaitable<void> _settings_step(WorkQueue::Job job);
  // The reader of _read_settings on a given path, and one save of values taken
  // with _settings_values(), as the writer thread runs them (any thread).
  static SettingsDocument _read_settings_at(const std::string& path);
  static void _store_settings_values(const std::string& path, const Json& values);
  // Returns once no profile switch is under way. While one waits on the disk,
  // the values in memory are those of the profile being left: saves and
  // settings routes wait for its end.
  aio::Awaitable<void> _profile_switch_settled();
  // `handler` once no profile switch is under way (the POST routes).
  aio::Awaitable<http::Response> _after_profile_switch(const http::Handler& handler, const http::Request& request);
  // The change step of _write_settings: every controller-owned key, in order.
  void _mutate(SettingsDocument& existing_config);
  // The same step with values taken with _settings_values() (any thread).
  static void _apply_settings_values(SettingsDocument& doc, const Json& values);
  // Every controller-owned key and its stored value, in order.
  Json _settings_values();

  // ==========================================================================
  // Delay control (controller/delay.cpp)
  // ==========================================================================
  int64_t _prebuffer_coverage_ms();
  int64_t _standby_target_ms();

  // ==========================================================================
  // Routing properties (controller/routing.cpp)
  // ==========================================================================
  std::string _ingest_url() const;
  std::string _custom_rtmp_url() const;
  std::string _forward_server_url() const;
  std::string _forward_stream_key() const;
  // Custom-RTMP mode (outside multistream) without a usable custom server:
  // there is then no destination at all.
  bool _custom_rtmp_server_missing() const;

  // ==========================================================================
  // Metadata codecs (media/metadata_codec.hpp; the group's
  // message: controller/metadata.cpp)
  // ==========================================================================
  static Bytes _encode_amf0_metadata(const MetadataFields& metadata_dict) {
    return media::_encode_amf0_metadata(metadata_dict);
  }
  static Bytes _encode_amf0_value(const MetadataValue& value) { return media::_encode_amf0_value(value); }
  // The ingest's onMetaData entry reader under the controller's name.
  static rtmp::amf0::EntryReader _amf0_entries(std::span<const uint8_t> meta) { return rtmp::amf0::EntryReader(meta); }
  // values: property name -> number; returns bytes of the same length.
  static Bytes _set_metadata_numbers(std::span<const uint8_t> meta, const Json& values) {
    return media::_set_metadata_numbers(meta, values);
  }
  static MetadataFields _parse_metadata_fields(const SharedBytes& meta) { return media::_parse_metadata_fields(meta); }
  static std::string _codec_name(const Json& value) { return media::_codec_name(value); }
  Bytes _build_twitch_dual_metadata(const MergedTwitchGroup& group);

  // ==========================================================================
  // Control API (src/api/: routes, cors, delay_routes, status,
  // overlay_settings, delay_presets; the streaming-software routes and
  // _note_obs_client in src/software/; the update check:
  // update/check_update_route.cpp). In src/api/ too: the ingest, key, forward-target
  // and stream-keys routes with _mask_relay_key (forwarding_routes), the
  // relay-targets and multistream-check routes with _stored_relay_key
  // (relay_targets_routes), the onboarding, auto-update, auto-send-logs and
  // language routes (preference_routes), the profiles (profiles_routes).
  // ==========================================================================
  void _init_routes();
  void _init_cors();
  bool _is_allowed_origin(std::string_view origin) const;
  aio::Awaitable<http::Response> _serve_index(const http::Request& request);
  aio::Awaitable<http::Response> _serve_widget(const http::Request& request);
  aio::Awaitable<http::Response> _serve_dock(const http::Request& request);
  aio::Awaitable<http::Response> _api_delay_set(const http::Request& request);
  aio::Awaitable<DelaySelection> _select_delay(double delay_ms);
  aio::Awaitable<http::Response> _api_start(const http::Request& request);
  aio::Awaitable<http::Response> _api_stop(const http::Request& request);
  aio::Awaitable<http::Response> _api_status(const http::Request& request);
  // GET "/api/status" without its request (api/status.cpp): the StatusPayload.
  Json _status_payload();
  // The loss step of one status poll; moves the forwarding baseline.
  struct LossFigures {
    double packet_loss_pct = 0.0;
    int64_t packets_lost_total = 0;
    int64_t forward_gap_packets = 0;
    bool relay_connected = false;
    int64_t relay_packets_sent = 0;
  };
  // frames_sent: _tx_count as the poll read it.
  LossFigures _loss_step(int64_t frames_sent, int64_t frames_dropped, int64_t video_frames, bool building);
  aio::Awaitable<http::Response> _api_check_update(const http::Request& request);
  aio::Awaitable<http::Response> _api_skip(const http::Request& request);
  aio::Awaitable<http::Response> _api_ingest_get(const http::Request& request);
  aio::Awaitable<http::Response> _api_ingest_set(const http::Request& request);
  aio::Awaitable<http::Response> _api_key_get(const http::Request& request);
  aio::Awaitable<http::Response> _api_key_set(const http::Request& request);
  aio::Awaitable<http::Response> _api_forward_target_get(const http::Request& request);
  aio::Awaitable<http::Response> _api_forward_target_set(const http::Request& request);
  aio::Awaitable<http::Response> _api_stream_keys_get(const http::Request& request);
  aio::Awaitable<http::Response> _api_stream_keys_set(const http::Request& request);
  static std::string _mask_relay_key(const std::string& key);
  std::string _stored_relay_key(const std::string& url, const std::string& masked, bool shared = false);
  aio::Awaitable<http::Response> _api_relay_targets_get(const http::Request& request);
  aio::Awaitable<http::Response> _api_relay_targets_set(const http::Request& request);
  aio::Awaitable<http::Response> _api_multistream_check(const http::Request& request);
  // (active style, style name -> block); class-level.
  static std::pair<std::string, OrderedMap<std::string, Json>> _load_overlay_config(const Json& saved);
  Json _widget_settings() const;
  static double _normalize_bg_opacity(const Json& value, int default_value = 75);
  aio::Awaitable<http::Response> _api_widget_get(const http::Request& request);
  aio::Awaitable<http::Response> _api_widget_set(const http::Request& request);
  aio::Awaitable<http::Response> _api_onboarding_get(const http::Request& request);
  aio::Awaitable<http::Response> _api_onboarding_set(const http::Request& request);
  void _note_obs_client(const http::Request& request);
  std::optional<int64_t> _stream_bitrate_received(const StreamId& stream_id);
  std::optional<int64_t> _stream_bitrate_target_kbps(const StreamId& stream_id);
  int64_t _stream_bytes_received(const StreamId& stream_id);
  aio::Awaitable<http::Response> _api_streaming_software_get(const http::Request& request);
  aio::Awaitable<http::Response> _api_streaming_software_set(const http::Request& request);
  std::vector<int> _clean_delay_presets(const Json& raw);
  aio::Awaitable<http::Response> _api_delay_presets_get(const http::Request& request);
  aio::Awaitable<http::Response> _api_delay_presets_set(const http::Request& request);
  aio::Awaitable<http::Response> _api_auto_update_get(const http::Request& request);
  aio::Awaitable<http::Response> _api_auto_update_set(const http::Request& request);
  aio::Awaitable<http::Response> _api_auto_send_logs_get(const http::Request& request);
  aio::Awaitable<http::Response> _api_auto_send_logs_set(const http::Request& request);
  aio::Awaitable<http::Response> _api_language_get(const http::Request& request);
  aio::Awaitable<http::Response> _api_language_set(const http::Request& request);

  // ==========================================================================
  // TikTok LIVE: API and account (tiktok/tiktok_account.cpp; their state:
  // tiktok/tiktok.hpp); categories and settings: tiktok/tiktok_settings_api.cpp.
  // ==========================================================================
  Json _tiktok_status_payload();
  aio::Awaitable<http::Response> _api_tiktok_status(const http::Request& request);
  aio::Awaitable<http::Response> _api_tiktok_login(const http::Request& request);
  aio::Awaitable<void> _await_tiktok_login(std::shared_ptr<tiktok::LoginFlow> flow);
  aio::Awaitable<void> _refresh_tiktok_account();
  // The account read; the failure's text (the kind's name, or the service
  // client's message) when the account was kept without being read.
  aio::Awaitable<std::optional<std::string>> _read_tiktok_account();
  aio::Awaitable<http::Response> _api_tiktok_refresh(const http::Request& request);
  aio::Awaitable<http::Response> _api_tiktok_logout(const http::Request& request);
  aio::Awaitable<http::Response> _api_tiktok_categories(const http::Request& request);
  aio::Awaitable<http::Response> _api_tiktok_settings(const http::Request& request);

  // ==========================================================================
  // Telemetry and delay sharing (telemetry/controller_telemetry.cpp; their state:
  // telemetry/telemetry.hpp). The log report and its sending:
  // telemetry/log_report.cpp; the statistics and their sessions:
  // usage_stats.cpp, stats_session.cpp; the delay share: delay_share.cpp.
  // ==========================================================================
  aio::Awaitable<http::Response> _api_send_logs(const http::Request& request);
  std::string _build_log_report(const std::string& logs, const std::string& user_message = "",
                                const std::string& incident = "");
  aio::Awaitable<bool> _upload_logs(std::string payload);
  // Any thread; never blocks, never raises, logs nothing at WARNING or above.
  void _note_problem(const std::string& reason);
  // Any thread: hands "kind: detail" to _note_problem.
  void _report_incident(const IncidentKind& kind, const std::string& detail);
  // The mark reads as finished once this send is over (see _note_problem).
  aio::Awaitable<void> _deferred_log_send(telemetry::IncidentReports::SendMark mark);
  aio::Awaitable<bool> _flush_auto_logs(std::string trigger);
  aio::Awaitable<void> _flush_auto_logs_on_stop();
  aio::Awaitable<http::Response> _api_stats_settings_get(const http::Request& request);
  aio::Awaitable<http::Response> _api_stats_settings_set(const http::Request& request);
  void _set_stats_enabled(bool enabled);
  // Any thread.
  void _wake_stats();
  static std::optional<std::string> _twitch_id_from_key(const std::optional<std::string>& key);
  void _note_twitch_key(const std::string& key);
  std::vector<std::string> _stats_twitch_channels();
  static std::string _stats_platform(const RelayTarget& target);
  Json _stats_payload(bool streamed);
  aio::Awaitable<bool> _send_stats(Json payload);
  aio::Awaitable<void> _stats_loop();
  // Whether statistics may leave: a packaged build, or a test's local fake
  // (ControllerSeams::stats_to_local_fake with a loopback QH_STATS_HOST).
  bool _stats_gate() const;
  std::string _stats_logged_on_user() const;
  void _stats_session_note_connected();
  void _stats_session_note_idle();
  // Times are wall-clock seconds (UTC).
  static std::string _stats_session_slot(double start);
  Json _stats_session_payload(double start, std::optional<double> end);
  void _stats_session_close(double end);
  aio::Awaitable<double> _stats_session_step();
  aio::Awaitable<void> _flush_stats_session_on_stop();
  std::string _delay_share_url();
  void _ensure_delay_share_identity();
  int64_t _current_applied_delay_ms();
  aio::Awaitable<bool> _push_delay(int64_t delay_ms, double timeout);
  // Any thread.
  void _wake_delay_share();
  aio::Awaitable<void> _delay_share_wait(std::optional<int64_t> pending_ms, double pending_since);
  aio::Awaitable<void> _delay_share_loop();
  aio::Awaitable<void> _flush_delay_share_on_stop();
  Json _delay_share_state(std::optional<int64_t> age);
  aio::Awaitable<http::Response> _api_delay_share_get(const http::Request& request);
  aio::Awaitable<http::Response> _api_delay_share_set(const http::Request& request);
  aio::Awaitable<http::Response> _api_delay_share_regenerate(const http::Request& request);

  // ==========================================================================
  // Hotkeys (hotkeys/hotkey_glue.cpp): the payload, the outcome and lock,
  // _on_hotkey and the hotkey routes.
  // ==========================================================================
  Json _hotkeys_payload();
  void _start_hotkeys();
  void _stop_hotkeys();
  // On the hotkey thread: posts the press to the loop and returns.
  void _on_hotkey_thread(const std::string& binding_id);
  Json _hotkey_outcome(int64_t delay_ms);
  bool _hotkey_locked(int64_t delay_ms);
  aio::Awaitable<void> _on_hotkey(std::string binding_id);
  aio::Awaitable<http::Response> _api_hotkeys_get(const http::Request& request);
  aio::Awaitable<http::Response> _api_hotkeys_set(const http::Request& request);
  aio::Awaitable<http::Response> _api_hotkeys_pause(const http::Request& request);
  aio::Awaitable<http::Response> _api_hotkeys_test_sound(const http::Request& request);

  // ==========================================================================
  // Publisher events and delay control
  // (delay.cpp: delay state, buffers; api/delay_routes.cpp: instant delay;
  // publisher.cpp: events; stream_session.cpp: the sessions; timeline.cpp)
  // ==========================================================================
  aio::Awaitable<http::Response> _api_instant_delay_get(const http::Request& request);
  aio::Awaitable<http::Response> _api_instant_delay_set(const http::Request& request);
  void _change_delay(int64_t delay_ms);
  void _goto_live();
  bool _arm_skip_to_live();
  void _cancel_pending_skip();
  // On the thread that made the cut (see the threading rule).
  void _on_live_cut(const StreamId& stream_id);
  void _reset_session_counters();
  BufferPtr _get_or_create_stream_buffer(const StreamId& stream_id);
  aio::Awaitable<void> _on_connected(StreamId stream_id, IngestConnectionPtr conn);
  aio::Awaitable<void> _take_over_silent_connections(StreamId new_stream_id);
  void _start_relay_if_idle(const StreamId& stream_id);
  aio::Awaitable<void> _on_key_received(StreamId stream_id, std::string broadcast_key);
  aio::Awaitable<void> _on_meta_received(StreamId stream_id, MediaTagBody data, int64_t timestamp);
  // Hands a stopped buffer's dispatch thread to _thread_joins: the loop never
  // waits for a thread to end.
  void _join_off_loop(MediaSyncBuffer::DispatchEnd end);
  // Returns once every thread handed to _thread_joins so far has been joined
  // (each within the buffer's bound).
  aio::Awaitable<void> _joins_done();
  aio::Awaitable<void> _on_disconnected(StreamId stream_id, IngestConnectionPtr conn);
  // ---- stream sessions (controller/stream_session.cpp) ----
  // The stream's session; null when it has none.
  StreamSession* _session(const StreamId& stream_id);
  const StreamSession* _session(const StreamId& stream_id) const;
  // The stream's session, created when absent. Takes _delay_mu: never called
  // while it is held.
  StreamSession& _session_for(const StreamId& stream_id);
  // The stream's session for reading: an empty one when it has none. Not held
  // across a co_await (a departure may take the session out meanwhile).
  const StreamSession& _session_view(const StreamId& stream_id) const;
  // Each stream's delay buffer, in the order the buffers were made.
  std::vector<std::pair<StreamId, BufferPtr>> _buffers() const;
  // The stream's delay buffer; null when it has none.
  BufferPtr _buffer_of(const StreamId& stream_id) const;
  // The feed's relays; null when it has none.
  std::vector<RelayPtr>* _relay_list(const StreamId& stream_id);
  const std::vector<RelayPtr>* _relay_list(const StreamId& stream_id) const;
  // The destinations the feed's relays were opened for; null when none.
  WantedTargets* _wanted_of(const StreamId& stream_id);
  // The feeds holding a relay list, in the order the lists were registered.
  std::vector<StreamId> _relay_feeds() const;
  bool _any_relay_list() const;
  // Takes the feed out of the relay registry (its relays and wanted) and
  // republishes it.
  void _unregister_feed(const StreamId& stream_id);
  // The session a feed's relays are registered in: created when absent, but
  // none once its publisher has left (from the start of its departure until it
  // connects again).
  StreamSession* _feed_session(const StreamId& stream_id);
  // Whether any stream's publisher is connected now.
  bool _any_publisher_connected() const;
  // The earliest start time the sessions hold; none when none holds one.
  std::optional<double> _earliest_start() const;
  // The session a record of the stream goes to: created when absent, but none
  // once the stream has departed (a late event of it records nothing and
  // leaves no session behind).
  StreamSession* _session_to_record(const StreamId& stream_id);
  // Sets the stream's once-only mark; true when it was not set yet (and so the
  // note is due). A departed stream's note is due each time, marked nowhere.
  bool _note_once(const StreamId& stream_id, bool StreamSession::*mark);
  // Takes the stream's session out of the map; null when it had none.
  std::shared_ptr<StreamSession> _take_session(const StreamId& stream_id);
  // Whether a stream is armed to skip to live; the caller holds _delay_mu.
  bool _any_pending_live() const;
  // Forgets the standby live gap of every stream; the caller holds _delay_mu.
  void _clear_standby_live_gaps();
  // The stream's last outbound timestamps per media; null when none yet.
  const MediaMap<int64_t>* _stream_last_ts_of(const StreamId& stream_id) const;
  // A stream that takes over a held relay goes on after the timestamps it left
  // with: its timeline re-anchors on its next frame (controller/timeline.cpp).
  void _continue_timeline(const StreamId& stream_id, MediaMap<int64_t> last_ts,
                          const std::optional<StreamAnchor>& left = std::nullopt);

  // ==========================================================================
  // Stream metadata and codec inspection: inline, delegated to
  // media/metadata_codec.hpp and media/sps.hpp
  // ==========================================================================
  static SharedBytes _modify_audio_track_metadata(const SharedBytes& original_metadata) {
    return media::_modify_audio_track_metadata(original_metadata);
  }
  static std::optional<Resolution> _parse_h264_sps_resolution(std::span<const uint8_t> sps_nal) {
    return media::_parse_h264_sps_resolution(sps_nal);
  }
  static std::optional<Resolution> _parse_hevc_sps_resolution(std::span<const uint8_t> sps_nal) {
    return media::_parse_hevc_sps_resolution(sps_nal);
  }
  static std::optional<Resolution> _video_seq_resolution(std::span<const uint8_t> data) {
    return media::_video_seq_resolution(data);
  }

  // ==========================================================================
  // Relay routing and stream keys (controller/routing.cpp, routing_targets.cpp,
  // stream_keys.cpp, destinations.cpp)
  // ==========================================================================
  static TargetIdentity _relay_identity(const std::string& url, const std::string& key);
  // The log form: the URL without user info or query, "|", the masked key.
  static std::string _safe_identity(const TargetIdentity& identity);
  // The registry readers below read the published snapshot (any thread): a
  // writer republishes before it reads its own change back.
  std::vector<RelayPtr> _relays(const StreamId& stream_id) const;
  std::vector<RelayPtr> _all_relays() const;
  std::vector<RelayPtr> _connected_relays(const StreamId& stream_id) const;
  bool _has_connected_relay(const StreamId& stream_id) const;
  bool _any_relay_connected() const;
  RelayPtr _relay_by_target_key(const StreamId& stream_id, const TargetIdentity& target_key) const;
  int _resolve_stream_index(const StreamId& stream_id);
  std::string _detect_stream_orientation(const StreamId& stream_id);
  // The effective (url, key) of a destination entry.
  std::pair<std::string, std::string> _resolved_target(const RelayTarget& entry);
  std::optional<RelayTarget> _target_entry_for_relay(const RelayPtr& relay);
  std::optional<RelayTarget> _relay_config_entry(const RelayPtr& relay);
  static std::string _unique_target_id(const Json& wanted, const std::vector<RelayTarget>& existing);
  static bool _is_restream_vertical(const std::string& url, const std::string& mode);
  std::optional<StreamId> _multitrack_covers(const StreamId& stream_id, const std::string& mode,
                                             const std::string& url = "");
  bool _stream_is_redundant(const StreamId& stream_id);
  std::vector<ResolvedTarget> _effective_relay_targets(const StreamId& stream_id, const std::string& orientation);
  std::string _adjust_url_for_orientation(const std::string& url, const std::string& orientation);
  uint32_t _outbound_rtmp_stream_id(const StreamId& stream_id, const std::string& orientation);
  TargetIdentity _relay_target_key(const RelayPtr& relay) const;
  bool _is_multitrack_stream(const StreamId& stream_id);
  // The feed's stored metadata holds the bytes "trackinfo" (a multitrack feed's
  // track list).
  bool _metadata_has_trackinfo(const StreamId& stream_id) const;
  std::set<std::string> _carried_orientations(const StreamId& stream_id);
  bool _carries_both_orientations(const StreamId& stream_id);
  static bool _is_twitch_url(const std::string& url);
  std::string _enhanced_obs_key(const StreamId& stream_id);
  static bool _looks_like_twitch_key(const std::string& key);
  bool _twitch_key_unused(const StreamId& stream_id);
  bool _enhanced_key_missing(const StreamId& stream_id);
  bool _is_enhanced_feed(const StreamId& stream_id);
  static bool _key_bandwidth_test(const std::string& key);
  bool _relay_in_twitch_test(const StreamId& stream_id, const RelayPtr& relay);
  static bool _is_enhanced_stream_key(const std::string& key);
  // Track index -> picture size, or none.
  static std::optional<OrderedMap<int, Resolution>> _parse_enhanced_stream_key(const std::string& key);
  static std::string _describe_stream_key_shape(const std::string& key);
  std::optional<int> _best_track_for_orientation(const StreamId& stream_id, const std::string& orientation,
                                                 bool prefer_quality = false);
  std::string _relay_codec_pref(const RelayPtr& relay);
  std::optional<int> _target_track(const RelayPtr& relay, const StreamId& stream_id, const std::string& mode);
  static std::optional<int> _pick_best_track(const OrderedMap<int, Resolution>& tracks, const std::string& orientation);
  // Does nothing for no track.
  void _log_extracted_track_choice(const StreamId& stream_id, const std::string& mode, std::optional<int> track);
  // Measured, else declared, else 1920x1080.
  Resolution _track_resolution(const StreamId& stream_id, int track);

  // ==========================================================================
  // Relay management (controller/relays.cpp, relay_failure.cpp, reconfigure.cpp,
  // orphans.cpp, merged_group.cpp, packet_dump.cpp, destination.cpp,
  // destinations.cpp; the frame wrappers: inline)
  // ==========================================================================
  // True when the relay is now kept; false when refused (the caller closes it).
  bool _orphan_relay(const StreamId& stream_id, const RelayPtr& relay);
  aio::Awaitable<void> _expire_orphan(TargetIdentity identity);
  static aio::Awaitable<void> _close_relay_quietly(RelayPtr relay);
  RelayPtr _adopt_orphaned_relay(const StreamId& stream_id, const std::string& url, const std::string& key);
  std::shared_ptr<MergedTwitchGroup> _merged_group(const StreamId& stream_id, const RelayPtr& relay = nullptr);
  std::shared_ptr<MergedTwitchGroup> _merged_group_for_relay(const RelayPtr& relay);
  void _dump_packet(std::string_view label, std::span<const uint8_t> data);
  // Destination tag rewriting (media/tag_codec.hpp).
  static Bytes _enhanced_video_wrap(std::span<const uint8_t> payload, int inner_pt, int frame_type, int track,
                                    int codec_id = 7) {
    return media::_enhanced_video_wrap(payload, inner_pt, frame_type, track, codec_id);
  }
  // (packet type, payload), or none.
  static std::optional<std::pair<int, Bytes>> _legacy_video_payload(std::span<const uint8_t> data) {
    return media::_legacy_video_payload(data);
  }
  static std::optional<std::pair<int, Bytes>> _legacy_audio_payload(std::span<const uint8_t> data) {
    return media::_legacy_audio_payload(data);
  }
  static Bytes _enhanced_audio_wrap(std::span<const uint8_t> payload, int packet_type) {
    return media::_enhanced_audio_wrap(payload, packet_type);
  }
  std::string _relay_mode(const RelayPtr& relay, const std::optional<StreamId>& stream_id = std::nullopt);
  // ---- the destinations of each feed (controller/destination.cpp) ----
  // A feed's destinations, one per relay of its registry entry, in its order.
  const std::vector<DestinationPtr>& _destinations_of(const StreamId& stream_id) const;
  // The record of one destination of a feed; null when it has none.
  Destination* _find_destination(const StreamId& stream_id, const TargetIdentity& identity) const;
  // The record of one destination of a feed, made when absent.
  Destination& _destination(const StreamId& stream_id, const TargetIdentity& identity);
  // Hands over the feed's registered reconnection runs (forgotten in their
  // records); the caller cancels them.
  std::vector<aio::Task> _take_retries(const StreamId& stream_id);
  // Forgets every record of the feed; hands over the reconnection runs they
  // still held.
  std::vector<aio::Task> _forget_destinations(const StreamId& stream_id);
  // Puts each of the feed's relays in its destination's record and drops the
  // feed's records that no longer hold anything (called by
  // _publish_relay_registry).
  void _sync_destinations(const StreamId& stream_id);
  // Call after every change of what the list facts read: the destination
  // list, the multistream switch, the TikTok session, a relay's address.
  void _destination_facts_changed() { ++_destination_facts_gen; }
  const DestinationFacts& _destination_facts(Destination& destination);
  // What _relay_mode gives for this destination and feed, from its facts.
  std::string _destination_mode(Destination& destination, const StreamId& stream_id);
  // The stream has left and its session was taken out: a late frame of it
  // records nothing.
  bool _stream_departed(const StreamId& stream_id) const;
  // The same for a stream already looked up (`session`: its session or null).
  bool _stream_departed(const StreamSession* session, const StreamId& stream_id) const;
  bool _is_multitrack_video(const StreamId& stream_id);
  bool _passthrough_needs_extraction(const RelayPtr& relay, const StreamId& stream_id);
  static std::optional<Bytes> _enhanced_to_legacy_video(std::span<const uint8_t> data, int track) {
    return media::_enhanced_to_legacy_video(data, track);
  }
  std::string _target_display_name(const RelayPtr& relay);
  aio::Awaitable<void> _send_stream_init(RelayPtr relay, StreamId stream_id, int64_t ts = 0, bool with_metadata = true);
  aio::Awaitable<void> _init_relay_for_stream(RelayPtr relay, StreamId stream_id, int64_t ts = 0,
                                              bool with_metadata = true);
  aio::Awaitable<void> _resend_sequence_headers(std::string why);
  // (metadata for that destination or null, the picture size it announces).
  std::pair<SharedBytes, std::optional<Resolution>> _metadata_for_target(
      const RelayPtr& relay, const StreamId& stream_id, const std::optional<std::string>& mode = std::nullopt);
  void _remember_announced_resolution(const RelayPtr& relay, const StreamId& stream_id,
                                      std::optional<Resolution> announced);
  // Submits fresh metadata (without waiting) when the size announced to this
  // destination no longer matches its track's.
  void _reannounce_resolution_if_stale(const RelayPtr& relay, const StreamId& stream_id, const std::string& mode);
  // Runs `body` as a task of its own on the loop, owned by _submitted_sends
  // (finished ones are swept out whenever the list has doubled since the last
  // sweep: a constant cost per submission).
  void _submit_send(std::string name, aio::Awaitable<void> body);
  aio::Awaitable<void> _send_metadata_to_targets(StreamId stream_id);
  aio::Awaitable<void> _send_merged_init(std::shared_ptr<MergedTwitchGroup> group, int64_t ts = 0,
                                         bool with_metadata = true);
  int _fanout_seq_header_video(const StreamId& stream_id, SharedBytes data, int64_t ts,
                               std::string_view label = "video");
  int _fanout_seq_header_audio(const StreamId& stream_id, SharedBytes data, int64_t ts,
                               std::string_view label = "audio");
  aio::Awaitable<bool> _detach_removed_targets(StreamId stream_id, std::set<ResolvedTarget> removed);
  aio::Awaitable<void> _apply_relay_config_live();
  // One overlap resolution: `pass` runs with _resolving_overlap set, so that
  // no connect inside it starts another; its failure is logged, not raised.
  aio::Awaitable<void> _resolve_overlap_once(aio::Awaitable<void> pass);
  aio::Awaitable<bool> _attach_added_targets(StreamId stream_id, std::string orientation,
                                             std::set<ResolvedTarget> added);
  aio::Awaitable<void> _connect_to_targets(StreamId stream_id);
  // The disconnect callback of every relay; schedules work and returns.
  void _on_relay_disconnect(const StreamId& stream_id, const TargetIdentity& target_identity,
                            const RelayDisconnectReason& reason);
  aio::Awaitable<void> _handle_connection_failure(StreamId stream_id, TargetIdentity target_key);
  bool _is_tiktok_relay(const RelayPtr& relay);
  aio::Awaitable<bool> _renew_tiktok_relay(StreamId stream_id, RelayPtr relay);
  aio::Awaitable<bool> _connect_relay_once(StreamId stream_id, RelayPtr relay);
  aio::Awaitable<void> _reconnect_to_target(StreamId stream_id, TargetIdentity target_key);
  // A disconnect callback bound to the relay object: it reports the relay's
  // identity at the time of the loss (controller/relay_failure.cpp).
  RelayForwarder::PlainCallback _follow_relay(const StreamId& stream_id, const RelayPtr& relay);

  // ==========================================================================
  // TikTok LIVE: provisioning (tiktok/tiktok_target.cpp, tiktok_provision.cpp)
  // ==========================================================================
  bool _has_tiktok_target();
  std::shared_ptr<tiktok::TikTokLiveClient> _tiktok_client();
  aio::Lock& _tiktok_lock();
  aio::Awaitable<void> _provision_tiktok_if_needed();
  aio::Awaitable<void> _end_tiktok_session(std::string reason);
  // The end call for `live` through `client`, its outcome logged.
  aio::Awaitable<void> _send_tiktok_end(const tiktok::TikTokLiveClient& client, tiktok::TikTokSession live,
                                        std::string reason);

  // ==========================================================================
  // Media path (controller/media.cpp, dispatch.cpp, timeline.cpp,
  // forwarding.cpp; the live sends: relays.cpp)
  // ==========================================================================
  // The intakes never suspend: the ingest calls them as plain calls, one per
  // tag; the awaitable forms are the same calls for callers on a coroutine.
  void _intake_video(const StreamId& stream_id, MediaTagBody data, int64_t timestamp);
  void _intake_audio(const StreamId& stream_id, MediaTagBody data, int64_t timestamp);
  aio::Awaitable<void> _recv_video(StreamId stream_id, MediaTagBody data, int64_t timestamp);
  bool _multistream_mode() const;
  bool _is_twitch_direct() const;
  bool _relay_takes_enhanced_audio(const RelayPtr& relay);
  bool _wants_enhanced_audio_tracks();
  bool _has_forwarding_config() const;
  static bool _is_video_keyframe(std::span<const uint8_t> data) { return media::_is_video_keyframe(data); }
  int64_t _seq_header_ts(const StreamId& stream_id);
  void _arm_keyframe_gate(const StreamId& stream_id);
  aio::Awaitable<void> _recv_audio(StreamId stream_id, MediaTagBody data, int64_t timestamp);
  // Dispatch thread: whether a released frame may go (reads _inflight_limit only).
  bool _can_dispatch();
  // Dispatch thread: posts the forwarding of `frame` to the loop.
  void _dispatch_frame(const StreamId& stream_id, Packet frame, std::string_view kind);
  // The released frames on their way to the loop, a batch per post (dispatch.cpp).
  struct ReleasedFrames;
  static std::shared_ptr<ReleasedFrames> _make_released_frames();
  // Any thread: what is posted to the loop next goes after the frames released so far.
  void _close_released_batch() const;
  // Dispatch thread: the buffer's on_video_ready / on_audio_ready.
  void _send_video(const StreamId& stream_id, Packet frame);
  void _send_audio(const StreamId& stream_id, Packet frame);
  void _send_live(const StreamId& stream_id, const BufferPtr& buffer, Packet frame, std::string_view kind,
                  bool building);
  // The forwarding of a live frame (_send_live's last steps).
  void _send_live_now(const StreamId& stream_id, Packet frame, bool video, bool building, int64_t epoch);
  // `counted`: whether _send_live raised _tx_count for the frame (not while building).
  aio::Awaitable<void> _bypass_forward_video(StreamId stream_id, Packet frame,
                                             std::optional<int64_t> epoch = std::nullopt, bool counted = true);
  aio::Awaitable<void> _bypass_forward_audio(StreamId stream_id, Packet frame,
                                             std::optional<int64_t> epoch = std::nullopt);
  bool _bypass_is_superseded(const StreamId& stream_id, std::optional<int64_t> epoch, std::string_view media_type);
  bool _frame_is_stale(const StreamId& stream_id, const Packet& frame, std::string_view media_type);
  bool _frame_is_superseded(const StreamId& stream_id, const Packet& frame, std::string_view media_type);
  // The same for a stream already looked up once for its frame (null: the
  // stream has no session).
  bool _bypass_is_superseded(const StreamSession* session, std::optional<int64_t> epoch, std::string_view media_type);
  bool _frame_is_stale(const StreamSession* session, const Packet& frame, std::string_view media_type);
  bool _frame_is_superseded(StreamSession* session, const Packet& frame, std::string_view media_type);
  // `keyframe` and `composition_ms` (presentation minus decode time) describe
  // a video frame; audio passes neither.
  int64_t _get_continuous_timestamp(const StreamId& stream_id, std::string_view media_type,
                                    std::optional<int64_t> raw_pts, bool stale = false, bool keyframe = false,
                                    int64_t composition_ms = 0);
  // The same for a stream already looked up.
  int64_t _get_continuous_timestamp(StreamSession& session, std::string_view media_type, std::optional<int64_t> raw_pts,
                                    bool stale = false, bool keyframe = false, int64_t composition_ms = 0);
  // One frame's send to one relay: made on the spot when the relay takes it
  // without waiting (its outcome), otherwise the send that waits its turn,
  // created now so that later frames of the relay queue behind it.
  static std::variant<SendOutcome, aio::Awaitable<bool>> _offer_frame(const RelayPtr& relay, SharedBytes data,
                                                                      int64_t ts, bool video);
  // Starts every deferred send together; one outcome per send, in order.
  static aio::Awaitable<std::vector<std::pair<RelayPtr, SendOutcome>>> _send_to_all(
      std::vector<std::pair<RelayPtr, aio::Awaitable<bool>>> sends);
  // `counted`: whether the caller's path raised _tx_count for this frame; a
  // frame the keyframe gate drops takes back only a count that was made.
  aio::Awaitable<void> _forward_video(StreamId stream_id, Packet frame, bool _managed_inflight = true,
                                      std::optional<int64_t> bypass_epoch = std::nullopt, bool counted = true);
  aio::Awaitable<void> _forward_audio(StreamId stream_id, Packet frame, bool _managed_inflight = true,
                                      std::optional<int64_t> bypass_epoch = std::nullopt);
  // The same forwardings up to their sends, without suspending; when every send
  // was made on the spot and no destination is handed to relay management,
  // the whole forwarding (nothing left), otherwise what is left to await.
  std::optional<aio::Awaitable<void>> _forward_video_now(StreamId stream_id, Packet frame,
                                                         std::optional<int64_t> bypass_epoch, bool counted);
  std::optional<aio::Awaitable<void>> _forward_audio_now(StreamId stream_id, Packet frame,
                                                         std::optional<int64_t> bypass_epoch);
  // The failures of a video frame's sends, weighed from the outcome at `from`
  // on (see forwarding.cpp), and the diagnostics of a frame that got out; the
  // sends that had to wait run both too.
  std::optional<size_t> _weigh_video_outcomes(const StreamId& stream_id,
                                              const std::vector<std::pair<RelayPtr, SendOutcome>>& outcomes,
                                              const std::vector<Destination*>& sent_to, size_t from, bool& any_success);
  void _note_video_out(const StreamId& stream_id, double frame_timestamp);

  // ==========================================================================
  // Threading helpers (inline; _publish_relay_registry: controller/construction.cpp)
  // ==========================================================================
  // Republishes the feed's registration in the relay registry and brings its
  // destination records in line; call after every change of a session's
  // relays or wanted (event loop). The form without a feed republishes every
  // feed (for a change made to several feeds by hand).
  void _publish_relay_registry(const StreamId& stream_id);
  void _publish_relay_registry();
  // The feed's registration as the dispatch threads read it; null when it has
  // nothing registered (any thread).
  std::shared_ptr<const FeedRegistration> _relay_registration(const StreamId& stream_id) const {
    return _relay_registry.feed(stream_id);
  }
  // The update on offer (any thread), and its replacement whole.
  std::shared_ptr<const update::PendingUpdate> pending_update() const { return _update.pending(); }
  void set_pending_update(std::shared_ptr<const update::PendingUpdate> record) {
    _update.set_pending(std::move(record));
  }
  // The install mode (any thread); none until the desktop shell sets it.
  std::optional<update::InstallMode> install_mode() const { return _update.install_mode(); }
  void set_install_mode(update::InstallMode mode) { _update.set_install_mode(std::move(mode)); }
  // Whether an ingest stream is connected (any thread).
  bool connected() const { return _connected.load(); }
  // The setting for automatic installs at a start with the session (any thread).
  bool auto_update_boot() const { return _auto_update_boot.load(); }
  // The page's language (any thread).
  UiLanguage ui_language() const { return _language.load(); }
  // A copy of the reasons waiting for the next automatic report.
  std::vector<std::string> pending_reasons() const { return _telemetry.incidents().pending_reasons(); }

  // ==========================================================================
  // The later subsystems' components: each holds its subsystem's runtime
  // state and tasks (src/telemetry, src/tiktok, src/hotkeys, src/software,
  // src/update). The operations above and below reach them under their own
  // names.
  // ==========================================================================
  telemetry::Telemetry& telemetry() { return _telemetry; }
  const telemetry::Telemetry& telemetry() const { return _telemetry; }
  tiktok::TikTok& tiktok_live() { return _tiktok; }
  const tiktok::TikTok& tiktok_live() const { return _tiktok; }
  hotkeys::HotkeyControl& hotkey_control() { return _hotkeys; }
  const hotkeys::HotkeyControl& hotkey_control() const { return _hotkeys; }
  software::SetupInspection& setup_inspection() { return _setup; }
  const software::SetupInspection& setup_inspection() const { return _setup; }
  update::UpdateState& update_state() { return _update; }
  const update::UpdateState& update_state() const { return _update; }

  // The addresses and the buffer size in force, from the configuration.
  std::string bind_host = "127.0.0.1";
  int web_port = 3000;
  int ingest_port = 1935;
  double buffer_seconds = MAX_DELAY_S;

 private:
  // Tests reach the fields below through this one probe
  // (tests/support/controller_probe.hpp).
  friend struct support::ControllerProbe;
  // The console entry runs the HTTP server around the controller (controller/entry.cpp).
  friend aio::Awaitable<void> run_server(std::shared_ptr<StreamController> controller, IngestNotice on_ingest_unavailable);

  // ==========================================================================
  // Steps of the operations above, for their own files only
  // ==========================================================================
  // ---- controller/reconfigure.cpp ----
  // Forgets every merged group whose shared relay is `relay`.
  void _drop_groups_of(const RelayPtr& relay);
  // One feed's relays closed and opened afresh; whether its connect asked for
  // an overlap resolution it could not run itself.
  aio::Awaitable<bool> _rebuild_feed(StreamId stream_id);
  // One pass over the live feeds; whether a rebuilt feed asks for an overlap
  // resolution. The second form is the resolution's own pass.
  aio::Awaitable<bool> _reconfigure_feeds();
  aio::Awaitable<void> _reconfigure_feeds_again();
  // ---- controller/relay_failure.cpp ----
  // Starts the reconnection run of a (feed, destination) pair unless one runs.
  void _start_reconnection(const StreamId& stream_id, const TargetIdentity& target_key);
  // ---- controller/monitors.cpp ----
  // The figures the health report reads.
  monitors::HealthSnapshot _health_snapshot();
  // ---- api/delay_routes.cpp ----
  // The instant-delay settings as the routes give them, and their change.
  Json _instant_delay_payload() const;
  aio::Awaitable<http::Response> _set_instant_delay(const http::Request& request);

  // ==========================================================================
  // Fields: configuration, lifecycle and core objects
  // ==========================================================================
  ControllerConfig _config;
  ServiceSettings _services;
  std::atomic<bool> _running{false};
  // The recorded loop (see _loop()); none until start.
  aio::SharedSlot<const aio::Executor> _event_loop;
  std::atomic<bool> _connected{false};
  std::atomic<DelayMode> _mode{DelayMode::disconnected};
  std::atomic<int64_t> _delay_ms{0};
  std::optional<double> _started_at;  // wall clock
  std::string _version = APP_VERSION;
  IngestConfig _ingest_config;
  std::shared_ptr<IngestServer> _ingest_server;
  std::shared_ptr<http::WebApp> _web_app;
  // The front-end folder's lookup (get_static_dir unless a test points it elsewhere).
  std::function<std::string()> _static_dir;
  bool _origin_check_enabled = false;
  std::function<bool(std::string_view)> _origin_allowed;
  // ---- start and stop (controller/lifecycle.cpp) ----
  // Tasks that start creates and stop cancels and awaits: the ingest start
  // (so that no listener opens after a stop) and the three monitors (so that a
  // quick stop and start never runs two of each).
  aio::Task _ingest_task;
  aio::Task _watchdog_task;
  aio::Task _health_task;
  aio::Task _freeze_task;
  // Serialises start and stop: each runs to its end before the next begins.
  aio::Lock _lifecycle_lock;
  std::shared_ptr<RingLogHandler> _ring_log;
  // Shared with the forwarding work posted to the loop, whose place is given
  // back even when the loop destroys that work after the controller is gone.
  std::shared_ptr<InflightLimiter> _inflight_limit;
  // Shared with the posted batches of released frames; guards itself.
  std::shared_ptr<ReleasedFrames> _released_frames = _make_released_frames();
  std::unique_ptr<CountingSemaphore> _inflight_async;

  // ---- per-stream bookkeeping ----
  // One session per ingest stream (controller/stream_session.hpp); entries are
  // added and taken out only under _delay_mu. Each holds its stream's delay
  // buffer: the walks across streams (the delay changes, the status answer,
  // the outbound stream index) read the buffers in the order they were made
  // (_buffers()), and a departure drops the buffer before it takes the
  // session out.
  IndexedOrderedMap<StreamId, std::shared_ptr<StreamSession>> _sessions;
  // What the sessions stand in: the walks across them in the order a field
  // was first set, and their start times (controller/stream_session.hpp).
  std::shared_ptr<SessionIndexes> _session_indexes = std::make_shared<SessionIndexes>();
  // Kept by stream beside the sessions, as it outlives them: a departed
  // stream stays here until it connects again.
  IndexedOrderedSet<StreamId> _disconnected_streams;
  std::optional<StreamId> _twitch_buffer_started_for;
  bool _resolving_overlap = false;

  // ---- delay control and live bypass (_delay_mu: see the threading rule) ----
  mutable std::mutex _delay_mu;
  // Frames released by a buffer and posted to the loop, and live frames posted
  // behind them, not yet forwarded: while any is on its way, a live frame is
  // posted too instead of forwarded on the spot, so that none overtakes an
  // older one. Posts counted here are made under _release_order_mu, so they
  // reach the loop in the order they were counted.
  std::atomic<int64_t> _release_posts{0};
  std::mutex _release_order_mu;
  int64_t _bypass_queued = 0;
  int64_t _bypass_dropped = 0;

  // ---- relays and routing ----
  std::string _stream_key;
  bool _relaying = false;
  // Each feed's destination records (failure counts, reconnection runs,
  // flap records, announced sizes). Loop only; their relays are set by
  // _sync_destinations(stream_id). See _destination_facts_changed().
  IndexedOrderedMap<StreamId, FeedDestinations> _destinations;
  uint64_t _destination_facts_gen = 0;
  int _max_fails = 10;
  OrderedMap<TargetIdentity, OrphanedRelay> _orphaned_relays;
  // The delay requested when the last publisher left, while relays may be held
  // for its return: a publisher that takes one back asks for it again.
  std::optional<int64_t> _grace_delay_ms;
  OrderedMap<TargetIdentity, std::shared_ptr<MergedTwitchGroup>> _merged_twitch;
  // Live reconfigurations run one after another (controller/reconfigure.cpp).
  aio::Lock _relay_config_lock;
  // Sends submitted without waiting (a corrected metadata, the header fan-out),
  // the quiet closes of replaced or dead orphans, and the hotkey presses; stop
  // cancels and awaits them before it closes the relays.
  std::vector<aio::Task> _submitted_sends;
  size_t _submitted_sweep_at = 16;  // the size of _submitted_sends that brings the next sweep
  OrderedMap<std::string, int> _dump_counts;

  // ---- media counters and frame flow ----
  int64_t _rx_count = 0;
  std::atomic<int64_t> _tx_count{0};
  int64_t _counters_session = 0;
  std::atomic<int64_t> _frames_dropped_no_relay{0};
  int64_t _frames_gated = 0;
  int64_t _frames_superseded = 0;
  std::atomic<int64_t> _semaphore_timeouts{0};
  std::optional<Json> _last_forward_counters;
  int64_t _forward_gap_total = 0;
  double _last_video_out_at = 0.0;
  double _fps_drop_start = 0.0;
  int64_t _fps_drop_count = 0;
  double _fps_drop_logged_at = 0.0;

  // ---- codec state (each stream's headers and metadata: its session) ----
  std::string _stream_video_codec = "?";

  // ==========================================================================
  // Fields: settings, accounts and telemetry
  // ==========================================================================
  // ---- settings-backed flags ----
  std::atomic<bool> _auto_send_logs{true};
  std::atomic<bool> _auto_update_boot{true};
  bool _twitter_prompt_seen = false;
  bool _tutorial_seen = false;
  std::optional<std::string> _streaming_software;
  std::atomic<UiLanguage> _language{UiLanguage::none};

  // ---- profiles ----
  std::string _profiles_active = "default";
  std::vector<SettingsProfile> _profiles;
  // One profile action at a time (POST "/api/profiles").
  aio::Lock _profiles_lock;
  // Set while a profile switch is under way, until its values are in force.
  std::shared_ptr<aio::Event> _switch_done;
  // A save queued without a wait during a switch, made once it has ended.
  bool _save_after_switch = false;

  // ---- profile-scoped (set by _load_profile_state) ----
  std::string _ingest_host_setting;
  bool _use_custom_rtmp = false;
  std::string _custom_rtmp_server;
  std::string _custom_stream_key;
  OrderedMap<std::string, std::string> _custom_stream_keys;
  std::vector<RelayTarget> _relay_targets;
  // Destinations whose stored key could not be unprotected: kept in their
  // stored form (normalised, key as stored) so that every write keeps them;
  // never routed or shown. They come back once their key can be read.
  std::vector<Json> _unreadable_relay_targets;
  bool _relay_swap_orientation = false;
  bool _multistream_enabled = false;
  std::string _tiktok_token;
  std::string _tiktok_username;
  std::string _tiktok_title;
  std::string _tiktok_category_id;
  std::string _tiktok_category_name;
  std::string _tiktok_audience_type = "0";
  std::string _overlay_variant = "chip";
  OrderedMap<std::string, Json> _overlay_variants;
  std::vector<int> _delay_presets;
  hotkeys::HotkeyConfig _hotkeys_cfg = hotkeys::HotkeyConfig::object();
  bool _delay_share_enabled = false;
  std::string _delay_share_id;
  std::string _delay_share_secret;
  InstantDelaySettings _instant_delay;

  static std::string _service_url(const std::string& host, std::string_view path) {
    return host.empty() ? std::string() : "https://" + host + std::string(path);
  }

  aio::Executor _ex;
  aio::Clock* _clock_mono;
  aio::Clock* _clock_hires;
  aio::Clock* _clock_wall;
  aio::Clock* _clock_sleep;
  RelayFactory _relay_factory;
  infra::SslContextPtr _tls_context;
  std::string _manifest_url;
  bool _stats_to_local_fake = false;
  std::function<std::string()> _logged_on_user;
  // The hotkey service (made by the seams' hotkey_factory when given).
  hotkeys::HotkeyControl _hotkeys;
  bool _buffer_dispatch_threads = true;
  RelayRegistry _relay_registry;
  // Feed entries written by the registry's publications and destination
  // syncs so far: what one registry change costs, for the tests.
  uint64_t _registry_feed_writes = 0;

  // ---- the later subsystems' components (see telemetry() and the others) ----
  // Usage statistics, incident reports (their own lock) and the delay share.
  telemetry::Telemetry _telemetry;
  // The TikTok live, account status, login and refresh tasks.
  tiktok::TikTok _tiktok;
  // The broadcasting software's watcher and the OBS pages.
  software::SetupInspection _setup;
  // The update on offer and the install mode (any thread).
  update::UpdateState _update;
  // The joins of the dispatch threads of stopped buffers, off the loop.
  WorkQueue _thread_joins{"dispatch-join"};
  // The settings file's writer thread, in the order of the saves (last: it
  // finishes the saves still queued before anything else goes).
  WorkQueue _settings_saves{"settings-write"};
};

}  // namespace qh
