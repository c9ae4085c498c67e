// The service client: one request routine through which every call goes, and
// the account and category calls.
#include "tiktok/tiktok_live.hpp"

#include "aio/log.hpp"
#include "infra/pyfmt.hpp"
#include "infra/text.hpp"
#include "infra/unicode_text.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <algorithm>

namespace qh::tiktok {

namespace {

const log::Logger& logger() {
  static const log::Logger l = log::get("tiktok_live");
  return l;
}

// True for an http address whose host is a loopback one.
bool is_loopback_http(const boost::urls::url_view& u) {
  if (u.scheme() != "http") return false;
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      return u.host_ipv4_address().is_loopback();
    case boost::urls::host_type::ipv6:
      return u.host_ipv6_address().is_loopback();
    case boost::urls::host_type::name:
      return text::ascii_lower(u.host()) == "localhost";
    default:
      return false;
  }
}

// False when text follows the host that is not a port or a path ("127.0.0.1.x/"
// is read as the address 127.0.0.1 and the path ".x/").
bool starts_path(const boost::urls::url_view& u) { return u.encoded_path().empty() || u.encoded_path().front() == '/'; }

bool allows_plain_http(const std::string& base) {
  auto parsed = boost::urls::parse_uri(base);
  return parsed && starts_path(*parsed) && is_loopback_http(*parsed);
}

// Name=value pairs joined by "&", each side percent-encoded but for the
// unreserved characters (so "+", "&" and "=" in a value stay data); a blank as
// "+" in a form, as "%20" in a query.
std::string encode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs, bool form) {
  boost::urls::encoding_opts opts;
  opts.space_as_plus = form;
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += boost::urls::encode(name, boost::urls::unreserved_chars, opts);
    out += '=';
    out += boost::urls::encode(value, boost::urls::unreserved_chars, opts);
  }
  return out;
}

// `url` with the query parameters appended.
std::string with_params(const std::string& url, const std::vector<std::pair<std::string, std::string>>& params) {
  if (params.empty()) return url;
  return url + (url.find('?') == std::string::npos ? "?" : "&") + encode_pairs(params, false);
}

}  // namespace

std::string API_BASE(std::string_view host) { return "https://" + std::string(host) + std::string(API_PATH); }

std::optional<std::string> usable_api_base(const std::string& value) {
  auto parsed = boost::urls::parse_uri(value);
  std::string reason;
  if (!parsed || parsed->encoded_host().empty() || !starts_path(*parsed)) {
    reason = "ce n'est pas une adresse absolue";
  } else if (parsed->scheme() == "https") {
    return value;
  } else if (is_loopback_http(*parsed)) {
    return value;
  } else if (parsed->scheme() == "http") {
    reason = "HTTP sans TLS n'est permis que vers cette machine (127.0.0.0/8, ::1, localhost)";
  } else {
    reason = "seuls https et http local sont permis";
  }
  logger()->info("TikTok : QH_TIKTOK_API_BASE ignorée ({}) : adresse par défaut du service", reason);
  return std::nullopt;
}

TikTokLiveClient::TikTokLiveClient(std::string token, std::string api_base, infra::HttpsClient http)
    : _token(std::move(token)), _api_base(std::move(api_base)), http_(std::move(http)) {
  while (!_api_base.empty() && _api_base.back() == '/') _api_base.pop_back();
}

std::vector<std::pair<std::string, std::string>> TikTokLiveClient::_headers() const {
  return {{"Authorization", "Bearer " + _token}, {"User-Agent", std::string(USER_AGENT)}};
}

