// The service client: one request routine through which every call goes, and
// the account and category calls.
#include "tiktok/tiktok_live.hpp"

#include "aio/errors.hpp"
#include "aio/log.hpp"
#include "aio/timeout.hpp"
#include "infra/pyfmt.hpp"
#include "infra/text.hpp"
#include "infra/unicode_text.hpp"

#include "http/http_server.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <stdexcept>

namespace qh::tiktok {

namespace {

// Speaks to the service for one account, and obtains the token needed for that. The client's calls
// share one request routine, which adds the token and turns refusals and transport failures into
// TikTokLiveError; the methods above it pick names, categories and lives out of the JSON. The
// login makes a PKCE pair, serves the browser's return on a local port and exchanges the received
// code for a token. It runs in the order start, wait_for_token, close, and close is also due after
// a failed start. The server's handler, the waiter and close share one Slot, which carries the
// result between them.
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
  // A base that cannot be parsed gets no plain http either.
  auto parsed = boost::urls::parse_uri(base);
  return parsed && starts_path(*parsed) && is_loopback_http(*parsed);
}

// Name=value pairs joined by "&", each side percent-encoded but for the
// unreserved characters (so "+", "&" and "=" in a value stay data); a blank as
// "+" in a form, as "%20" in a query.
std::string encode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs, bool form) {
  boost::urls::encoding_opts opts;
  // "a b&c" becomes "a+b%26c" in a form and "a%20b%26c" in a query; a real "+" is written %2B in
  // both, so it cannot be taken for a blank.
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

// A call to the service at `api_base`: a fresh connection without proxy, the
// one time limit, redirects only within its origin, a bounded answer; plain
// http only to a loopback base.
infra::HttpsRequest service_request(std::string method, std::string url, const std::string& api_base) {
  infra::HttpsRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.use_proxy = false;
  req.total_timeout = REQUEST_TIMEOUT_S;
  req.max_redirects = MAX_REDIRECTS;
  req.same_origin_redirects = true;
  // Judged by the base and not by the url, as both callers build the url by appending to that
  // base.
  req.allow_http = allows_plain_http(api_base);
  req.body_limit = ANSWER_BODY_MAX;
  return req;
}

}  // namespace

std::string API_BASE(std::string_view host) { return "https://" + std::string(host) + std::string(API_PATH); }

// Gives an accepted value back unchanged, with any final slash; the client and the login strip
// that themselves. https may name any host, http only this machine.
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
  // The line tells the reason but not the refused value.
  logger()->info("TikTok : QH_TIKTOK_API_BASE ignorée ({}) : adresse par défaut du service", reason);
  return std::nullopt;
}

// Final slashes are dropped because the paths appended later begin with one.
TikTokLiveClient::TikTokLiveClient(std::string token, std::string api_base, infra::HttpsClient http)
    : _token(std::move(token)), _api_base(std::move(api_base)), http_(std::move(http)) {
  while (!_api_base.empty() && _api_base.back() == '/') _api_base.pop_back();
}

std::vector<std::pair<std::string, std::string>> TikTokLiveClient::_headers() const {
  return {{"Authorization", "Bearer " + _token}, {"User-Agent", std::string(USER_AGENT)}};
}

// The one way to the service for the calls of this class. Returns the parsed answer, null for a
// blank one, and throws TikTokLiveError for a refusal or a failed transport.
aio::Awaitable<Json> TikTokLiveClient::_request(std::string method, std::string path, RequestOptions options) const {
  infra::HttpsRequest req = service_request(method, with_params(_api_base + path, options.params), _api_base);
  req.headers = _headers();
  // The presence of data makes the body a form, even when its list is empty.
  if (options.data) {
    req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    req.body = encode_pairs(*options.data, true);
  }
  // The body of a refusal is wanted for error_detail, which reads no more than this.
  req.error_peek = ERROR_BODY_MAX;
  // A cancellation of the caller passes through; nothing stays open.
  infra::HttpsResult res = co_await http_.request(std::move(req));
  // Names the call in error texts by method and path alone, so the query stays out of them. This
  // is why method was copied into the request and not moved.
  const std::string call = method + " " + path;
  // The status travels in the exception beside the text; the transport failures below have none to
  // give.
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
  // A body that is not readable JSON leaves as a Json::exception, not as a TikTokLiveError, so the
  // retry in search_categories does not cover it.
  co_return read_answer(res.body, res.content_type);
}

