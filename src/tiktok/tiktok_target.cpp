// Whether a TikTok live is needed: the one question about TikTok LIVE that
// relay management asks besides opening and ending the live; and the lock that
// serialises the opening and the ending (held by the TikTok component); and the
// service client for the current token.
#include "controller/server.hpp"

#include <algorithm>

namespace qh {

bool StreamController::_has_tiktok_target() {
  if (!_multistream_mode()) return false;
  return std::any_of(_relay_targets.begin(), _relay_targets.end(),
                     [](const RelayTarget& t) { return t.provider == "tiktok" && t.enabled; });
}

aio::Lock& StreamController::_tiktok_lock() { return _tiktok.lock(); }

std::shared_ptr<tiktok::TikTokLiveClient> StreamController::_tiktok_client() {
  return std::make_shared<tiktok::TikTokLiveClient>(
      _tiktok_token, _tiktok.api_base().value_or(tiktok::API_BASE(_services.tiktok_api_host)), _https_client());
}

}  // namespace qh
