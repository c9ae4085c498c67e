/*
 * Runs two loopback servers as tasks on the caller's executor: an HTTP or HTTPS responder driven
 * by scripts, and a CONNECT proxy that relays bytes. The accept loop of each spawns one task per
 * connection. An HTTP task reads one request, records it, picks its script, writes the answer and
 * closes. State is shared between the tasks and the public methods without a lock, so calls belong
 * on the thread that runs the executor. stop() ends the accept loop first and then the
 * connections, while the destructors only close and cancel.
 */
#include "support/fake_https.hpp"

#include "aio/timeout.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <deque>
#include <functional>
#include <sstream>

namespace qh::support {

namespace http = boost::beast::http;
using namespace asio::experimental::awaitable_operators;

namespace {

// Every wait of the fakes on a peer ends within this many real seconds.
constexpr double kWaitBound = 10.0;

void put_text(aio::Stream& stream, const std::string& text) {
  stream.write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Reads one message head (and its body for a body-carrying parser) into `parser`;
// bytes read past it stay in `pending`. False when the peer left first.
template <class Parser>
aio::Awaitable<bool> read_message(aio::Stream& stream, Parser& parser, std::string& pending) {
  // Feeds leftover bytes to the parser before reading from the network, so a caller can pass on
  // what an earlier read brought in too much.
  for (;;) {
    if (parser.is_done()) co_return true;
    if (!pending.empty()) {
      boost::beast::error_code ec;
      size_t used = parser.put(asio::buffer(pending), ec);
      pending.erase(0, used);
      // need_more is no failure: the parser wants a longer run of bytes. With "GET / HT" it uses 0
      // bytes, all eight stay in pending, and the next chunk is appended behind them. When
      // something was used, the loop goes round to test is_done before it reads again.
      if (ec && ec != http::error::need_more) co_return false;
      if (used > 0) continue;
    }
    Bytes chunk = co_await stream.read_some(64 * 1024, kWaitBound);
    if (chunk.empty()) co_return false;
    pending.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  }
}

// Ends when the peer closes or resets the connection (what it sends is dropped).
aio::Awaitable<void> peer_gone(std::shared_ptr<aio::Stream> stream) {
  // Meant as one side of an || with a release event: finishing first tells the caller that the
  // client left. A reset counts the same as an orderly end.
  try {
    while (!(co_await stream->read_some(4096)).empty()) {
    }
  } catch (const aio::StreamError&) {
  }
}

// Owns the connection tasks of a fake; stop cancels and awaits them.
struct Tasks {
  std::list<aio::Task> running;
  void add(aio::Task t) {
    // Finished tasks are dropped at each add, so the list does not grow with every connection a
    // long test makes.
    running.remove_if([](const aio::Task& x) { return x.done(); });
    running.push_back(std::move(t));
  }
  aio::Awaitable<void> end() {
    // All are cancelled before the first is awaited, so they unwind side by side. The bound is per
    // task: three stuck tasks could hold this for about 30 seconds, and a timeout moves on to the
    // next one.
    for (auto& t : running) t.cancel();
    for (auto& t : running) {
      try {
        co_await aio::with_timeout(t.wait(), kWaitBound);
      } catch (const aio::TimeoutError&) {
      }
    }
    running.clear();
  }
};

// What both fakes share: the loopback listener, its accept task, and the task
// of every connection it accepted.
struct FakeServer {
  using Serve = std::function<aio::Awaitable<void>(std::shared_ptr<aio::Stream>)>;
  aio::Executor ex;
  std::unique_ptr<aio::Listener> listener;
  aio::Task accept_task;
  Tasks tasks;
  // Counted before the connection's task runs, so a client that fails the TLS handshake is
  // included.
  size_t accepted = 0;

  // Port 0 lets the system choose a free port, which the owners read back from the listener.
  explicit FakeServer(const aio::Executor& e) : ex(e), listener(std::make_unique<aio::Listener>(e, "127.0.0.1", 0)) {}

  // Separate from the constructor because the serve callbacks capture a weak pointer to the State,
  // which exists only once make_shared has finished.
  void start(const std::string& name, Serve serve) {
    accept_task = aio::Task::spawn(ex, name + "-accept", accept_loop(this, name, std::move(serve)));
  }
  static aio::Awaitable<void> accept_loop(FakeServer* self, std::string name, Serve serve) {
    for (;;) {
      std::shared_ptr<aio::Stream> stream;
      try {
        stream = co_await self->listener->accept();
      } catch (const aio::StreamError&) {
        co_return;  // the listener closed
      }
      ++self->accepted;
      self->tasks.add(aio::Task::spawn(self->ex, name + "-connection", serve(stream)));
    }
  }
  // Without waiting (a destructor): close and cancel everything.
  void shutdown() {
    listener->close();
    accept_task.cancel();
    for (auto& t : tasks.running) t.cancel();
  }
  aio::Awaitable<void> stop() {
    listener->close();
    accept_task.cancel();
    // The accept task must be over before the connections are ended: it adds to the same list that
    // end() walks across suspensions.
    co_await aio::with_timeout(accept_task.wait(), kWaitBound);
    co_await tasks.end();
  }
};

}  // namespace

// ---- FakeHttpsService -------------------------------------------------------

struct FakeHttpsService::State : FakeServer, std::enable_shared_from_this<State> {
  asio::ssl::context tls{asio::ssl::context::tls_server};
  aio::Clock* clock = nullptr;
  bool use_tls = true;
  std::map<std::string, Script> scripts;
  // One-time scripts, taken from the front before the path's entry in scripts is used.
  std::map<std::string, std::deque<Script>> queued;
  std::map<std::string, std::shared_ptr<aio::Event>> releases;
  std::vector<Recorded> requests;
  size_t open = 0;

