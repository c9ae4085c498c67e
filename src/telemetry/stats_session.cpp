// Streaming sessions for the usage statistics: a stretch of publishing, short
// interruptions bridged, reported by a start document when it opens and an end
// document with its length in minutes once it is over. Event loop only; the
// notes run between the waits of the step and the flush, which therefore
// re-check what they act on after each send.
#include "controller/server.hpp"
#include "infra/pyfmt.hpp"
#include "telemetry/usage_stats.hpp"

#include <algorithm>

namespace qh {

namespace {

// Longest duration reported, in minutes (two days).
constexpr int64_t STATS_MAX_SESSION_MIN = 2880;
// Shortest wait the step asks for while a gap runs.
constexpr double STATS_MIN_WAIT_S = 0.05;

}  // namespace

void StreamController::_stats_session_note_connected() {
  auto& stats = _telemetry.stats();
  if (!stats.session_start) {
    stats.session_start = _wall();
    stats.session_start_sent = false;
  }
  stats.session_gone_at.reset();
  stats.session_gone_wall.reset();
  _wake_stats();
}

void StreamController::_stats_session_note_idle() {
  auto& stats = _telemetry.stats();
  if (!stats.session_start || stats.session_gone_at) return;
  stats.session_gone_at = _mono();
  stats.session_gone_wall = _wall();
  _wake_stats();
}

std::string StreamController::_stats_session_slot(double start) { return telemetry::utc_slot(start); }

Json StreamController::_stats_session_payload(double start, std::optional<double> end) {
  Json dur = nullptr;
  if (end) {
    const int64_t minutes = pyfmt::py_round((*end - start) / 60.0);
    dur = std::max<int64_t>(std::min(minutes, STATS_MAX_SESSION_MIN), 0);
  }
  return Json{{"v", 1},
              {"sid", _telemetry.stats().id},
              {"ver", _version},
              {"lang", language_code(_language.load()).value_or("")},
              {"kind", "stream"},
              {"start", _stats_session_slot(start)},
              {"dur", dur}};
}

void StreamController::_stats_session_close(double end) {
  auto& stats = _telemetry.stats();
  // A waiting end document is replaced: its session is never reported as finished.
  if (stats.session_start) stats.session_end = _stats_session_payload(*stats.session_start, end);
  stats.session_start.reset();
  stats.session_start_sent = false;
  stats.session_gone_at.reset();
  stats.session_gone_wall.reset();
}

namespace {

// Sends the waiting end document; drops it once accepted, unless a later close
// replaced it meanwhile (that one still has to go).
aio::Awaitable<void> send_session_end(StreamController& controller, telemetry::UsageStats& stats) {
  if (!stats.session_end) co_return;
  const Json doc = *stats.session_end;
  if (co_await controller._send_stats(doc) && stats.session_end == doc) stats.session_end.reset();
}

}  // namespace

aio::Awaitable<double> StreamController::_stats_session_step() {
  auto& stats = _telemetry.stats();
  if (stats.session_gone_at && _mono() - *stats.session_gone_at >= STATS_SESSION_GAP_S) {
    _stats_session_close(stats.session_gone_wall.value_or(_wall()));
  }
  co_await send_session_end(*this, stats);
  if (stats.session_start && !stats.session_start_sent) {
    const double start = *stats.session_start;
    // Marked only when the session accepted is still the open one.
    if (co_await _send_stats(_stats_session_payload(start, std::nullopt)) && stats.session_start == start) {
      stats.session_start_sent = true;
    }
  }
  if (!stats.session_gone_at) co_return STATS_CHECK_S;
  co_return std::max(STATS_MIN_WAIT_S, STATS_SESSION_GAP_S - (_mono() - *stats.session_gone_at));
}

aio::Awaitable<void> StreamController::_flush_stats_session_on_stop() {
  auto& stats = _telemetry.stats();
  if (!stats.session_start || !stats.enabled || _language.load() == UiLanguage::none || !_stats_gate()) co_return;
  // During a gap the session ended at the departure.
  _stats_session_close(stats.session_gone_at ? stats.session_gone_wall.value_or(_wall()) : _wall());
  co_await send_session_end(*this, stats);
}

}  // namespace qh
