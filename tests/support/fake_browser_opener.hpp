#pragma once
// A default browser for tests: records every address it is asked to open and
// answers as told.
//   auto opener = std::make_shared<support::FakeBrowserOpener>();
//   seams.browser_opener = opener;
#include "platform/browser_open.hpp"

#include <string>
#include <vector>

namespace qh::support {

class FakeBrowserOpener final : public platform::BrowserOpener {
 public:
  aio::Awaitable<bool> open(std::string url) override {
    urls.push_back(std::move(url));
    co_return answer;
  }
  std::vector<std::string> urls;
  bool answer = true;
};

}  // namespace qh::support
