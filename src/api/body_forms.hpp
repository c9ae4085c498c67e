#pragma once
// What the guarded settings routes share: the body read as a JSON object (any
// body that is not one is the client's error, 400), a text field of it, and an
// answer made at once.
#include "http/handler_forms.hpp"

#include <string>
#include <string_view>

namespace qh::api {

inline http::Json object_body(const http::Request& request) { return http::read_json_object(request); }

// A field that must be a string when given: ApiError(400) "<key> must be a string" otherwise.
inline std::string string_field(const http::Json& value, std::string_view key) {
  if (!value.is_string()) throw http::ApiError(400, std::string(key) + " must be a string");
  return value.get<std::string>();
}

inline aio::Awaitable<http::Response> ready(http::Response res) { co_return res; }

}  // namespace qh::api
