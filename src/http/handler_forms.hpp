#pragma once
// The forms in which a handler of the local API reads its request and answers a
// failure: the API's error body (ApiError), the three ways of reading a JSON
// body (strict, lenient, and the plain reads under a guard), the guarded form
// with its optional ERROR line, and the peer's address. What a handler needs of
// the HTTP library, without its server.
#include "aio/types.hpp"
#include "http/web_app.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qh::http {

using Json = nlohmann::ordered_json;

// The server refuses to read a request body larger than this.
inline constexpr size_t MAX_BODY_BYTES = 1'048'576;
inline constexpr const char* JSON_CONTENT_TYPE = "application/json; charset=utf-8";

// The error body of the local API, {"success": false, "error": E, ...extra},
// sent with a status of 400 or more. Thrown from a handler, a middleware or a
// body reader, it is the answer of that request whatever the handler's form.
class ApiError : public std::runtime_error {
 public:
  ApiError(int status, std::string error, Json extra = Json::object());
  int status() const { return status_; }
  const std::string& error() const { return error_; }
  Json body() const;
  Response response() const;

 private:
  int status_;
  std::string error_;
  Json extra_;
};

// A body larger than MAX_BODY_BYTES: answered 413 whatever the handler's form.
struct BodyTooLarge : ApiError {
  explicit BodyTooLarge(std::string error) : ApiError(413, std::move(error)) {}
};

// A body in a charset that cannot be decoded: answered 400.
struct BodyReadError : ApiError {
  explicit BodyReadError(std::string error) : ApiError(400, std::move(error)) {}
};

// A body that was read but is not valid JSON (or not valid text of its
// charset): the client's error, answered 400 with the reason.
struct JsonDecodeError : ApiError {
  explicit JsonDecodeError(const std::string& reason) : ApiError(400, "invalid JSON body: " + reason) {}
};

// ---- request bodies ---------------------------------------------------------------

// The body decoded to UTF-8 text with the charset its Content-Type names (UTF-8
// when none), then read as JSON: the number tokens NaN, Infinity and -Infinity
// are accepted and a key given twice keeps its last value. Throws BodyTooLarge,
// BodyReadError or JsonDecodeError: every body the server cannot read is the
// client's error (400, 413 over the cap), never a failure of the handler.
Json read_json(const Request& req);

// The body as a JSON object: read_json, and ApiError(400) when the body is JSON
// of another kind (an array, a string, ...). Every body of the API is an object.
Json read_json_object(const Request& req);

// Strict form: the body as a JSON object, or ApiError(400, text) when it is not
// valid JSON or is JSON of another kind (an array, a string, ...). With
// `any_read_failure`, a body in a charset that cannot be decoded gives the same
// 400; otherwise that is BodyReadError's 400. A body over the cap is 413.
Json read_json_strict(const Request& req, const std::string& text, bool any_read_failure = false);

// Lenient form: the body as JSON, or nothing when it is not JSON or its charset
// cannot be decoded. A body over the cap is still 413 (BodyTooLarge).
std::optional<Json> read_json_lenient(const Request& req);

// Guarded form: every failure of the handler answers 500 with ApiError
// carrying the failure's message; with a log prefix, one ERROR line (prefix +
// message) on the "server" logger comes first. An ApiError the handler or a
// body reader throws (a refused body: 400 or 413) is answered as it stands,
// without a log line; a cancellation passes.
Handler guarded(Handler handler, std::string log_prefix = {});

// The charset parameter of a Content-Type value ("text/html; charset=UTF-8"
// gives "UTF-8"), empty when there is none.
std::string charset_of(std::string_view content_type);

// The peer's IP address, from Request::remote.
std::string peer_ip(const Request& req);

}  // namespace qh::http