aio::Awaitable<Json> TikTokLiveClient::account_info() const {
  Json answer = co_await _request("GET", "/tiktok/info");
  // An answer of another type becomes an empty object, in which the callers simply find nothing.
  co_return answer.is_object() ? answer : Json::object();
}

// The name may be a plain member or sit in an object. {"data":{"user":{"username":"abc"}}} has no
// direct name, so "user" is picked, and "abc" is then picked out of it. Gives "" when nothing
// fits.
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
  // The status comes either as a plain text or as an object that holds it.
  const Json status = application.is_object() ? pick(application, {"status", "state"}) : application;
  if (status.is_string()) account.application_status = status.get<std::string>();
  const Json can = pick(info, {"can_be_live", "can_go_live"});
  // False is not an empty value for pick, so a clear no gets here. A missing or non-boolean member
  // leaves the optional empty, which means unknown.
  if (can.is_boolean()) account.can_go_live = can.get<bool>();
  return account;
}

aio::Awaitable<std::string> TikTokLiveClient::username() const { co_return account_name(co_await account_info()); }

aio::Awaitable<Account> TikTokLiveClient::account() const { co_return account_from(co_await account_info()); }

// Asks at most twice, with a pause between. The second try follows a TikTokLiveError or an empty
// list for a non-empty query; a failure of the second try is raised.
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
      // Only noted, since the pause is a co_await and that is not allowed in a catch handler.
      failed = true;
    }
    if (failed) {
      co_await http_.clock().sleep(CATEGORY_RETRY_S);
      continue;
    }
    raw = pick(answer, {"categories"});
    if (raw.is_null()) raw = Json::array();
    // An empty result for an empty query is accepted at once.
    if (!raw.empty() || trimmed.empty() || attempt == 1) break;
    co_await http_.clock().sleep(CATEGORY_RETRY_S);
  }
  std::vector<Category> list;
  if (raw.is_array()) {
    for (const Json& element : raw) {
      if (!element.is_object()) continue;
      // The id may be missing and becomes "" then, but an entry without a text label is left out
      // below.
      const Json id = pick(element, {"game_mask_id", "id"});
      const Json label = pick(element, {"full_name", "name", "title"});
      if (!label.is_string() || label.get_ref<const std::string&>().empty()) continue;
      list.push_back({id.is_null() ? std::string() : pyfmt::py_str(id), label.get<std::string>()});
    }
  }
  // "Other" is added unless the service sent it in some casing, so the list returned is never
  // empty.
  const bool has_other =
      std::any_of(list.begin(), list.end(), [](const Category& c) { return text::ascii_lower(c.name) == "other"; });
  if (!has_other) list.push_back({"", "Other"});
  co_return list;
}

namespace {

// Present and true in the boolean sense: not null, false, 0, "", [] or {}.
bool truthy(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
  return true;
}

}  // namespace

