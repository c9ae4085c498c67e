// The one classifier of the kit: every exception the stream layer raises, and
// what else may reach a caller, sorted into the kit's kinds.
#include "aio/errors.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>

#include <system_error>

using namespace qh;
using aio::ErrorKind;

namespace {

// Wraps the code in Boost's own exception and bypasses the kit's throw site, so a row built with
// it checks what classify makes of a raw system_error.
std::exception_ptr system_error(boost::system::error_code ec) {
  return std::make_exception_ptr(boost::system::system_error(ec));
}

// Sends the code through the kit's own throw site, with "read" as the context, and hands back
// whatever came out. The code must be one that throw_stream_error throws for, since the only
// return sits in the handler.
std::exception_ptr stream_error(boost::system::error_code ec) {
  try {
    aio::throw_stream_error(ec, "read");
  } catch (...) {
    return std::current_exception();
  }
}

TEST(ErrorKinds, EveryFailureHasOneKind) {
  namespace e = boost::asio::error;
  struct Case {
    const char* what;
    std::exception_ptr error;
    ErrorKind kind;
  };
  // Most rows use one of the two helpers; the system time-out goes through both, since a code must
  // get the same kind whether or not the stream layer wrapped it. The last rows hold errors that
  // have nothing to do with a stream, a thrown int and a null pointer among them.
  const Case cases[] = {
      {"Cancelled", std::make_exception_ptr(aio::Cancelled()), ErrorKind::cancelled},
      {"TimeoutError", std::make_exception_ptr(aio::TimeoutError()), ErrorKind::timeout},
      {"system time-out", stream_error(e::timed_out), ErrorKind::timeout},
      {"system time-out, raw", system_error(e::timed_out), ErrorKind::timeout},
      {"eof", stream_error(e::eof), ErrorKind::eof},
      {"TLS truncated", stream_error(boost::asio::ssl::error::stream_truncated), ErrorKind::eof},
      {"reset", stream_error(e::connection_reset), ErrorKind::reset},
      {"broken pipe", system_error(e::broken_pipe), ErrorKind::reset},
      {"aborted", stream_error(e::connection_aborted), ErrorKind::reset},
      {"refused", system_error(e::connection_refused), ErrorKind::refused},
      {"closed here", stream_error(e::operation_aborted), ErrorKind::closed},
      {"bad descriptor", stream_error(e::bad_descriptor), ErrorKind::closed},
      {"unknown host", system_error(e::host_not_found), ErrorKind::resolve},
      {"TLS", system_error(boost::system::error_code(1, boost::asio::error::get_ssl_category())), ErrorKind::tls},
      {"unreachable", stream_error(e::network_unreachable), ErrorKind::other},
      {"explicit kind", std::make_exception_ptr(aio::StreamError(ErrorKind::eof, {}, "closed by the peer")),
       ErrorKind::eof},
      {"program error", std::make_exception_ptr(std::runtime_error("bug")), ErrorKind::not_stream},
      {"not an exception", std::make_exception_ptr(42), ErrorKind::not_stream},
      {"nothing", nullptr, ErrorKind::not_stream},
  };
  for (const auto& c : cases) {
    // Compared as text so that a failure prints the names of the two kinds instead of enum values.
    EXPECT_EQ(aio::to_string(aio::classify(c.error)), std::string(aio::to_string(c.kind))) << c.what;
    // Two kinds fall outside the network group: a cancellation and an error that is no stream
    // failure. The rows for tls, resolve, closed and other therefore expect true.
    const bool network = c.kind != ErrorKind::cancelled && c.kind != ErrorKind::not_stream;
    EXPECT_EQ(aio::is_network(aio::classify(c.error)), network) << c.what;
  }
}

// What a failure's text says to a user: its context and its message, never
// the library's category, number or source place.
TEST(ErrorTexts, AFailureIsDescribedByItsContextAndMessage) {
  namespace e = boost::asio::error;
  // A bind on a port taken: Asio's own throw, which records its source place.
  std::exception_ptr bind_failure;
  {
    // This context is never run: listening and binding here are synchronous calls and need it only
    // for its executor.
    boost::asio::io_context ctx;
    using boost::asio::ip::tcp;
    // Port 0 lets the system pick a free port. The acceptor binds and listens in its constructor,
    // so the port stays taken while it lives.
    tcp::acceptor first(ctx, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    tcp::acceptor second(ctx);
    // An acceptor built from a context alone has no descriptor yet, so without this the bind would
    // fail for another reason.
    second.open(tcp::v4());
    try {
      second.bind(first.local_endpoint());
    } catch (...) {
      bind_failure = std::current_exception();
    }
  }
  // Had the bind succeeded, the pointer would be null and the first row would fail with a
  // misleading text.
  ASSERT_TRUE(bind_failure);
  const boost::system::error_code refused = e::connection_refused;
  struct Case {
    const char* what;
    std::exception_ptr error;
    std::string text;
  };
  // Boost's what() ends in a bracket with category and number, which the expected texts leave out.
  // The runtime_error row ends in the same shape but is ordinary text and must come through whole.
  const Case cases[] = {
      {"Asio's bind", bind_failure, "bind: Address already in use"},
      {"with a context", std::make_exception_ptr(boost::system::system_error(refused, "connect")),
       "connect: " + refused.message()},
      {"without a context", system_error(refused), refused.message()},
      {"the kit's own", stream_error(e::eof), "read: " + boost::system::error_code(e::eof).message()},
      {"the standard library's", std::make_exception_ptr(std::system_error(ENOENT, std::generic_category(), "open")),
       "open: No such file or directory"},
      {"a text of a bracket", std::make_exception_ptr(std::runtime_error("bad [system:1]")), "bad [system:1]"},
      {"not an exception", std::make_exception_ptr(42), "unknown error"},
      {"nothing", nullptr, "unknown error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(aio::describe(c.error), c.text) << c.what;
    // Rethrowing a null exception_ptr is undefined, so that row ends with the first check.
    if (!c.error) continue;
    // The overload for a caught exception must give the same text as the one for a pointer. The
    // thrown int lands in the last handler, where there is no std::exception to describe.
    try {
      std::rethrow_exception(c.error);
    } catch (const std::exception& x) {
      EXPECT_EQ(aio::describe(x), c.text) << c.what << ", caught";
    } catch (...) {
    }
  }
}

}  // namespace
