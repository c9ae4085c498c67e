#pragma once
// TikTok: the controller's component for TikTok LIVE. It holds the live opened
// for the current broadcast, what the account status last said, the login in
// progress and the tasks of the account refresh and the login; the
// controller's stop ends those tasks through it. The profile-scoped account
// settings (token, user name, title, category, audience) stay with the
// settings.
//
// It knows nothing of the controller: the operations that open and end a live
// are the controller's (they reach its relays and destinations).
#include "aio/sync.hpp"
#include "aio/task.hpp"
#include "aio/types.hpp"
#include "platform/browser_open.hpp"
#include "tiktok/tiktok_live.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qh::tiktok {

// What the last account status said. Event loop only.
struct AccountStatus {
  std::string last_error;
  std::string last_error_code;
  std::optional<bool> can_go_live;
  std::string application_status;
};

class TikTok {
 public:
  // The live opened for the current broadcast; none while no live is open.
  std::optional<TikTokSession>& session() { return session_; }
  const std::optional<TikTokSession>& session() const { return session_; }
  AccountStatus& account() { return account_; }
  const AccountStatus& account() const { return account_; }
  // The service base that replaces the real one (from the environment); none
  // for the real one. A value that may not be used (see usable_api_base) is
  // ignored, with one INFO line.
  const std::optional<std::string>& api_base() const { return api_base_; }
  void set_api_base(const std::string& base) { api_base_ = usable_api_base(base); }
  // Serialises the openings of a live; made on first use.
  aio::Lock& lock() {
    if (!lock_) lock_ = std::make_unique<aio::Lock>();
    return *lock_;
  }
  bool has_lock() const { return lock_ != nullptr; }
  // Moves on at every end of the live (also when none is open), with the
  // reason of that end: an opening that was under way meanwhile ends what it
  // opened.
  uint64_t end_generation() const { return end_generation_; }
  const std::string& last_end_reason() const { return last_end_reason_; }
  void note_end(std::string reason) {
    ++end_generation_;
    last_end_reason_ = std::move(reason);
  }

  // The default browser, which the login opens its address in.
  const std::shared_ptr<platform::BrowserOpener>& opener() const { return opener_; }
  void set_opener(std::shared_ptr<platform::BrowserOpener> opener) { opener_ = std::move(opener); }
  // The address the login's callback server binds (loopback; tests may name
  // another to make the bind fail).
  const std::string& login_host() const { return login_host_; }
  void set_login_host(std::string host) { login_host_ = host.empty() ? "127.0.0.1" : std::move(host); }

  // The login in progress and its task.
  std::shared_ptr<LoginFlow>& login() { return login_; }
  aio::Task& login_task() { return login_task_; }
  aio::Task& refresh_task() { return refresh_task_; }

  // A profile switch: the live is forgotten (not ended) and the account
  // status with it.
  void forget_account();

  // Cancels and awaits the refresh task, then the login task, then closes a
  // pending login; a failure of that close is raised once both tasks ended.
  aio::Awaitable<void> end_tasks();

 private:
  std::optional<TikTokSession> session_;
  AccountStatus account_;
  std::optional<std::string> api_base_;
  std::unique_ptr<aio::Lock> lock_;
  uint64_t end_generation_ = 0;
  std::string last_end_reason_;
  std::shared_ptr<platform::BrowserOpener> opener_;
  std::string login_host_ = "127.0.0.1";
  std::shared_ptr<LoginFlow> login_;
  aio::Task login_task_;
  aio::Task refresh_task_;
};

}  // namespace qh::tiktok