// Opens a live and returns it only when id, server and key are all there. An answer that lacks one
// counts as a failure, and the live it may have opened is ended first.
aio::Awaitable<TikTokSession> TikTokLiveClient::start(std::string title, std::string category_id,
                                                      std::string audience_type) const {
  RequestOptions options;
  options.data = std::vector<std::pair<std::string, std::string>>{
      {"title", title},
      {"device_platform", "win32"},
      {"category", category_id},
      {"audience_type", audience_type.empty() ? std::string("0") : audience_type}};
  const Json answer = co_await _request("POST", "/tiktok/stream/start", std::move(options));
  const Json id = pick(answer, {"id", "stream_id"});
  const Json rtmp = pick(answer, {"rtmp", "rtmp_url", "server"});
  const Json key = pick(answer, {"key", "stream_key"});
  std::string missing;
  // Collects the labels for the error, for example "rtmp, key" when only the id came back.
  for (const auto& [label, value] : {std::pair<const char*, const Json*>{"id", &id}, {"rtmp", &rtmp}, {"key", &key}}) {
    if (truthy(*value)) continue;
    if (!missing.empty()) missing += ", ";
    missing += label;
  }
  if (!missing.empty()) {
    // A live the service opened without telling where to publish would stay
    // on air with nobody to end it.
    if (truthy(id)) {
      try {
        co_await end(pyfmt::py_str(id));
      } catch (const aio::Cancelled&) {
        throw;
      } catch (const std::exception& e) {
        // A failed end is only logged, so that the caller still gets the error below, which names
        // what was missing.
        logger()->warn("TikTok : fin du live incomplet impossible ({})", aio::kind_name(e));
      }
    }
    throw TikTokLiveError("démarrage sans " + missing + " dans la réponse");
  }
  // An id sent as a number becomes text here, the form in which end takes it.
  co_return TikTokSession{pyfmt::py_str(id), pyfmt::py_str(rtmp), pyfmt::py_str(key)};
}

// The id is encoded because it has to stay one segment of the path: "a/b" is sent as "a%2Fb".
aio::Awaitable<bool> TikTokLiveClient::end(std::string stream_id) const {
  const std::string path = "/tiktok/stream/" + boost::urls::encode(stream_id, boost::urls::unreserved_chars) + "/end";
  const Json answer = co_await _request("POST", path);
  // A blank body, {} or [] is taken as success. Any other answer has to carry a true "success", in
  // itself or in its "data".
  if (answer.is_null() || ((answer.is_object() || answer.is_array()) && answer.empty())) co_return true;
  co_return truthy(pick(answer, {"success"}));
}

// ---- the browser login ------------------------------------------------------------