aio::Awaitable<Json> TikTokLiveClient::_request(std::string method, std::string path, RequestOptions options) const {
  infra::HttpsRequest req;
  req.method = method;
  req.url = with_params(_api_base + path, options.params);
  req.headers = _headers();
  if (options.data) {
    req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    req.body = encode_pairs(*options.data, true);
  }
  req.use_proxy = false;
  req.total_timeout = REQUEST_TIMEOUT_S;
  req.max_redirects = MAX_REDIRECTS;
  req.same_origin_redirects = true;
  req.allow_http = allows_plain_http(_api_base);
  req.body_limit = ANSWER_BODY_MAX;
  req.error_peek = ERROR_BODY_MAX;
  // A cancellation of the caller passes through; nothing stays open.
  infra::HttpsResult res = co_await http_.request(std::move(req));
  const std::string call = method + " " + path;
  if (res.ok() && res.status >= 400) {
    const std::string detail = error_detail(res.body, _token);
    throw TikTokLiveError(
        call + " refusé (HTTP " + std::to_string(res.status) + ")" + (detail.empty() ? "" : " : " + detail),
        res.status);
  }
  if (!res.ok()) {
    if (res.failure == aio::ErrorKind::timeout) throw TikTokLiveError(call + " : délai dépassé");
    throw TikTokLiveError(call + " : " + res.kind_name());
  }
  co_return read_answer(res.body, res.content_type);
}

aio::Awaitable<Json> TikTokLiveClient::account_info() const {
  Json answer = co_await _request("GET", "/tiktok/info");
  co_return answer.is_object() ? answer : Json::object();
}

std::string account_name(const Json& info) {
  Json name = pick(info, {"username", "display_name", "nickname", "name"});
  if (name.is_null()) name = pick(info, {"user"});
  if (name.is_object()) name = pick(name, {"username", "display_name", "nickname"});
  return name.is_string() ? name.get<std::string>() : std::string();
}

Account account_from(const Json& info) {
  Account account;
  account.username = account_name(info);
  const Json application = pick(info, {"application_status"});
  const Json status = application.is_object() ? pick(application, {"status", "state"}) : application;
  if (status.is_string()) account.application_status = status.get<std::string>();
  const Json can = pick(info, {"can_be_live", "can_go_live"});
  if (can.is_boolean()) account.can_go_live = can.get<bool>();
  return account;
}

aio::Awaitable<std::string> TikTokLiveClient::username() const { co_return account_name(co_await account_info()); }

aio::Awaitable<Account> TikTokLiveClient::account() const { co_return account_from(co_await account_info()); }

aio::Awaitable<std::vector<Category>> TikTokLiveClient::search_categories(std::string query) const {
  const std::string trimmed = text::cut_chars(text::strip(query), 25);
  Json raw = Json::array();
  for (int attempt = 0; attempt < 2; ++attempt) {
    Json answer;
    bool failed = false;
    try {
      answer = co_await _request("GET", "/tiktok/info", {.params = {{"category", trimmed}}});
    } catch (const TikTokLiveError&) {
      if (attempt == 1) throw;
      failed = true;
    }
    if (failed) {
      co_await http_.clock().sleep(CATEGORY_RETRY_S);
      continue;
    }
    raw = pick(answer, {"categories"});
    if (raw.is_null()) raw = Json::array();
    if (!raw.empty() || trimmed.empty() || attempt == 1) break;
    co_await http_.clock().sleep(CATEGORY_RETRY_S);
  }
  std::vector<Category> list;
  if (raw.is_array()) {
    for (const Json& element : raw) {
      if (!element.is_object()) continue;
      const Json id = pick(element, {"game_mask_id", "id"});
      const Json label = pick(element, {"full_name", "name", "title"});
      if (!label.is_string() || label.get_ref<const std::string&>().empty()) continue;
      list.push_back({id.is_null() ? std::string() : pyfmt::py_str(id), label.get<std::string>()});
    }
  }
  const bool has_other =
      std::any_of(list.begin(), list.end(), [](const Category& c) { return text::ascii_lower(c.name) == "other"; });
  if (!has_other) list.push_back({"", "Other"});
  co_return list;
}

}  // namespace qh::tiktok
