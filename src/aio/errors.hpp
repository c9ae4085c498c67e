#pragma once
#include <boost/system/error_code.hpp>
#include <stdexcept>
#include <string>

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

// A failure of a stream connection, sorted into the kinds callers tell apart.
class StreamError : public std::runtime_error {
 public:
  enum class Kind {
    eof,      // the peer closed its side (an incomplete read included)
    reset,    // the peer reset the connection, or the pipe broke
    refused,  // nobody listens there
    tls,      // TLS handshake or record failure, certificate refused
    closed,   // this side closed or aborted the stream
    resolve,  // the host name did not resolve
    other,
  };
  StreamError(Kind kind, boost::system::error_code code, const std::string& what)
      : std::runtime_error(what), kind_(kind), code_(code) {}
  Kind kind() const { return kind_; }
  boost::system::error_code code() const { return code_; }

 private:
  Kind kind_;
  boost::system::error_code code_;
};

const char* to_string(StreamError::Kind kind);

// Sorts an Asio/OpenSSL error into a StreamError kind.
StreamError::Kind classify(const boost::system::error_code& ec);
[[noreturn]] void throw_stream_error(const boost::system::error_code& ec, const std::string& context);

}  // namespace qh::aio
