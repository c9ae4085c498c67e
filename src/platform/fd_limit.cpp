#include "platform/fd_limit.hpp"

#include <sys/resource.h>

#include <fstream>

namespace qh::platform {

namespace {

// The most descriptors one process may have open (fs.nr_open).
std::optional<uint64_t> kernel_ceiling() {
  std::ifstream in("/proc/sys/fs/nr_open");
  uint64_t value = 0;
  if (in >> value && value > 0) return value;
  return std::nullopt;
}

}  // namespace

std::optional<DescriptorLimit> descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return std::nullopt;
  return DescriptorLimit{static_cast<uint64_t>(lim.rlim_cur), static_cast<uint64_t>(lim.rlim_max)};
}

std::optional<DescriptorLimit> raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return std::nullopt;
  rlim_t target = lim.rlim_max;
  if (target == RLIM_INFINITY) {
    // The kernel refuses a soft limit above fs.nr_open.
    const auto ceiling = kernel_ceiling();
    if (!ceiling) return descriptor_limit();
    target = static_cast<rlim_t>(*ceiling);
  }
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < target) {
    rlimit raised = lim;
    raised.rlim_cur = target;
    (void)::setrlimit(RLIMIT_NOFILE, &raised);  // refused: the limit stays as it was
  }
  return descriptor_limit();
}

}  // namespace qh::platform
