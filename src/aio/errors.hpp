#pragma once
#include <boost/system/error_code.hpp>
#include <exception>
#include <stdexcept>
#include <string>
#include <typeinfo>

namespace qh::aio {

// Delivered at a task's current wait when the task is cancelled. A task may
// catch it and go on; the cancellation is then consumed.
struct Cancelled : std::exception {
  const char* what() const noexcept override { return "cancelled"; }
};

// A wait that ran past its time limit.
struct TimeoutError : std::runtime_error {
  TimeoutError() : std::runtime_error("timed out") {}
  explicit TimeoutError(const std::string& what) : std::runtime_error(what) {}
};

// The kit's kinds of failure: what callers tell apart when a stream operation
// fails. classify() below is the one place that sorts exceptions into them.
enum class ErrorKind {
  eof,         // the peer closed its side (an incomplete read included)
  reset,       // the peer reset the connection, or the pipe broke
  refused,     // nobody listens there
  timeout,     // a time limit ran out (aio::with_timeout, or the system's own)
  tls,         // TLS handshake or record failure, certificate refused
  closed,      // this side closed or aborted the stream
  resolve,     // the host name did not resolve
  redirect,    // a redirect that may not be followed (elsewhere, or too many)
  cancelled,   // the waiting task was cancelled
  other,       // another failure of the network or the operating system
  not_stream,  // not a failure of the stream layer (a program error, a callback's failure)
};

const char* to_string(ErrorKind kind);

// True for the failures of the network or the operating system: every kind but
// `cancelled` and `not_stream`.
bool is_network(ErrorKind kind);

// A failure of a stream connection, sorted into the kinds callers tell apart.
class StreamError : public std::runtime_error {
 public:
  using Kind = ErrorKind;
  StreamError(Kind kind, boost::system::error_code code, const std::string& what)
      : std::runtime_error(what), kind_(kind), code_(code) {}
  Kind kind() const { return kind_; }
  boost::system::error_code code() const { return code_; }

 private:
  Kind kind_;
  boost::system::error_code code_;
};

// Sorts an Asio/OpenSSL/system error code.
ErrorKind classify(const boost::system::error_code& ec);
// Sorts an exception: Cancelled, TimeoutError, StreamError and
// boost::system::system_error by what they carry; anything else is not_stream.
ErrorKind classify(const std::exception& e);
ErrorKind classify(const std::exception_ptr& e);

// The unqualified name of a type ("TlsError", "parse_error").
std::string short_type_name(const std::type_info& type);
// A short name of a failure's kind, never its text: the kit's kind for a
// failure of the network ("refused", "timeout", ...), otherwise the name of the
// exception's type.
std::string kind_name(const std::exception& e);

// A failure's text, as a user reads it: what() of a std::exception, but for
// a boost::system::system_error its context and message only ("bind: Address
// already in use"), without the category, number and source place that its
// what() carries; "unknown error" for anything else (and for no failure).
std::string describe(const std::exception& e);
std::string describe(const std::exception_ptr& e);

[[noreturn]] void throw_stream_error(const boost::system::error_code& ec, const std::string& context);

}  // namespace qh::aio
