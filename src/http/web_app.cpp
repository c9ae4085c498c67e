/*
 * Looks up headers and query parameters in a request on demand, builds JSON and text answers, and
 * closes the descriptor behind a file answer.
 */
#include "http/web_app.hpp"

#include <boost/url/parse_query.hpp>

#include <strings.h>
#include <unistd.h>

namespace qh::http {

FileBody::~FileBody() {
  if (fd >= 0) ::close(fd);
}

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
  }
  return std::nullopt;
}

std::optional<std::string> Request::param(std::string_view name) const {
  auto params = boost::urls::parse_query(query);
  // A query that does not parse counts as having no parameters.
  if (!params) return std::nullopt;
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  for (const auto& p : *params) {
    // Keys are compared after decoding; "flag" alone gives an empty string, and "a=1&a=2" gives
    // "1" for a.
    if (p.key.decode(opts) != name) continue;
    return p.has_value ? p.value.decode(opts) : std::string();
  }
  return std::nullopt;
}

Response Response::json(const nlohmann::ordered_json& value, int status) {
  Response r;
  r.status = status;
  r.content_type = "application/json; charset=utf-8";
  // Invalid UTF-8 is replaced, where the default handler would throw.
  r.body = value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
  return r;
}

Response Response::text(std::string body, int status, std::string content_type) {
  Response r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.body = std::move(body);
  return r;
}

}  // namespace qh::http
