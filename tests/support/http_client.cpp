/*
 * Sends one HTTP request over a fresh loopback connection and returns the parsed response.
 * Connect, write and read run in turn as a coroutine on the caller's executor, and a failure in
 * one of them is thrown to the awaiting code.
 */
#include "support/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>

namespace qh::support {

namespace beast = boost::beast;
namespace http = beast::http;

aio::Awaitable<HttpResponse> http_request(uint16_t port, HttpCall call) {
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream stream(ex);
  const auto limit = std::chrono::milliseconds(static_cast<int64_t>(call.timeout * 1000));
  // The limit starts anew for connect, write and read, so a timeout of 10 s allows about 30 s in
  // all.
  stream.expires_after(limit);
  co_await stream.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                asio::use_awaitable);

  http::request<http::string_body> req;
  req.method_string(call.method);
  req.target(call.target);
  req.version(11);
  // Starting from no_host makes the default Host below be skipped.
  bool has_host = call.no_host;
  for (const auto& [name, value] : call.headers) {
    if (beast::iequals(name, "Host")) has_host = true;
  }
  if (!has_host) req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  // insert keeps repeated names as separate fields; set would replace the earlier one.
  for (const auto& [name, value] : call.headers) req.insert(name, value);
  req.set(http::field::connection, "close");
  req.body() = call.body;
  // A POST with an empty body still announces Content-Length: 0.
  if (!call.body.empty() || call.method == "POST") req.prepare_payload();

  stream.expires_after(limit);
  co_await http::async_write(stream, req, asio::use_awaitable);

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  // A HEAD answer may announce a length with no body behind it; without skip the read would wait
  // for those bytes.
  if (call.method == "HEAD") parser.skip(true);
  stream.expires_after(limit);
  co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
  // Taking the error code keeps a failed shutdown from throwing away a complete response.
  boost::system::error_code ec;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  co_return parser.release();
}

std::string header_of(const HttpResponse& res, const std::string& name) {
  auto it = res.find(name);
  return it == res.end() ? std::string() : std::string(it->value());
}

}  // namespace qh::support
