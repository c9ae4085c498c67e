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
#include "aio/sync.hpp"
#include "aio/types.hpp"
#include "http/web_app.hpp"
#include "infra/https_client.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qh::http {
class HttpServer;
}

namespace qh::tiktok {

using Json = nlohmann::ordered_json;

// The live opened for the current broadcast.
struct TikTokSession {
  std::string id;
  std::string rtmp;
  std::string key;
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

// `text` on one line (control characters and runs of blanks as one blank,
// trimmed), cut to at most `max` characters (the last one then "…").
std::string one_line(std::string_view text, size_t max = ERROR_DETAIL_MAX);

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
  // Opens a live: POST /tiktok/stream/start with the form title,
  // device_platform ("win32", the service's wire contract), category and
  // audience_type ("0" when empty). Its identifier, RTMP address and key.
  // Throws TikTokLiveError for an answer without one of them; a live the
  // answer names without its address or key is ended first (the end's own
  // failure is absorbed).
  aio::Awaitable<TikTokSession> start(std::string title, std::string category_id = {},
                                      std::string audience_type = "0") const;
  // Ends the live `stream_id` (percent-encoded into the path, "/" included).
  // True when the answer's "success" is true or the answer is empty.
  aio::Awaitable<bool> end(std::string stream_id) const;

 private:
  std::string _token;
  std::string _api_base;
  infra::HttpsClient http_;
};

// The account's display name from an account_info answer.
std::string account_name(const Json& info);
// The account record from an account_info answer.
Account account_from(const Json& info);

// A live setting's value as text: a string unchanged; "" for an empty value
// (null, false, 0, "", [], {}); an integer its digits; anything else its JSON
// text (true gives "true", 1.5 gives "1.5", [1] gives "[1]").
std::string setting_text(const Json& value);

// ---- the browser login ------------------------------------------------------------

// The login page: https://<host>/slobs/login.
inline constexpr std::string_view LOGIN_PATH = "/slobs/login";
std::string LOGIN_BASE(std::string_view host = DEFAULT_API_HOST);
// How long wait_for_token waits for the browser's return by default.
inline constexpr double LOGIN_TIMEOUT_S = 180.0;
// The page the callback server answers, with the slots {title} and {message}.
extern const std::string_view CALLBACK_PAGE;
inline constexpr std::string_view PAGE_SUCCESS_TITLE = "Compte connecté";
inline constexpr std::string_view PAGE_SUCCESS_MESSAGE = "Tu peux fermer cet onglet et revenir dans Quillhaven.";
inline constexpr std::string_view PAGE_FAILURE_TITLE = "Connexion échouée";
inline constexpr std::string_view PAGE_FAILURE_MESSAGE = "Retourne dans Quillhaven et réessaie.";
std::string callback_page(std::string_view title, std::string_view message);

// The challenge of a verifier: Base64url (no padding) of its SHA-256.
std::string pkce_challenge(std::string_view verifier);
// A new (verifier, challenge) pair: 64 random bytes as Base64url without
// padding (86 characters), and its challenge (43 characters).
std::pair<std::string, std::string> make_pkce();
// The login address, written out by hand: the flags "tiktok" and
// "force_verify" carry no value.
std::string build_login_url(int port, std::string_view challenge, std::string_view login_base = LOGIN_BASE());

// One browser login: a callback server on loopback for the browser's return,
// the wait for it and the exchange of the code for the token.
//
//   auto flow = std::make_shared<LoginFlow>(ex);
//   std::string url = co_await flow->start();     // give it to the browser
//   std::string token = co_await flow->wait_for_token();
//   co_await flow->close();                        // always, also after a failure
//
// The verifier, the code, the token and the callback address reach no log
// line and no error text; the callback server logs no request.
class LoginFlow {
 public:
  // On the running loop `ex`. `http` makes the exchange; its clock also bounds
  // the wait.
  explicit LoginFlow(const aio::Executor& ex, std::string host = "127.0.0.1", std::string api_base = API_BASE(),
                     std::string login_base = LOGIN_BASE(), infra::HttpsClient http = infra::HttpsClient());
  ~LoginFlow();
  LoginFlow(const LoginFlow&) = delete;
  LoginFlow& operator=(const LoginFlow&) = delete;

  // Opens the callback server on the host at a port the system picks; returns
  // the login address. A failure to listen passes out unchanged.
  aio::Awaitable<std::string> start();
  // The handler of GET "/" (the browser's return).
  http::Response _on_callback(const http::Request& request);
  // The token. Throws TikTokLiveError for a refusal, no return within
  // `timeout` or a refused exchange; the exchange's own failures (transport:
  // aio::StreamError, its time limit: aio::TimeoutError, JSON) pass out. The
  // wait leaves the result pending when it times out or is cancelled.
  aio::Awaitable<std::string> wait_for_token(double timeout = LOGIN_TIMEOUT_S);
  aio::Awaitable<std::string> _exchange(std::string code);
  // Cancels a pending result and stops the callback server. Idempotent; a
  // second caller while one is under way waits for the same end.
  aio::Awaitable<void> close();

  // The browser's return has not decided the login yet.
  bool result_pending() const;
  const std::string& _verifier_() const { return _verifier; }
  const std::string& _challenge_() const { return _challenge; }

  int port = 0;
  std::string login_url;

  struct Slot;

 private:
  aio::Executor ex_;
  std::string _host;
  std::string _api_base;
  std::string _login_base;
  std::string _verifier;
  std::string _challenge;
  std::shared_ptr<http::HttpServer> _runner;
  std::shared_ptr<Slot> _code;
  infra::HttpsClient http_;
  bool closing_ = false;
  aio::Event closed_;
};

}  // namespace qh::tiktok
