// The route table of the local HTTP application, the three pages, and the
// controller's start and stop endpoints.
#include "controller/server.hpp"

#include "http/handler_forms.hpp"
#include "http/static_files.hpp"

#include <filesystem>
#include <stdexcept>

namespace qh {

namespace {
aio::Awaitable<http::Response> started(StreamController* controller) {
  co_await controller->start();
  co_return http::Response::json(Json{{"success", true}, {"message", "Stream processing started"}});
}

aio::Awaitable<http::Response> stopped(StreamController* controller) {
  co_await controller->stop();
  co_return http::Response::json(Json{{"success", true}, {"message", "Stream processing stopped"}});
}

aio::Awaitable<http::Response> ready(http::Response res) { co_return res; }
}  // namespace

void StreamController::_init_routes() {
  // In the table's order; each handler's row is added here in its place as the
  // handler lands (rows still missing answer GET 404 and POST 405 like any path).
  auto& app = *_web_app;
  app.add_route("POST", "/api/set_delay", [this](const http::Request& r) { return _api_delay_set(r); });
  app.add_route("POST", "/api/start", [this](const http::Request& r) { return _api_start(r); });
  app.add_route("POST", "/api/stop", [this](const http::Request& r) { return _api_stop(r); });
  app.add_route("GET", "/api/status", [this](const http::Request& r) { return _api_status(r); });
  app.add_route("POST", "/api/skip_to_live", [this](const http::Request& r) { return _api_skip(r); });
  // ingest server, stream key and forward target (GET and POST each)
  // stream keys (GET, POST)
  // relay targets (GET, POST), multistream check (POST)
  // TikTok: status (GET), login, refresh, logout (POST), categories (GET), settings (POST)
  // overlay settings (GET, POST)
  app.add_route("GET", "/api/check_update", [this](const http::Request& r) { return _api_check_update(r); });
  // onboarding (GET, POST), send logs (POST), language (GET, POST)
  // auto send logs (GET), auto update (GET, POST), statistics settings (GET, POST)
  app.add_route("GET", "/api/streaming_software",
                [this](const http::Request& r) { return _api_streaming_software_get(r); });
  app.add_route("POST", "/api/streaming_software",
                [this](const http::Request& r) { return _api_streaming_software_set(r); });
  // delay presets (GET, POST)
  // hotkeys (GET, POST), hotkeys pause and test sound (POST), auto send logs (POST)
  app.add_route("GET", "/api/instant_delay", [this](const http::Request& r) { return _api_instant_delay_get(r); });
  app.add_route("GET", "/api/profiles", [this](const http::Request& r) { return _api_profiles_get(r); });
  app.add_route("POST", "/api/profiles", [this](const http::Request& r) { return _api_profiles_post(r); });
  app.add_route("POST", "/api/instant_delay", [this](const http::Request& r) { return _api_instant_delay_set(r); });
  // delay share (GET, POST), delay share regenerate (POST)

  // The front-end folder, fixed here for the static files (the pages look it up
  // again on every request). It must be a folder; "index.html" may be missing.
  const std::string folder = _static_dir();
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    throw std::runtime_error("Front-end folder does not exist or is not a folder: " + folder);
  }
  app.add_route("GET", "/", [this](const http::Request& r) { return _serve_index(r); });
  app.add_route("GET", "/stream", [this](const http::Request& r) { return _serve_widget(r); });
  app.add_route("GET", "/dock", [this](const http::Request& r) { return _serve_dock(r); });
  app.static_dir = folder;
  _origin_check_enabled = true;
}

// The pages: the file of the front-end folder as it is found now.
aio::Awaitable<http::Response> StreamController::_serve_index(const http::Request& request) {
  return ready(http::file_answer(_static_dir(), "index.html", request));
}

aio::Awaitable<http::Response> StreamController::_serve_widget(const http::Request& request) {
  return ready(http::file_answer(_static_dir(), "obs.html", request));
}

aio::Awaitable<http::Response> StreamController::_serve_dock(const http::Request& request) {
  return ready(http::file_answer(_static_dir(), "dock.html", request));
}

// Both ignore the request: its query and its body play no part.
aio::Awaitable<http::Response> StreamController::_api_start(const http::Request& request) {
  return http::guarded([this](const http::Request&) { return started(this); }, "Error starting: ")(request);
}

aio::Awaitable<http::Response> StreamController::_api_stop(const http::Request& request) {
  return http::guarded([this](const http::Request&) { return stopped(this); }, "Error stopping: ")(request);
}

}  // namespace qh
