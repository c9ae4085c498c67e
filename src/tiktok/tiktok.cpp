// The TikTok component's own operations (opening and ending a live:
// tiktok_provision.cpp, on the controller).
#include "tiktok/tiktok.hpp"

#include <utility>

namespace qh::tiktok {

void TikTok::forget_account() {
  session_.reset();
  account_ = AccountStatus{};
}

aio::Awaitable<void> TikTok::end_tasks() {
  for (aio::Task* task : {&refresh_task_, &login_task_}) {
    task->cancel();
    co_await task->wait();
  }
  if (auto login = std::exchange(login_, nullptr)) co_await login->close();
}

}  // namespace qh::tiktok
