// The route table of the local HTTP application, the three pages, and the
// controller's start and stop endpoints.
#include "controller/server.hpp"

#include "api/body_forms.hpp"
#include "http/handler_forms.hpp"
#include "http/static_files.hpp"

#include <filesystem>
#include <stdexcept>

namespace qh {

namespace {
// An IngestUnavailable is turned into a 500 whose text is the error's own message. Any other
// exception from start() leaves this coroutine unchanged and reaches the guard set up in
// _api_start. The controller comes in as a plain pointer and is used across a suspension, so it
// must outlive the request.
aio::Awaitable<http::Response> started(StreamController* controller) {
  try {
    co_await controller->start();
  } catch (const IngestUnavailable& e) {
    // The start has logged it: the answer carries it without a second line.
    throw http::ApiError(500, e.what());
  }
  co_return http::Response::json(Json{{"success", true}, {"message", "Stream processing started"}});
}

// The success answer is built only after stop() has run to its end. Nothing is caught here: a
// failure passes to the guard in _api_stop, and no success is reported.
aio::Awaitable<http::Response> stopped(StreamController* controller) {
  co_await controller->stop();
  co_return http::Response::json(Json{{"success", true}, {"message", "Stream processing stopped"}});
}
}  // namespace

// The order of the steps matters: the API routes are added first, the loop then wraps the POST
// routes found in the table, and the pages, the static folder and the origin flag come last. A
// second call on the same application would wrap the handlers already wrapped. The handlers
// capture this, so the controller must live as long as the application can call them.
void StreamController::_init_routes() {
  // Every route of the API, in the table's order.
  auto& app = *_web_app;
  app.add_route("POST", "/api/set_delay", [this](const http::Request& r) { return _api_delay_set(r); });
  app.add_route("POST", "/api/start", [this](const http::Request& r) { return _api_start(r); });
  app.add_route("POST", "/api/stop", [this](const http::Request& r) { return _api_stop(r); });
  app.add_route("GET", "/api/status", [this](const http::Request& r) { return _api_status(r); });
  app.add_route("POST", "/api/skip_to_live", [this](const http::Request& r) { return _api_skip(r); });
  app.add_route("GET", "/api/twitch_server", [this](const http::Request& r) { return _api_ingest_get(r); });
  app.add_route("POST", "/api/twitch_server", [this](const http::Request& r) { return _api_ingest_set(r); });
  app.add_route("GET", "/api/stream_key", [this](const http::Request& r) { return _api_key_get(r); });
  app.add_route("POST", "/api/stream_key", [this](const http::Request& r) { return _api_key_set(r); });
  app.add_route("GET", "/api/forward_target", [this](const http::Request& r) { return _api_forward_target_get(r); });
  app.add_route("POST", "/api/forward_target", [this](const http::Request& r) { return _api_forward_target_set(r); });
  app.add_route("GET", "/api/stream_keys", [this](const http::Request& r) { return _api_stream_keys_get(r); });
  app.add_route("POST", "/api/stream_keys", [this](const http::Request& r) { return _api_stream_keys_set(r); });
  app.add_route("GET", "/api/relay_targets", [this](const http::Request& r) { return _api_relay_targets_get(r); });
  app.add_route("POST", "/api/relay_targets", [this](const http::Request& r) { return _api_relay_targets_set(r); });
  app.add_route("POST", "/api/multistream_check", [this](const http::Request& r) { return _api_multistream_check(r); });
  app.add_route("GET", "/api/tiktok/status", [this](const http::Request& r) { return _api_tiktok_status(r); });
  app.add_route("POST", "/api/tiktok/login", [this](const http::Request& r) { return _api_tiktok_login(r); });
  app.add_route("POST", "/api/tiktok/refresh", [this](const http::Request& r) { return _api_tiktok_refresh(r); });
  app.add_route("POST", "/api/tiktok/logout", [this](const http::Request& r) { return _api_tiktok_logout(r); });
  app.add_route("GET", "/api/tiktok/categories", [this](const http::Request& r) { return _api_tiktok_categories(r); });
  app.add_route("POST", "/api/tiktok/settings", [this](const http::Request& r) { return _api_tiktok_settings(r); });
  app.add_route("GET", "/api/overlay_settings", [this](const http::Request& r) { return _api_widget_get(r); });
  app.add_route("POST", "/api/overlay_settings", [this](const http::Request& r) { return _api_widget_set(r); });
  app.add_route("GET", "/api/check_update", [this](const http::Request& r) { return _api_check_update(r); });
  app.add_route("GET", "/api/onboarding", [this](const http::Request& r) { return _api_onboarding_get(r); });
  app.add_route("POST", "/api/onboarding", [this](const http::Request& r) { return _api_onboarding_set(r); });
  app.add_route("POST", "/api/send_logs", [this](const http::Request& r) { return _api_send_logs(r); });
  app.add_route("GET", "/api/language", [this](const http::Request& r) { return _api_language_get(r); });
  app.add_route("POST", "/api/language", [this](const http::Request& r) { return _api_language_set(r); });
  app.add_route("GET", "/api/auto_send_logs", [this](const http::Request& r) { return _api_auto_send_logs_get(r); });
  app.add_route("GET", "/api/auto_update", [this](const http::Request& r) { return _api_auto_update_get(r); });
  app.add_route("POST", "/api/auto_update", [this](const http::Request& r) { return _api_auto_update_set(r); });
  app.add_route("GET", "/api/stats_settings", [this](const http::Request& r) { return _api_stats_settings_get(r); });
  app.add_route("POST", "/api/stats_settings", [this](const http::Request& r) { return _api_stats_settings_set(r); });
  app.add_route("GET", "/api/streaming_software",
                [this](const http::Request& r) { return _api_streaming_software_get(r); });
  app.add_route("POST", "/api/streaming_software",
                [this](const http::Request& r) { return _api_streaming_software_set(r); });
  app.add_route("GET", "/api/delay_presets", [this](const http::Request& r) { return _api_delay_presets_get(r); });
  app.add_route("POST", "/api/delay_presets", [this](const http::Request& r) { return _api_delay_presets_set(r); });
  app.add_route("GET", "/api/hotkeys", [this](const http::Request& r) { return _api_hotkeys_get(r); });
  app.add_route("POST", "/api/hotkeys", [this](const http::Request& r) { return _api_hotkeys_set(r); });
  app.add_route("POST", "/api/hotkeys/pause", [this](const http::Request& r) { return _api_hotkeys_pause(r); });
  app.add_route("POST", "/api/hotkeys/test_sound",
                [this](const http::Request& r) { return _api_hotkeys_test_sound(r); });
  app.add_route("POST", "/api/auto_send_logs", [this](const http::Request& r) { return _api_auto_send_logs_set(r); });
  app.add_route("GET", "/api/instant_delay", [this](const http::Request& r) { return _api_instant_delay_get(r); });
  app.add_route("GET", "/api/profiles", [this](const http::Request& r) { return _api_profiles_get(r); });
  app.add_route("POST", "/api/profiles", [this](const http::Request& r) { return _api_profiles_post(r); });
  app.add_route("POST", "/api/instant_delay", [this](const http::Request& r) { return _api_instant_delay_set(r); });
  app.add_route("GET", "/api/delay_share", [this](const http::Request& r) { return _api_delay_share_get(r); });
  app.add_route("POST", "/api/delay_share", [this](const http::Request& r) { return _api_delay_share_set(r); });
  app.add_route("POST", "/api/delay_share/regenerate",
                [this](const http::Request& r) { return _api_delay_share_regenerate(r); });
  // While a profile switch waits on the disk the values in memory are those of
  // the profile being left: a request that may change one waits for its end
  // (the profile actions wait for each other on their own).
  for (http::Route& route : app.routes) {
    // The path is compared as written in the table: if the profiles route is renamed there, it
    // must be renamed here too, or its actions would wait behind the switch as well. GET routes
    // are left as they are, so a status poll is answered in the middle of a switch. A POST route
    // added below this loop would not be held.
    if (route.method != "POST" || route.path == "/api/profiles") continue;
    // The old handler is moved into the closure before the assignment replaces it, so the closure
    // owns the handler it forwards to. Capturing the route by reference instead would make the new
    // handler find itself there and call itself without end.
    route.handler = [this, handler = std::move(route.handler)](const http::Request& r) {
      // The coroutine called here receives the handler and the request by reference. The closure
      // in the route table and the request must therefore both stay alive until its answer is
      // complete.
      return _after_profile_switch(handler, r);
    };
  }

  // The front-end folder, fixed here for the static files (the pages look it up
  // again on every request). It must be a folder; "index.html" may be missing.
  // None (a packaged program without its front-end): the static files and the
  // pages serve nothing.
  const std::string folder = _static_dir();
  // With an error code passed in, is_directory reports a failed lookup as false instead of
  // throwing its own exception. A folder that is missing or cannot be examined thus ends in the
  // same error below as a path that names a plain file.
  std::error_code ec;
  if (!folder.empty() && !std::filesystem::is_directory(folder, ec)) {
    // The throw comes after the API routes were added and wrapped, but before the pages, the
    // static folder and the origin flag are set, so the application is only half prepared when it
    // leaves here.
    throw std::runtime_error("Front-end folder does not exist or is not a folder: " + folder);
  }
  // The page paths do not all match their file names: "/stream" is answered from obs.html and
  // "/dock" from dock.html. All three are GET routes, so they need no wait for a profile switch
  // and can be added after the loop.
  app.add_route("GET", "/", [this](const http::Request& r) { return _serve_index(r); });
  app.add_route("GET", "/stream", [this](const http::Request& r) { return _serve_widget(r); });
  app.add_route("GET", "/dock", [this](const http::Request& r) { return _serve_dock(r); });
  app.static_dir = folder;
  // Reached only when the folder check has passed; an exception above leaves the flag as it was.
  _origin_check_enabled = true;
}

// Both parameters are references kept across the wait, so the caller must keep the handler and the
// request alive until the answer is there.
aio::Awaitable<http::Response> StreamController::_after_profile_switch(const http::Handler& handler,
                                                                       const http::Request& request) {
  // The wait comes before the handler is even called, so whatever the handler reads from memory or
  // changes there belongs to the profile in force after the switch. With the two lines swapped, a
  // change could land on the profile being left.
  co_await _profile_switch_settled();
  co_return co_await handler(request);
}

// The pages: the file of the front-end folder as it is found now.
aio::Awaitable<http::Response> StreamController::_serve_index(const http::Request& request) {
  // The file answer is made during the call and handed over complete. This is a plain function,
  // not a coroutine, so it does not itself hold the request after it returns.
  return api::ready(http::file_answer(_static_dir(), "index.html", request));
}

aio::Awaitable<http::Response> StreamController::_serve_widget(const http::Request& request) {
  return api::ready(http::file_answer(_static_dir(), "obs.html", request));
}

aio::Awaitable<http::Response> StreamController::_serve_dock(const http::Request& request) {
  return api::ready(http::file_answer(_static_dir(), "dock.html", request));
}

// Both ignore the request: its query and its body play no part.
aio::Awaitable<http::Response> StreamController::_api_start(const http::Request& request) {
  // started() takes the controller as a parameter, so its coroutine frame has its own copy of the
  // pointer and does not depend on the lambda's capture when it resumes. Turning the lambda itself
  // into a coroutine would tie it to the life of the closure.
  return http::guarded([this](const http::Request&) { return started(this); }, "Error starting: ")(request);
}

// Start and stop are POST routes, so _init_routes has wrapped both: a stop sent during a profile
// switch runs only once the switch has settled.
aio::Awaitable<http::Response> StreamController::_api_stop(const http::Request& request) {
  return http::guarded([this](const http::Request&) { return stopped(this); }, "Error stopping: ")(request);
}

}  // namespace qh
