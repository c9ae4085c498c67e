#pragma once
// TikTok LIVE: the account, the login flow and the live that the controller
// opens for a TikTok destination.
#include "aio/types.hpp"

#include <string>

namespace qh::tiktok {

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

}  // namespace qh::tiktok