  explicit State(const aio::Executor& e) : FakeServer(e) {}

  // Whoever asks first creates the event, so release() may come before the request. Nothing clears
  // the event, so a later hold on that path passes straight through.
  std::shared_ptr<aio::Event> release_of(const std::string& path) {
    auto& e = releases[path];
    if (!e) e = std::make_shared<aio::Event>();
    return e;
  }

  static aio::Awaitable<void> serve(std::shared_ptr<State> self, std::shared_ptr<aio::Stream> stream) {
    ++self->open;
    // Its destructor runs on every way out, cancellation included, which keeps the open count
    // right and leaves no socket behind. The plain State pointer holds because self lives in the
    // same coroutine for longer.
    struct Count {
      State* s;
      std::shared_ptr<aio::Stream> stream;
      ~Count() {
        --s->open;
        stream->abort();
      }
    } count{self.get(), stream};
    try {
      if (self->use_tls) co_await stream->start_tls_server(self->tls, kWaitBound);
    } catch (const aio::Cancelled&) {
      // Passed on ahead of the catch-all, which would otherwise take a stop for a failed
      // handshake.
      throw;
    } catch (...) {
      co_return;  // a client that refused our certificate
    }
    http::request_parser<http::string_body> parser;
    // Beast limits request bodies to 1 MiB by default; this lets uploads of up to 16 MiB parse.
    parser.body_limit(16 * 1024 * 1024);
    std::string pending;
    if (!co_await read_message(*stream, parser, pending)) co_return;
    const auto& req = parser.get();
    Recorded rec;
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    for (const auto& field : req)
      rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    rec.body = req.body();
    // "/a?x=1" gives "/a". Without a '?', find returns npos and the whole target is kept.
    std::string path = rec.target.substr(0, rec.target.find('?'));
    // Recorded before the script is chosen, so a test can see a request that is still held or that
    // gets no answer.
    self->requests.push_back(rec);

    auto it = self->scripts.find(path);
    // The script is copied, so a call to script() while this answer is held or trickling changes
    // later requests only. A queued script also works for a path that has no standing one.
    Script script = it != self->scripts.end() ? it->second : Script{.status = 404, .body = "not found"};
    if (auto& next = self->queued[path]; !next.empty()) {
      script = std::move(next.front());
      next.pop_front();
    }
    if (script.mode == Mode::close) co_return;
    if (script.mode == Mode::hold) {
      // Held until released, or until the client leaves.
      auto left = co_await (self->release_of(path)->wait() || peer_gone(stream));
      // Index 1 means peer_gone finished first, so nobody is left to answer; index 0 is the
      // release. The operator cancels the side that lost.
      if (left.index() == 1) co_return;
    }

    http::response<http::string_body> res{static_cast<http::status>(script.status), 11};
    for (const auto& [name, value] : script.headers) res.insert(name, value);
    // Set after the script's headers, so it replaces a Connection header given there. The separate
    // head built below for trickle and hold_body does not get this header.
    res.set(http::field::connection, "close");
    // With the body "hello" and an announced length of 10, the client receives 5 bytes and then
    // the end of the connection. no_length takes precedence over an announced length.
    const size_t length = script.announced_length.value_or(script.body.size());
    if (!script.no_length) res.content_length(length);
    if (script.mode == Mode::trickle || script.mode == Mode::hold_body) {
      // A message with an empty body type, so the head can be written by itself while the length
      // still describes the body that follows.
      http::response<http::empty_body> head{static_cast<http::status>(script.status), 11};
      for (const auto& [name, value] : script.headers) head.insert(name, value);
      if (!script.no_length) head.content_length(length);
      std::ostringstream out;
      out << head;
      put_text(*stream, out.str());
      if (script.mode == Mode::hold_body) {
        auto left = co_await (self->release_of(path)->wait() || peer_gone(stream));
        if (left.index() == 1) co_return;
        put_text(*stream, script.body);
      }
      // For hold_body the range is an empty string, as its body has already gone out. For trickle
      // the wait comes before each byte: "abc" at an interval of 1.0 is complete after 3 seconds
      // of the clock.
      for (char c : script.mode == Mode::trickle ? script.body : std::string()) {
        co_await self->clock->sleep(script.trickle_interval);
        put_text(*stream, std::string(1, c));
      }
    } else {
      res.body() = script.body;
      std::ostringstream out;
      out << res;
      put_text(*stream, out.str());
    }
    // Without this step Count's abort would follow directly on the write.
    co_await aio::close_bounded(stream, 1.0);
  }
};

// Names compare without case, so "content-type" finds "Content-Type". A header sent with an empty
// value looks the same as a missing one.
std::string FakeHttpsService::Recorded::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (boost::beast::iequals(n, name)) return v;
  }
  return {};
}

