// The route table of the local HTTP application, and the controller's start and
// stop endpoints.
#include "controller/server.hpp"

#include "http/handler_forms.hpp"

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
}  // namespace

void StreamController::_init_routes() {
  // The routes of the other handlers, the three pages and the static files are
  // registered here, in the table's order, as their handlers land.
  auto& app = *_web_app;
  app.add_route("POST", "/api/set_delay", [this](const http::Request& r) { return _api_delay_set(r); });
  app.add_route("POST", "/api/start", [this](const http::Request& r) { return _api_start(r); });
  app.add_route("POST", "/api/stop", [this](const http::Request& r) { return _api_stop(r); });
  app.add_route("GET", "/api/status", [this](const http::Request& r) { return _api_status(r); });
  app.add_route("POST", "/api/skip_to_live", [this](const http::Request& r) { return _api_skip(r); });
  app.add_route("GET", "/api/check_update", [this](const http::Request& r) { return _api_check_update(r); });
  app.add_route("GET", "/api/instant_delay", [this](const http::Request& r) { return _api_instant_delay_get(r); });
  app.add_route("GET", "/api/profiles", [this](const http::Request& r) { return _api_profiles_get(r); });
  app.add_route("POST", "/api/profiles", [this](const http::Request& r) { return _api_profiles_post(r); });
  app.add_route("POST", "/api/instant_delay", [this](const http::Request& r) { return _api_instant_delay_set(r); });
  _origin_check_enabled = true;
}

// Both ignore the request: its query and its body play no part.
aio::Awaitable<http::Response> StreamController::_api_start(const http::Request& request) {
  return http::guarded([this](const http::Request&) { return started(this); }, "Error starting: ")(request);
}

aio::Awaitable<http::Response> StreamController::_api_stop(const http::Request& request) {
  return http::guarded([this](const http::Request&) { return stopped(this); }, "Error stopping: ")(request);
}

}  // namespace qh
