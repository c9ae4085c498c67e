#pragma once
// An HTTP/1.1 client for tests, on Boost.Beast, independent of the server code
// under test. One request per connection, on the caller's event loop.
//
//   auto res = co_await support::http_request(port, {.method = "POST", .target = "/api/stop",
//                                                    .headers = {{"Origin", "http://evil.example"}}});
//   EXPECT_EQ(res.result_int(), 403);
#include "aio/types.hpp"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qh::support {

using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

struct HttpCall {
  std::string method = "GET";
  std::string target = "/";
  // Sent as given, in this order. A Host header is added ("127.0.0.1:PORT")
  // unless one is given here or `no_host` is set.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool no_host = false;
  double timeout = 10.0;
};

// Sends one request to 127.0.0.1:port and reads the answer (for HEAD, the
// header only). Throws boost::system::system_error on a network failure.
aio::Awaitable<HttpResponse> http_request(uint16_t port, HttpCall call);

// The first value of a header of the answer, empty when missing.
std::string header_of(const HttpResponse& res, const std::string& name);

}  // namespace qh::support