FakeHttpsService::FakeHttpsService(const aio::Executor& ex, const TestCa& ca, aio::Clock* clock, bool tls)
    : state_(std::make_shared<State>(ex)) {
  state_->clock = clock ? clock : &aio::system_clock();
  state_->use_tls = tls;
  state_->tls.use_certificate_chain_file(ca.server_cert());
  state_->tls.use_private_key_file(ca.server_key(), asio::ssl::context::pem);
  port_ = state_->listener->port();
  // The callback ends up in a task that State owns, so a strong pointer would keep State alive
  // through itself. Locking it for each connection gives that connection's task its own share.
  std::weak_ptr<State> weak = state_;
  state_->start("fake-https",
                [weak](std::shared_ptr<aio::Stream> stream) { return State::serve(weak.lock(), stream); });
}

// A destructor cannot await. Cancelled connection tasks hold their own share of the State, which
// therefore lasts until they have unwound.
FakeHttpsService::~FakeHttpsService() { state_->shutdown(); }

std::string FakeHttpsService::url(const std::string& path, const std::string& host) const {
  return (state_->use_tls ? "https://" : "http://") + host + ":" + std::to_string(port_) + path;
}

void FakeHttpsService::script(const std::string& path, Script script) { state_->scripts[path] = std::move(script); }

void FakeHttpsService::queue(const std::string& path, Script script) {
  state_->queued[path].push_back(std::move(script));
}

void FakeHttpsService::release(const std::string& path) { state_->release_of(path)->set(); }

std::vector<FakeHttpsService::Recorded> FakeHttpsService::requests() const { return state_->requests; }
size_t FakeHttpsService::accepted() const { return state_->accepted; }

std::shared_ptr<asio::ssl::context> client_context_trusting(const TestCa& ca) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->set_verify_mode(asio::ssl::verify_peer);
  // The test CA is the only root loaded here, so a server with a certificate from elsewhere fails
  // verification.
  ctx->load_verify_file(ca.ca_cert());
  return ctx;
}
size_t FakeHttpsService::open_connections() const { return state_->open; }

