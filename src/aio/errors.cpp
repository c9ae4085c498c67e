#include "aio/errors.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace qh::aio {

const char* to_string(StreamError::Kind kind) {
  switch (kind) {
    case StreamError::Kind::eof: return "eof";
    case StreamError::Kind::reset: return "reset";
    case StreamError::Kind::refused: return "refused";
    case StreamError::Kind::tls: return "tls";
    case StreamError::Kind::closed: return "closed";
    case StreamError::Kind::resolve: return "resolve";
    case StreamError::Kind::other: return "other";
  }
  return "other";
}

StreamError::Kind classify(const boost::system::error_code& ec) {
  namespace e = boost::asio::error;
  using K = StreamError::Kind;
  if (ec == e::eof || ec == boost::asio::ssl::error::stream_truncated) return K::eof;
  if (ec == e::connection_reset || ec == e::broken_pipe || ec == e::connection_aborted) return K::reset;
  if (ec == e::connection_refused) return K::refused;
  if (ec == e::operation_aborted || ec == e::bad_descriptor || ec == e::not_connected) return K::closed;
  if (ec == e::host_not_found || ec == e::host_not_found_try_again || ec == e::no_data ||
      ec == e::no_recovery || ec.category() == e::get_netdb_category() ||
      ec.category() == e::get_addrinfo_category())
    return K::resolve;
  if (ec.category() == boost::asio::error::get_ssl_category() ||
      ec.category() == boost::asio::ssl::error::get_stream_category())
    return K::tls;
  return K::other;
}

void throw_stream_error(const boost::system::error_code& ec, const std::string& context) {
  StreamError::Kind kind = classify(ec);
  std::string text = context.empty() ? ec.message() : context + ": " + ec.message();
  throw StreamError(kind, ec, text);
}

}  // namespace qh::aio
