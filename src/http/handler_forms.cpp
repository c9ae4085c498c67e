// The handler forms of the local API: the error body, the three ways a handler
// reads its JSON body, and the guarded form (see http/handler_forms.hpp).
#include "http/handler_forms.hpp"

#include "aio/errors.hpp"
#include "aio/log.hpp"
#include "infra/text.hpp"

#include <fmt/format.h>
#include <iconv.h>
#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <cctype>
#include <limits>

namespace qh::http {

namespace {

using boost::beast::iequals;
using text::trim;

// ---- JSON bodies --------------------------------------------------------------------

}  // namespace

// Walks the parameters after the media type and returns the first charset, without its quotes:
// `application/json; charset="utf-8"` gives utf-8. A header without one gives an empty string,
// which is_utf8_name takes as UTF-8.
std::string charset_of(std::string_view content_type) {
  size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    const size_t next = rest.find(';');
    std::string_view param = trim(rest.substr(0, next));
    const size_t eq = param.find('=');
    if (eq != std::string_view::npos && iequals(trim(param.substr(0, eq)), "charset")) {
      std::string_view value = trim(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
    // `next` counts from the start of `rest`, which is pos + 1 in the whole header; the sum is an
    // absolute position again.
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return {};
}

namespace {

bool is_utf8_name(std::string_view charset) {
  return charset.empty() || iequals(charset, "utf-8") || iequals(charset, "utf8");
}

// The body converted from `charset` to UTF-8.
std::string to_utf8(const std::string& body, const std::string& charset) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  // iconv_open reports failure as the pointer value -1, not null. An unknown charset is a
  // BodyReadError, text that is invalid in a known one a JsonDecodeError; read_json_strict treats
  // the two differently.
  if (cd == reinterpret_cast<iconv_t>(-1)) throw BodyReadError("unknown charset: " + charset);
  // iconv cannot grow the buffer, so it is sized up front at four output bytes per input byte plus
  // 16: 100 bytes get 416. The unused end is cut off below.
  std::string out(body.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(body.data());
  size_t in_left = body.size();
  char* dst = out.data();
  size_t out_left = out.size();
  const size_t rc = iconv(cd, &in, &in_left, &dst, &out_left);
  // Closed before the result is checked, so that the throwing path releases it as well.
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) throw JsonDecodeError("the body is not valid " + charset + " text");
  out.resize(out.size() - out_left);
  return out;
}

// What a number token of the body stands for.
enum class Special : uint8_t { none, nan, pos_inf, neg_inf };

// Replaces the bare tokens NaN, Infinity and -Infinity outside strings by 0 and
// records, for each number token in order, which value it stands for. Strings
// are copied through untouched; anything malformed is left for the parser.
std::string rewrite_special_numbers(std::string_view text, std::vector<Special>& numbers) {
  // `numbers` must end up with one entry per number the parser will report, in the same order,
  // because SpecialNumberSax pairs them by position alone. `[1, NaN, -Infinity]` becomes `[1, 0,
  // 0]` with none, nan, neg_inf.
  std::string out;
  out.reserve(text.size());
  auto token_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '+' || c == '-';
  };
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      size_t j = i + 1;
      while (j < text.size() && text[j] != '"') j += (text[j] == '\\') ? 2 : 1;
      // Steps past the closing quote. An unterminated string can leave j beyond the end, so it is
      // held to the size and the parser gets the text as it came.
      j = std::min(j + 1, text.size());
      out.append(text.substr(i, j - i));
      i = j;
      continue;
    }
    if (c == '-' || std::isalnum(static_cast<unsigned char>(c))) {
      size_t j = i + 1;
      while (j < text.size() && token_char(text[j])) ++j;
      const std::string_view token = text.substr(i, j - i);
      Special kind = Special::none;
      if (token == "NaN") kind = Special::nan;
      if (token == "Infinity") kind = Special::pos_inf;
      if (token == "-Infinity") kind = Special::neg_inf;
      if (kind != Special::none) {
        numbers.push_back(kind);
        out += '0';
      } else {
        // Words such as true and null are copied without an entry, since the parser reports no
        // number for them.
        if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) numbers.push_back(Special::none);
        out.append(token);
      }
      i = j;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

// The DOM builder of the JSON library, with the numbers that stood for NaN and
// the infinities put back.
class SpecialNumberSax {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // `true` makes the DOM builder throw on a parse error, which parse_json_text catches. Both
  // arguments are held by reference and must outlive the parse.
  SpecialNumberSax(Json& result, const std::vector<Special>& numbers) : dom_(result, true), numbers_(numbers) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  // A replaced token, written as 0, arrives as unsigned, yet all three number callbacks must ask
  // next_special: an ordinary number that did not would shift the pairing for those after it.
  bool number_integer(number_integer_t v) {
    if (auto special = next_special()) return dom_.number_float(*special, {});
    return dom_.number_integer(v);
  }
  bool number_unsigned(number_unsigned_t v) {
    if (auto special = next_special()) return dom_.number_float(*special, {});
    return dom_.number_unsigned(v);
  }
  bool number_float(number_float_t v, const string_t& s) {
    if (auto special = next_special()) return dom_.number_float(*special, s);
    return dom_.number_float(v, s);
  }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return dom_.start_object(n); }
  bool key(string_t& v) { return dom_.key(v); }
  bool end_object() { return dom_.end_object(); }
  bool start_array(std::size_t n) { return dom_.start_array(n); }
  bool end_array() { return dom_.end_array(); }
  template <class Exception>
  bool parse_error(std::size_t pos, const std::string& token, const Exception& ex) {
    return dom_.parse_error(pos, token, ex);
  }

 private:
  std::optional<double> next_special() {
    const Special kind = next_ < numbers_.size() ? numbers_[next_] : Special::none;
    ++next_;
    switch (kind) {
      case Special::nan:
        return std::numeric_limits<double>::quiet_NaN();
      case Special::pos_inf:
        return std::numeric_limits<double>::infinity();
      case Special::neg_inf:
        return -std::numeric_limits<double>::infinity();
      case Special::none:
        break;
    }
    return std::nullopt;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  const std::vector<Special>& numbers_;
  size_t next_ = 0;
};

Json parse_json_text(std::string_view text) {
  std::vector<Special> numbers;
  const std::string rewritten = rewrite_special_numbers(text, numbers);
  Json result;
  SpecialNumberSax sax(result, numbers);
  try {
    // The return value is not needed, because errors arrive as exceptions. Further text after the
    // first value is an error too.
    Json::sax_parse(rewritten, &sax);
  } catch (const Json::exception& e) {
    throw JsonDecodeError(e.what());
  }
  return result;
}

// `handler` and `log_prefix` are taken by value so that the coroutine frame owns them across
// suspension; `req` is only a reference and must live until the coroutine ends.
aio::Awaitable<Response> run_guarded(Handler handler, std::string log_prefix, const Request& req) {
  std::string failure;
  try {
    co_return co_await handler(req);
  } catch (const aio::Cancelled&) {
    // Cancellation must reach the awaiting code, not turn into a 500 answer.
    throw;
  } catch (const ApiError&) {
    throw;
  } catch (const std::exception& e) {
    failure = aio::describe(e);
  } catch (...) {
    failure = "unknown error";
  }
  // An empty prefix turns off the log line, not the 500 answer.
  if (!log_prefix.empty()) log::get("server")->error("{}{}", log_prefix, failure);
  co_return ApiError(500, failure).response();
}

}  // namespace

// ---- ApiError ---------------------------------------------------------------------

ApiError::ApiError(int status, std::string error, Json extra)
    : std::runtime_error(error), status_(status), error_(std::move(error)), extra_(std::move(extra)) {}

Json ApiError::body() const {
  Json body = Json::object();
  body["success"] = false;
  body["error"] = error_;
  if (extra_.is_object()) {
    for (const auto& [key, value] : extra_.items()) {
      // `extra` can add fields but not replace the two standard ones; an `extra` that is not an
      // object is ignored.
      if (key != "success" && key != "error") body[key] = value;
    }
  }
  return body;
}

Response ApiError::response() const { return Response::json(body(), status_); }

// ---- request bodies -----------------------------------------------------------------

Json read_json(const Request& req) {
  // Comes first: with a body error set, neither the charset nor the text is looked at.
  if (req.body_error) throw BodyTooLarge(*req.body_error);
  const std::string charset = charset_of(req.header("Content-Type").value_or(""));
  if (is_utf8_name(charset)) return parse_json_text(req.body);
  return parse_json_text(to_utf8(req.body, charset));
}

Json read_json_object(const Request& req) {
  Json body = read_json(req);
  if (!body.is_object()) {
    throw ApiError(400, fmt::format("the request body is a JSON {}, not an object", body.type_name()));
  }
  return body;
}

Json read_json_strict(const Request& req, const std::string& text, bool any_read_failure) {
  Json body;
  try {
    body = read_json(req);
  } catch (const JsonDecodeError&) {
    throw ApiError(400, text);
  } catch (const BodyReadError&) {
    // The caller chooses whether an unusable charset gets the same 400 text or passes on as it is.
    if (any_read_failure) throw ApiError(400, text);
    throw;
  }
  if (!body.is_object()) throw ApiError(400, text);  // JSON, but nothing a handler can read
  return body;
}

// A body of `null` comes back as a JSON null, not as nullopt, and arrays or plain values are
// returned too, so the caller still has to check the type.
std::optional<Json> read_json_lenient(const Request& req) {
  try {
    return read_json(req);
  } catch (const JsonDecodeError&) {
  } catch (const BodyReadError&) {
  }
  return std::nullopt;
}

Handler guarded(Handler handler, std::string log_prefix) {
  return [handler = std::move(handler), log_prefix = std::move(log_prefix)](const Request& req) {
    // Not a coroutine itself: the handler and prefix are copied into run_guarded's frame, so the
    // returned awaitable does not depend on this lambda staying alive.
    return run_guarded(handler, log_prefix, req);
  };
}

// Strips the port: "[host]:80" gives the part in brackets and "host:80" the part before the last
// colon. Text without a colon, or with an opening bracket that is not closed, comes back
// unchanged.
std::string peer_ip(const Request& req) {
  const std::string& remote = req.remote;
  if (!remote.empty() && remote.front() == '[') {
    const size_t close = remote.find(']');
    return close == std::string::npos ? remote : remote.substr(1, close - 1);
  }
  const size_t colon = remote.rfind(':');
  return colon == std::string::npos ? remote : remote.substr(0, colon);
}

}  // namespace qh::http
