// TEMPORARY: stand-ins for operations of relay routing and delay control that
// land on other branches; removed when those are merged.
#include "controller/server.hpp"

#include <openssl/rand.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace qh {

std::string StreamController::_unique_target_id(const Json& wanted, const std::vector<RelayTarget>& existing) {
  auto taken = [&](const std::string& id) {
    return std::any_of(existing.begin(), existing.end(), [&](const RelayTarget& t) { return t.id == id; });
  };
  if (wanted.is_string()) {
    const auto& w = wanted.get_ref<const std::string&>();
    const bool valid = !w.empty() && w.size() <= 32 && std::all_of(w.begin(), w.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
    if (valid && !taken(w)) return w;
  }
  for (;;) {
    unsigned char b[4];
    if (RAND_bytes(b, 4) != 1) throw std::runtime_error("no random bytes");
    std::string id = fmt::format("{:02x}{:02x}{:02x}{:02x}", b[0], b[1], b[2], b[3]);
    if (!taken(id)) return id;
  }
}

bool StreamController::_is_twitch_url(const std::string& url) { return url.find("twitch.tv") != std::string::npos; }

int64_t StreamController::_standby_target_ms() {
  if (!_instant_delay.enabled) return 0;
  return static_cast<int64_t>(std::min<double>(_instant_delay.preload_s, buffer_seconds) * 1000);
}

}  // namespace qh