namespace {

// Base64url without padding: OpenSSL's Base64, then the URL alphabet.
std::string base64url(const unsigned char* bytes, size_t size) {
  // Room for the padded form: 64 bytes give 88 characters, of which 86 are left without the "==".
  // EVP_EncodeBlock also writes a final zero, which falls on the string's own terminator.
  std::string out(4 * ((size + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(size));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

}  // namespace

std::string LOGIN_BASE(std::string_view host) { return "https://" + std::string(host) + std::string(LOGIN_PATH); }

// Both placeholders have to stay in the page, since callback_page replaces at whatever position
// find returns and would throw if one were gone.
const std::string_view CALLBACK_PAGE =
    "<!doctype html>\n"
    "<html lang=\"fr\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<title>Quillhaven</title>\n"
    "<style>\n"
    "body{font-family:system-ui,sans-serif;background:#0f1115;color:#e8eaed;"
    "display:flex;align-items:center;justify-content:center;height:100vh;margin:0}\n"
    "div{text-align:center;max-width:28rem;padding:2rem}\n"
    "h1{font-size:1.25rem;margin:0 0 .5rem}\n"
    "p{color:#9aa0a6;margin:0}\n"
    "</style>\n"
    "</head>\n"
    "<body><div><h1>{title}</h1><p>{message}</p></div></body>\n"
    "</html>\n";

std::string callback_page(std::string_view title, std::string_view message) {
  std::string page(CALLBACK_PAGE);
  // 7 and 9 are the lengths of the placeholders. The texts go in without escaping; the callers
  // here pass fixed ones, and the reason sent with a refusal does not reach the page.
  page.replace(page.find("{title}"), 7, title);
  page.replace(page.find("{message}"), 9, message);
  return page;
}

// The S256 form of PKCE: the hash is taken over the verifier's text, not over the random bytes
// behind it. Its 32 bytes give 43 characters.
std::string pkce_challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url(digest, sizeof digest);
}

std::pair<std::string, std::string> make_pkce() {
  unsigned char bytes[64];
  // Without random bytes the verifier could be guessed, so the login fails here instead of going
  // on with the buffer as it is. The 64 bytes give a verifier of 86 characters, within the 43 to
  // 128 that PKCE allows.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no secure random bytes");
  std::string verifier = base64url(bytes, sizeof bytes);
  // Computed before the verifier is moved into the result.
  std::string challenge = pkce_challenge(verifier);
  return {std::move(verifier), std::move(challenge)};
}

// Only the challenge goes out with the browser; the verifier is kept back for _exchange. The port
// is that of the local server, and login_base must not have a query yet, because one is begun
// here.
std::string build_login_url(int port, std::string_view challenge, std::string_view login_base) {
  std::string url(login_base);
  url += "?skip_splash=true&external=electron&tiktok&force_verify&origin=slobs&port=";
  url += std::to_string(port);
  url += "&code_challenge=";
  url += boost::urls::encode(challenge, boost::urls::unreserved_chars);
  url += "&code_flow=true";
  return url;
}

// The one-shot result of the browser's return: decided at most once.
struct LoginFlow::Slot {
  enum class State { pending, code, refused, cancelled };
  State state = State::pending;
  std::string code;
  std::string refusal;
  aio::Event decided;

  // The state is set before the event, so a woken waiter finds it final. Callers test for pending
  // first and fill in code or refusal before the call; nothing is checked here.
  void decide(State to) {
    state = to;
    decided.set();
  }
};

namespace {

http::Response answer_return(LoginFlow::Slot& slot, const http::Request& request) {
  using State = LoginFlow::Slot::State;
  // A code wins over an error when a request carries both.
  const std::string code = request.param("code").value_or("");
  http::Response page;
  page.content_type = "text/html; charset=utf-8";
  if (!code.empty()) {
    // Only the first return counts. A reloaded page gets the same text again but changes nothing.
    if (slot.state == State::pending) {
      slot.code = code;
      slot.decide(State::code);
    }
    page.body = callback_page(PAGE_SUCCESS_TITLE, PAGE_SUCCESS_MESSAGE);
    return page;
  }
  std::string reason = request.param("error").value_or("");
  if (reason.empty()) reason = "aucun code reçu";
  if (slot.state == State::pending) {
    // The reason comes from whoever called: one line, and the whole message
    // within the detail bound.
    const std::string head = "connexion refusée (";
    // Counted in characters, not bytes: the head takes 19 and the closing bracket 1, so the reason
    // gets ERROR_DETAIL_MAX less 20.
    slot.refusal = head + one_line(reason, ERROR_DETAIL_MAX - text::count_chars(head) - 1) + ")";
    slot.decide(State::refused);
  }
  page.body = callback_page(PAGE_FAILURE_TITLE, PAGE_FAILURE_MESSAGE);
  return page;
}

// Slot and request are taken by value, so the coroutine owns what it reads even if it runs after
// the handler's call has returned.
aio::Awaitable<http::Response> serve_return(std::shared_ptr<LoginFlow::Slot> slot, http::Request request) {
  co_return answer_return(*slot, request);
}

}  // namespace

LoginFlow::LoginFlow(const aio::Executor& ex, std::string host, std::string api_base, std::string login_base,
                     infra::HttpsClient http)
    : ex_(ex),
      _host(std::move(host)),
      _api_base(std::move(api_base)),
      _login_base(std::move(login_base)),
      _code(std::make_shared<Slot>()),
      http_(std::move(http)) {
  while (!_api_base.empty() && _api_base.back() == '/') _api_base.pop_back();
  // Made once for each flow, because the verifier sent in the exchange must match the challenge in
  // the login address.
  std::tie(_verifier, _challenge) = make_pkce();
}

LoginFlow::~LoginFlow() = default;

bool LoginFlow::result_pending() const { return _code->state == Slot::State::pending; }

// Starts the local server and returns the address for the browser. The address can only be built
// after listen, when the port is known.
aio::Awaitable<std::string> LoginFlow::start() {
  auto app = std::make_shared<http::WebApp>();
  // The route holds the slot and not the flow, so a late request cannot reach a flow that is gone.
  app->add_route("GET", "/", [slot = _code](const http::Request& r) { return serve_return(slot, r); });
  http::HttpServer::Options options;
  options.header_limit = 8 * 1024;
  options.max_connections = 16;
  // Recorded first, so that close() also cleans up after a failed listen.
  _runner = http::HttpServer::create(ex_, app, options);
  // Port 0 lets the system choose a free one, which is read back on the next line.
  _runner->listen(_host, 0);
  port = _runner->port();
  login_url = build_login_url(port, _challenge, _login_base);
  logger()->info("TikTok: attente du retour de connexion sur le port {}", port);
  co_return login_url;
}

http::Response LoginFlow::_on_callback(const http::Request& request) { return answer_return(*_code, request); }

aio::Awaitable<std::string> LoginFlow::wait_for_token(double timeout) {
  // The slot is only watched: a time-out or a cancellation leaves it as it is.
  std::shared_ptr<Slot> slot = _code;
  // The browser may have returned before anyone waits; the result is then used at once.
  if (slot->state == Slot::State::pending) {
    try {
      co_await aio::with_timeout(slot->decided.wait(), timeout, http_.clock());
    } catch (const aio::TimeoutError&) {
      // The slot is still pending after this, until close() marks it cancelled.
      throw TikTokLiveError("connexion abandonnée (aucun retour du navigateur)");
    }
  }
  switch (slot->state) {
    case Slot::State::refused:
      throw TikTokLiveError(slot->refusal);
    // close() was called during the wait. This is passed on as a cancellation, not as a failed
    // login.
    case Slot::State::cancelled:
    case Slot::State::pending:
      throw aio::Cancelled();
    case Slot::State::code:
      break;
  }
  co_return co_await _exchange(slot->code);
}

// Trades the code for the token. The verifier proves that the request comes from the one who began
// the login, and there is no Authorization header, since no token exists yet.
aio::Awaitable<std::string> LoginFlow::_exchange(std::string code) {
  infra::HttpsRequest req = service_request(
      "GET", with_params(_api_base + "/auth/data", {{"code_verifier", _verifier}, {"code", code}}), _api_base);
  req.headers = {{"User-Agent", std::string(USER_AGENT)}};
  // The body of a refusal is not used here; the error names just the status.
  req.error_peek = 0;
  infra::HttpsResult res = co_await http_.request(std::move(req));
  // Stricter than _request, which takes any status below 400: only a 200 is expected to bring a
  // token.
  if (res.ok() && res.status != 200) {
    throw TikTokLiveError("échange du code refusé (HTTP " + std::to_string(res.status) + ")", res.status);
  }
  if (!res.ok()) {
    // The transport's own failure, without its text (which may name the address).
    if (res.failure == aio::ErrorKind::timeout) throw aio::TimeoutError("GET /auth/data");
    throw aio::StreamError(*res.failure, {}, "GET /auth/data : " + res.kind_name());
  }
  const Json answer = read_answer(res.body, res.content_type);
  // An answer that is not an object counts as one without a token and ends in the error below.
  const Json token = answer.is_object() ? pick(answer, {"oauth_token", "api_token", "token"}) : Json();
  if (!token.is_string() || token.get_ref<const std::string&>().empty()) {
    throw TikTokLiveError("réponse sans jeton d'authentification");
  }
  co_return token.get<std::string>();
}

// May be called more than once, also at the same time: the first call stops the server and the
// others wait until it is done.
aio::Awaitable<void> LoginFlow::close() {
  // Comes first, so that wait_for_token wakes up before the server is stopped. A result already
  // decided is kept.
  if (_code->state == Slot::State::pending) _code->decide(Slot::State::cancelled);
  if (closing_) {
    co_await closed_.wait();
    co_return;
  }
  closing_ = true;
  // The local copy keeps the server alive while its stop is awaited.
  if (auto runner = _runner) {
    try {
      co_await runner->stop();
    } catch (const aio::Cancelled&) {
      _runner = nullptr;
      // Has to be set on this way out too, or the other callers of close() would wait for ever.
      closed_.set();
      throw;
    } catch (const std::exception&) {
      // An ordinary failure of the stop is of no consequence here.
    }
    _runner = nullptr;
  }
  closed_.set();
}

}  // namespace qh::tiktok
