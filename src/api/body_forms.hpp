#pragma once
// What the guarded settings routes share: the body read as a JSON object (JSON
// of another kind is a failure of the request, answered 500 under the guard),
// and an answer made at once.
#include "http/handler_forms.hpp"

#include <stdexcept>

namespace qh::api {

inline http::Json object_body(const http::Request& request) {
  http::Json body = http::read_json(request);
  if (!body.is_object()) throw std::runtime_error("the request body is not a JSON object");
  return body;
}

inline aio::Awaitable<http::Response> ready(http::Response res) { co_return res; }

}  // namespace qh::api
