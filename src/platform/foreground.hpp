#pragma once
// Bringing a window forward, as an order of window operations that the GTK
// window module carries out and a test can record.
//
//   qh::platform::force_foreground(gtk_ops, token);
#include <exception>
#include <optional>
#include <string>

namespace qh::platform {

// The window operations, each on one window; a failure may be thrown.
struct ForegroundOps {
  virtual ~ForegroundOps() = default;
  virtual void deiconify() = 0;
  virtual void show() = 0;
  virtual void raise() = 0;
  // The activation token a later start handed over, before the present.
  virtual void set_startup_id(const std::string& token) = 0;
  virtual void present() = 0;
  // Asks for attention; the window manager clears it when the window takes
  // the focus.
  virtual void set_urgency_hint() = 0;
};

// Un-minimises, shows, raises and presents the window (with `token` first
// when there is one), then asks for attention. Every step runs whatever the
// earlier ones did; the first failure is passed on once all have run.
inline void force_foreground(ForegroundOps& ops, const std::optional<std::string>& token) {
  std::exception_ptr first;
  auto step = [&](auto&& fn) {
    try {
      fn();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  };
  step([&] { ops.deiconify(); });
  step([&] { ops.show(); });
  step([&] { ops.raise(); });
  step([&] {
    if (token && !token->empty()) ops.set_startup_id(*token);
    ops.present();
  });
  step([&] { ops.set_urgency_hint(); });
  if (first) std::rethrow_exception(first);
}

}  // namespace qh::platform
