/*
 * Sets up a relay and holds the helpers its connection code leans on: splitting the destination
 * URL, masking log text and starting tasks. The constructor and retarget() both run _parse_url(),
 * so the parsed fields follow server_url_, and log lines use the redacted form made there. spawn()
 * ties a running task to the relay's lifetime, which leaves the destructor just the transport to
 * release.
 */
#include "relay/relay_forwarder.hpp"

#include "infra/pyfmt.hpp"
#include "infra/secrets.hpp"
#include "relay/relay_log.hpp"
#include "rtmp/command.hpp"

namespace qh {

namespace relay {
const log::Logger& logger() {
  static const log::Logger instance = log::get("rtmp_server");
  return instance;
}
}  // namespace relay

// bitrate_ is declared before _clock and so is initialised first; its lambda therefore takes the
// clock from options, not from the member.
RelayForwarder::RelayForwarder(std::string url, std::string key, uint32_t publish_stream_id,
                               DisconnectCallback on_disconnect, Options options)
    : server_url_(std::move(url)),
      broadcast_key_(std::move(key)),
      stream_id_(publish_stream_id),
      bitrate_([clock = options.clock ? options.clock : &aio::system_clock()] { return clock->monotonic(); }),
      _on_disconnect_cb(std::move(on_disconnect)),
      _clock(options.clock ? options.clock : &aio::system_clock()),
      _tls_context(std::move(options.tls_context)) {
  use_tls_ = false;
  _parse_url();
  _reset_congestion();
}

RelayForwarder::~RelayForwarder() {
  // Tasks hold the relay alive, so none runs here; only a connection that was
  // never closed can be left: release it without waiting.
  if (writer) writer->abort();
}

// An open connection is left as it is, but excerpt() and FCUnpublish would use the new key from
// here on, hence the need for an unconnected relay.
void RelayForwarder::retarget(std::string new_url, std::string new_key) {
  server_url_ = std::move(new_url);
  broadcast_key_ = std::move(new_key);
  _parse_url();
}

void RelayForwarder::_parse_url() {
  _dest = relay::parse_destination(server_url_);
  _log_url = redact_url(server_url_);
  use_tls_ = _dest.use_tls;
  _host = _dest.host;
  _port = _dest.port;
  _app_name = _dest.app_name;
  if (_dest.invalid_port_default) {
    relay::logger()->warn("Port invalide dans {} — utilisation de {}", pyfmt::py_repr(_log_url),
                          *_dest.invalid_port_default);
  }
  if (_dest.no_application) {
    relay::logger()->info("L'adresse {} ne nomme aucune application RTMP : publication sur « live ».",
                          pyfmt::py_repr(_log_url));
  }
}

std::string RelayForwarder::excerpt(std::span<const uint8_t> body, size_t max_bytes) const {
  // Servers echo the stream name (the key) in their replies: mask it first.
  std::string text(body.begin(), body.end());
  // Masking comes before the cut to max_bytes: a key cut in half would no longer match and would
  // be logged in part.
  text = replace_key(std::move(text), broadcast_key_, mask_stream_key(broadcast_key_));
  return rtmp::escape_printable(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), max_bytes);
}

aio::Task RelayForwarder::spawn(std::string name, aio::Awaitable<void> (RelayForwarder::*body)()) {
  // The lambda captures nothing: the coroutine frame keeps its parameters, whereas captures would
  // die with the lambda object at the end of spawn().
  auto run = [](std::shared_ptr<RelayForwarder> self,
                aio::Awaitable<void> (RelayForwarder::*fn)()) -> aio::Awaitable<void> { co_await ((*self).*fn)(); };
  return aio::Task::spawn(_ex, std::move(name), run(shared_from_this(), body));
}

}  // namespace qh
