#pragma once
// TikTok LIVE operations of the controller for a test binary that stands its
// own in for the library's: include this header in exactly one file of that
// binary (its definitions take the place of the library's at link time). They
// record their calls and open the lives the test queues.
#include "controller/server.hpp"

#include <deque>
#include <string>
#include <vector>

namespace qh {

namespace tiktok_fake {
std::vector<std::string> calls;
// The lives the next provisionings open, in order; none left: provisioning fails.
std::deque<tiktok::TikTokSession> next_lives;
}  // namespace tiktok_fake

aio::Awaitable<void> StreamController::_provision_tiktok_if_needed() {
  tiktok_fake::calls.push_back("provision");
  if (!_has_tiktok_target() || _tiktok.session() || tiktok_fake::next_lives.empty()) co_return;
  _tiktok.session() = tiktok_fake::next_lives.front();
  tiktok_fake::next_lives.pop_front();
}

aio::Awaitable<void> StreamController::_end_tiktok_session(std::string reason) {
  if (!_tiktok.session()) co_return;
  _tiktok.session().reset();
  tiktok_fake::calls.push_back("end: " + reason);
}

}  // namespace qh
