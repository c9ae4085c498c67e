#pragma once
// TikTok LIVE: the account, the login flow and the live that the controller
// opens for a TikTok destination; and the client through which every call to
// the streaming service's web API goes.
//
//   tiktok::TikTokLiveClient client(token, tiktok::API_BASE(host), infra::HttpsClient(tls, &clock));
//   tiktok::Account who = co_await client.account();          // TikTokLiveError on failure
//   auto found = co_await client.search_categories("fortn");  // [{id, name}, ..., {"", "Other"}]
//
// The token never reaches a log line or a message: every failure names the
// method and the called path, and the detail taken from a refusal has the
// token and any bearer credential masked.
#include "aio/types.hpp"
#include "infra/https_client.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qh::tiktok {

using Json = nlohmann::ordered_json;

// The live opened for the current broadcast.
struct TikTokSession {
  std::string id;
  std::string rtmp;
  std::string key;
};

// A login in progress (browser login with a one-shot local callback server).
class LoginFlow {
 public:
  virtual ~LoginFlow() = default;
  // Cancels a still-pending wait for the login code and shuts the callback
  // server down.
  virtual aio::Awaitable<void> close() = 0;
};

// ---- the service client ---------------------------------------------------------

// The web API's host when no setting names another, and the path of its base.
inline constexpr std::string_view DEFAULT_API_HOST = "streamlabs.com";
inline constexpr std::string_view API_PATH = "/api/v5/slobs";
// The default base of every call: https://<host>/api/v5/slobs.
std::string API_BASE(std::string_view host = DEFAULT_API_HOST);

inline constexpr std::string_view USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) StreamlabsDesktop/1.17.0 "
    "Chrome/122.0.6261.156 Electron/29.3.1 Safari/537.36";
// Total time of one call, connection to the end of the answer.
inline constexpr double REQUEST_TIMEOUT_S = 20.0;
// Most bytes of a refusal's body read and examined.
inline constexpr size_t ERROR_BODY_MAX = 4096;
// Longest refusal detail, in characters.
inline constexpr size_t ERROR_DETAIL_MAX = 200;
// Pause between the two attempts of a category search.
inline constexpr double CATEGORY_RETRY_S = 0.4;
// Longest successful answer read; a longer one is a failure of the call.
inline constexpr size_t ANSWER_BODY_MAX = 4 * 1024 * 1024;
// Redirects followed, only within the base's own scheme, host and port.
inline constexpr int MAX_REDIRECTS = 3;
// Deepest nesting of arrays and objects an answer may have.
inline constexpr int JSON_MAX_DEPTH = 256;

// The failure of an exchange with the service. what() is the message shown and
// logged; `status` the HTTP status of a refusal.
class TikTokLiveError : public std::runtime_error {
 public:
  explicit TikTokLiveError(const std::string& message, std::optional<int> status = std::nullopt)
      : std::runtime_error(message), status_(status) {}
  std::optional<int> status() const { return status_; }
  // Log in again (401, 403) rather than try again.
  bool needs_login() const { return status_ == 401 || status_ == 403; }

 private:
  std::optional<int> status_;
};

// The first member among `names` that is present and neither null, "", [] nor
// {}: every name at the top level of `payload`, then every name in its "data"
// object. Null when none.
Json pick(const Json& payload, std::initializer_list<std::string_view> names);

// What a refusal's body says, safe to log: the message fields of a JSON body
// (its first ERROR_BODY_MAX bytes), with `token` and bearer credentials masked,
// on one line, at most ERROR_DETAIL_MAX characters. Empty when nothing is said.
std::string error_detail(std::string_view body, std::string_view token = {});

// A successful answer's body as JSON: decoded with the charset of
// `content_type` (UTF-8 when none; UTF-8 and ISO-8859-1 are known), null when
// empty or blank. Throws Json::parse_error for anything else (an unknown
// charset, text that is not JSON, nesting deeper than JSON_MAX_DEPTH).
Json read_answer(std::string_view body, std::string_view content_type = {});

// The base that a replacement address gives, when it may be used: an https
// address, or an http address on a loopback host (127.0.0.0/8, ::1,
// "localhost"). Otherwise none, and one INFO line says why (never the value).
std::optional<std::string> usable_api_base(const std::string& value);

// Who the linked account is.
struct Account {
  std::string username;
  std::string application_status;
  std::optional<bool> can_go_live;
};

// One game category a live may be filed under.
struct Category {
  std::string id;  // empty for the added "Other"
  std::string name;
  bool operator==(const Category&) const = default;
};

// What a call sends besides its method and path: query parameters, and a form
// (sent URL-encoded) when given.
struct RequestOptions {
  std::vector<std::pair<std::string, std::string>> params;
  std::optional<std::vector<std::pair<std::string, std::string>>> data;
};

class TikTokLiveClient {
 public:
  // `api_base` loses its trailing "/". `http`: the outgoing client (its TLS
  // context verifies the service; its clock runs the time limit and the
  // pauses).
  explicit TikTokLiveClient(std::string token, std::string api_base = API_BASE(),
                            infra::HttpsClient http = infra::HttpsClient());

  const std::string& api_base() const { return _api_base; }

  // Exactly the two headers of every call: Authorization and User-Agent.
  std::vector<std::pair<std::string, std::string>> _headers() const;

  // One call: `path` (beginning with "/", already percent-encoded) under the
  // base. The answer's JSON, or null for an empty body. Throws
  // TikTokLiveError for a refusal, the time-out or a transport failure;
  // Json::parse_error for a successful answer that is not JSON; a
  // cancellation passes through. Nothing stays open afterwards.
  aio::Awaitable<Json> _request(std::string method, std::string path, RequestOptions options = {}) const;

  // GET /tiktok/info: the answer when it is an object, else {}.
  aio::Awaitable<Json> account_info() const;
  // The account's display name ("" when the service gives none).
  aio::Awaitable<std::string> username() const;
  // The account's name, LIVE application status and eligibility.
  aio::Awaitable<Account> account() const;
  // The categories matching `query` (trimmed, cut to 25 characters), in the
  // service's order, with "Other" last unless the service gave one. At most two
  // requests; the second attempt's failure is raised.
  aio::Awaitable<std::vector<Category>> search_categories(std::string query) const;

 private:
  std::string _token;
  std::string _api_base;
  infra::HttpsClient http_;
};

// The account's display name from an account_info answer.
std::string account_name(const Json& info);
// The account record from an account_info answer.
Account account_from(const Json& info);

}  // namespace qh::tiktok
