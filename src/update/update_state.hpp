#pragma once
// UpdateState: the controller's component for the self-update: the update on
// offer and how the program is installed. The desktop shell's threads replace
// either whole; the loop reads them. Any thread.
#include "aio/shared_slot.hpp"
#include "update/pending_update.hpp"
#include "update/shared_check.hpp"

#include <memory>
#include <optional>

namespace qh::update {

class UpdateState {
 public:
  // The update on offer; null when none.
  std::shared_ptr<const PendingUpdate> pending() const { return pending_.load(); }
  void set_pending(std::shared_ptr<const PendingUpdate> record) { pending_.store(std::move(record)); }
  // The install mode; none until the desktop shell sets it.
  std::optional<InstallMode> install_mode() const {
    auto mode = install_mode_.load();
    return mode ? std::optional<InstallMode>(*mode) : std::nullopt;
  }
  void set_install_mode(InstallMode mode) { install_mode_.store(std::make_shared<const InstallMode>(std::move(mode))); }
  // The manual update check in flight, shared by concurrent requests (event loop only).
  SharedCheck& manual_check() { return manual_check_; }

 private:
  aio::SharedSlot<const PendingUpdate> pending_;
  aio::SharedSlot<const InstallMode> install_mode_;
  SharedCheck manual_check_;
};

}  // namespace qh::update
