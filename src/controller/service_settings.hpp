#pragma once
// The hosts of the outside services and their access tokens, read from the
// environment (controller/core.cpp).
#include "tiktok/tiktok_live.hpp"

#include <string>

namespace qh {

// The hosts of the outside services and the access tokens sent in X-QH-Token.
// Settings, not constants: read at construction from the environment
// (QH_TWITCH_INGEST_HOST, QH_LOG_HOST, QH_STATS_HOST, QH_DELAY_SHARE_HOST,
// QH_TIKTOK_API_HOST, QH_TIKTOK_LOGIN_HOST, QH_LOG_UPLOAD_TOKEN, QH_STATS_TOKEN,
// QH_DELAY_PUSH_TOKEN); the maker's hosts and the tokens are empty unless set.
// Tokens never reach a log.
struct ServiceSettings {
  std::string twitch_ingest_host = "live.twitch.tv";
  std::string log_host;
  std::string stats_host;
  std::string delay_share_host;
  std::string tiktok_api_host{tiktok::DEFAULT_API_HOST};
  std::string tiktok_login_host{tiktok::DEFAULT_API_HOST};
  std::string log_upload_token;
  std::string stats_token;
  std::string delay_push_token;

  static ServiceSettings from_environment();
};

}  // namespace qh
