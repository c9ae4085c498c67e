// The streaming-software endpoints and the tracking of the encoder's pages:
// GET "/api/streaming_software" (the detection of the chosen program and
// whether the overlay and dock pages show in the encoder), POST
// "/api/streaming_software" (the choice), and _note_obs_client, which the
// status poll calls first. Event loop only; nothing here logs.
#include "controller/server.hpp"

#include "http/handler_forms.hpp"

namespace qh {

namespace {

// The page kinds, in the order they are always handled, with the Referer
// path that names each.
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> PAGE_KINDS = {{
    {"overlay", "stream"},
    {"dock", "dock"},
}};

// The page a Referer names: after the first "://", what follows the first "/",
// cut at the first "?", without leading and trailing "/".
std::string_view referer_page(std::string_view referer) {
  if (const size_t scheme = referer.find("://"); scheme != std::string_view::npos) referer.remove_prefix(scheme + 3);
  const size_t slash = referer.find('/');
  if (slash == std::string_view::npos) return {};
  referer.remove_prefix(slash + 1);
  referer = referer.substr(0, referer.find('?'));
  while (!referer.empty() && referer.front() == '/') referer.remove_prefix(1);
  while (!referer.empty() && referer.back() == '/') referer.remove_suffix(1);
  return referer;
}

}  // namespace

void StreamController::_note_obs_client(const http::Request& request) {
  const std::string agent = request.header("User-Agent").value_or("");
  bool from_encoder = false;
  for (auto marker : OBS_UA_MARKERS) from_encoder = from_encoder || agent.find(marker) != std::string::npos;
  if (!from_encoder) return;
  const std::string referer = request.header("Referer").value_or("");
  const std::string_view page = referer_page(referer);
  for (auto [kind, path] : PAGE_KINDS) {
    if (page != path) continue;
    auto& pages = _setup.obs_pages();
    const std::string key(kind);
    pages.client_seen[key] = _mono();
    pages.client_hidden[key] = request.header("X-QH-Visibility") == std::optional<std::string>("hidden");
    if (!pages.sources_ever[key]) {
      pages.sources_ever[key] = true;
      _queue_settings_save();  // the status poll does not wait for the disk
    }
    return;
  }
}

aio::Awaitable<http::Response> StreamController::_api_streaming_software_get(const http::Request& request) {
  auto& pages = _setup.obs_pages();
  const std::optional<std::string> software = _streaming_software;
  const bool fresh = request.param("fresh") == std::optional<std::string>("1");
  // The file reads and the process listing run off the loop, which goes on
  // serving the feeds and the status meanwhile. A failure inside is the
  // server's 500.
  Json detection = nullptr;
  if (software) {
    detection = co_await _setup.detect(*software, ingest_port, fresh);
  } else if (fresh) {
    co_await _setup.detect("", ingest_port, true);  // forgets the caches, reads nothing
  }
  const double now = _mono();
  const bool running = detection.is_object() && detection.value("running", false) == true;
  if (!running) {
    pages.running_since.reset();
  } else if (!pages.running_since) {
    // Already running at our first look: its start grace is over at once.
    pages.running_since = pages.first_look ? now - OBS_START_GRACE_S : now;
  }
  if (!detection.is_null()) pages.first_look = false;
  const bool settled = running && now - *pages.running_since >= OBS_START_GRACE_S &&
                       now - pages.sources_watch_start >= APP_START_GRACE_S;

  Json sources = Json::object();
  bool removed = false;
  for (auto [kind, path] : PAGE_KINDS) {
    const std::string key(kind);
    const auto seen_it = pages.client_seen.find(key);
    const double* seen = seen_it != pages.client_seen.end() ? &seen_it->second : nullptr;
    const auto hidden_it = pages.client_hidden.find(key);
    const bool hidden = hidden_it != pages.client_hidden.end() && hidden_it->second;
    const double window = hidden ? OBS_HIDDEN_FRESH_S : OBS_CLIENT_FRESH_S;
    bool& ever = pages.sources_ever[key];
    const bool fresh = seen && now - *seen < window;
    const bool awaited = !fresh && !seen && now - pages.sources_watch_start < OBS_HIDDEN_FRESH_S && ever;
    if (!fresh && !awaited && settled && ever) {
      ever = false;  // removed from the encoder
      removed = true;
    }
    sources[key] = {{"now", fresh}, {"ever", ever}, {"detected", fresh || awaited || (ever && !settled)}};
  }
  if (removed) _queue_settings_save();

  co_return http::Response::json(Json{{"software", software ? Json(*software) : Json(nullptr)},
                                      {"detection", detection},
                                      {"sources", std::move(sources)},
                                      {"stream_received", _connected.load()}});
}

aio::Awaitable<http::Response> StreamController::_api_streaming_software_set(const http::Request& request) {
  const std::optional<Json> body = http::read_json_lenient(request);
  if (!body) throw http::ApiError(400, "invalid_json");
  std::optional<std::string> software;
  if (body->is_object()) {
    if (auto it = body->find("software"); it != body->end() && it->is_string()) software = it->get<std::string>();
  }
  bool known = false;
  for (auto choice : software::SOFTWARES) known = known || software == std::optional<std::string>(choice);
  if (!known) throw http::ApiError(400, "invalid_software");
  _streaming_software = software;
  _fail_if_not_saved(co_await _save_settings());
  co_return http::Response::json(Json{{"success", true}, {"software", *software}});
}

}  // namespace qh
