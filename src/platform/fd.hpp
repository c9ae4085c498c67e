#pragma once
// A file descriptor owned by one scope: closed by the destructor.
//   platform::Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
//   if (fd.get() < 0) ...;
#include <unistd.h>

#include <utility>

namespace qh::platform {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result (the destructor then does nothing).
  int close() { return ::close(std::exchange(fd_, -1)); }
  // Hands the descriptor over to the caller, who closes it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace qh::platform
