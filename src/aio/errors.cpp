/*
 * Sorts failures into ErrorKind and renders them as short names or readable text. Exceptions are
 * told apart by dynamic type, and a system_error is passed on to the error code overload, whose
 * tests run in order until one matches. The exception_ptr overloads rethrow the pointer to reach
 * the exception inside, then use the reference overloads. throw_stream_error() sorts a code once
 * and stores the kind in the StreamError it throws.
 */
#include "aio/errors.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>

#include <cxxabi.h>

#include <cstdlib>

namespace qh::aio {

const char* to_string(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::eof:
      return "eof";
    case ErrorKind::reset:
      return "reset";
    case ErrorKind::refused:
      return "refused";
    case ErrorKind::timeout:
      return "timeout";
    case ErrorKind::tls:
      return "tls";
    case ErrorKind::closed:
      return "closed";
    case ErrorKind::resolve:
      return "resolve";
    case ErrorKind::redirect:
      return "redirect";
    case ErrorKind::cancelled:
      return "cancelled";
    case ErrorKind::other:
      return "other";
    case ErrorKind::not_stream:
      return "not_stream";
  }
  return "other";
}

bool is_network(ErrorKind kind) { return kind != ErrorKind::cancelled && kind != ErrorKind::not_stream; }

ErrorKind classify(const boost::system::error_code& ec) {
  namespace e = boost::asio::error;
  using K = ErrorKind;
  // stream_truncated means the TLS peer closed without a close_notify. It belongs to the stream
  // category tested further down, so it must be matched here or it would come out as tls.
  if (ec == e::eof || ec == boost::asio::ssl::error::stream_truncated) return K::eof;
  if (ec == e::connection_reset || ec == e::broken_pipe || ec == e::connection_aborted) return K::reset;
  if (ec == e::connection_refused) return K::refused;
  if (ec == e::timed_out || ec == boost::system::errc::timed_out) return K::timeout;
  if (ec == e::operation_aborted || ec == e::bad_descriptor || ec == e::not_connected) return K::closed;
  if (ec == e::host_not_found || ec == e::host_not_found_try_again || ec == e::no_data || ec == e::no_recovery ||
      ec.category() == e::get_netdb_category() || ec.category() == e::get_addrinfo_category())
    return K::resolve;
  if (ec.category() == boost::asio::error::get_ssl_category() ||
      ec.category() == boost::asio::ssl::error::get_stream_category())
    return K::tls;
  return K::other;
}

ErrorKind classify(const std::exception& e) {
  if (dynamic_cast<const Cancelled*>(&e)) return ErrorKind::cancelled;
  if (dynamic_cast<const TimeoutError*>(&e)) return ErrorKind::timeout;
  // A StreamError keeps the kind it was built with; its code is not sorted again.
  if (auto* se = dynamic_cast<const StreamError*>(&e)) return se->kind();
  if (auto* sys = dynamic_cast<const boost::system::system_error*>(&e)) return classify(sys->code());
  return ErrorKind::not_stream;
}

ErrorKind classify(const std::exception_ptr& e) {
  if (!e) return ErrorKind::not_stream;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return classify(x);
  } catch (...) {
    return ErrorKind::not_stream;
  }
}

std::string short_type_name(const std::type_info& type) {
  int status = 0;
  // The demangled name is a malloc'd buffer, hence the free() below, which also accepts null. When
  // demangling fails, the raw type name is used.
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled) ? demangled : type.name();
  std::free(demangled);
  // Keeps what follows the last "::", so "qh::aio::StreamError" becomes "StreamError".
  if (auto colons = name.rfind("::"); colons != std::string::npos) name.erase(0, colons + 2);
  return name;
}

std::string kind_name(const std::exception& e) {
  const ErrorKind kind = classify(e);
  // A StreamError of kind refused gives "refused"; a Cancelled gives its type name, "Cancelled",
  // because is_network() excludes that kind.
  if (is_network(kind)) return to_string(kind);
  return short_type_name(typeid(e));
}

std::string describe(const std::exception& e) {
  // A system_error's what() is its context, ": " and its code's what(), which
  // follows the message with " [category:value at file:line:col in function
  // ...]": the text keeps the context and the message alone.
  if (const auto* se = dynamic_cast<const boost::system::system_error*>(&e)) {
    std::string text = se->what();
    const std::string code_text = se->code().what();
    // The code's own what() is replaced by its plain message only if the text really ends with it;
    // otherwise the text stays whole. The size test comes first because the subtraction would wrap
    // on a shorter text.
    if (text.size() >= code_text.size() &&
        text.compare(text.size() - code_text.size(), code_text.size(), code_text) == 0) {
      text.resize(text.size() - code_text.size());
      text += se->code().message();
    }
    return text;
  }
  return e.what();
}

std::string describe(const std::exception_ptr& e) {
  if (!e) return "unknown error";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return describe(x);
  } catch (...) {
    return "unknown error";
  }
}

void throw_stream_error(const boost::system::error_code& ec, const std::string& context) {
  ErrorKind kind = classify(ec);
  // With context "connect" the text is "connect: " and the message; an empty context leaves out
  // the separator too.
  std::string text = context.empty() ? ec.message() : context + ": " + ec.message();
  throw StreamError(kind, ec, text);
}

}  // namespace qh::aio