size_t FakeHttpsService::count(const std::string& path) const {
  size_t n = 0;
  // Cuts the query as serve does, so "/a?x=1" counts for "/a". Held and dropped requests count
  // too.
  for (const auto& r : state_->requests) n += r.target.substr(0, r.target.find('?')) == path ? 1 : 0;
  return n;
}

aio::Awaitable<void> FakeHttpsService::stop() {
  // The local share keeps State alive across the awaits even if the service object goes meanwhile.
  auto st = state_;
  co_await st->stop();
}

// ---- FakeConnectProxy -------------------------------------------------------

struct FakeConnectProxy::State : FakeServer, std::enable_shared_from_this<State> {
  std::vector<std::string> targets;

  explicit State(const aio::Executor& e) : FakeServer(e) {}

  static aio::Awaitable<void> pump(std::shared_ptr<aio::Stream> from, std::shared_ptr<aio::Stream> to) {
    try {
      for (;;) {
        Bytes chunk = co_await from->read_some(64 * 1024);
        if (chunk.empty()) break;
        to->write(std::span<const uint8_t>(chunk));
        // Waiting for the drain lets a slow receiver slow the sender down, instead of letting
        // unsent data pile up.
        co_await to->drain();
      }
    } catch (const aio::StreamError&) {
    }
  }

  static aio::Awaitable<void> tunnel(std::shared_ptr<State> self, std::shared_ptr<aio::Stream> client) {
    // b stays empty until the upstream connection exists; from then on every exit aborts both
    // ends.
    struct Close {
      std::shared_ptr<aio::Stream> a, b;
      ~Close() {
        if (a) a->abort();
        if (b) b->abort();
      }
    } close{client, nullptr};
    http::request_parser<http::empty_body> parser;
    std::string pending;
    if (!co_await read_message(*client, parser, pending)) co_return;
    std::string target(parser.get().target());
    // Recorded before any check, so refused requests appear in targets() as well.
    self->targets.push_back(target);
    const auto colon = target.rfind(':');
    if (parser.get().method() != http::verb::connect || colon == std::string::npos) {
      put_text(*client, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
      co_await aio::close_bounded(client, 1.0);
      co_return;
    }
    std::string host = target.substr(0, colon);
    // The last colon splits host from port, so "[::1]:443" gives "[::1]", and the brackets come
    // off to leave "::1" for the connection.
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    auto port = static_cast<uint16_t>(std::stoi(target.substr(colon + 1)));
    std::shared_ptr<aio::Stream> upstream;
    try {
      upstream = co_await aio::open_connection(host, port, {.timeout = kWaitBound});
    } catch (const aio::Cancelled&) {
      throw;
    } catch (...) {
    }
    if (!upstream) {
      put_text(*client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      co_await aio::close_bounded(client, 1.0);
      co_return;
    }
    close.b = upstream;
    put_text(*client, "HTTP/1.1 200 Connection Established\r\n\r\n");
    // A client may send its first bytes right behind the CONNECT head. They were read along with
    // it and must go upstream before the pumps start, or they would be lost or out of order.
    if (!pending.empty()) put_text(*upstream, pending);
    try {
      // The first direction to end cancels the other, so a half-closed connection ends the whole
      // tunnel.
      co_await (pump(client, upstream) || pump(upstream, client));
    } catch (...) {
      // Both directions ended by a cancellation: the tunnel closes below.
    }
  }
};

FakeConnectProxy::FakeConnectProxy(const aio::Executor& ex) : state_(std::make_shared<State>(ex)) {
  port_ = state_->listener->port();
  std::weak_ptr<State> weak = state_;
  state_->start("fake-proxy",
                [weak](std::shared_ptr<aio::Stream> stream) { return State::tunnel(weak.lock(), stream); });
}

FakeConnectProxy::~FakeConnectProxy() { state_->shutdown(); }

std::vector<std::string> FakeConnectProxy::targets() const { return state_->targets; }

aio::Awaitable<void> FakeConnectProxy::stop() {
  auto st = state_;
  co_await st->stop();
}

}  // namespace qh::support
