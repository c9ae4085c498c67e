#pragma once
// Open-descriptor limit: the Linux layer of a Windows process's handle room.
//
// Windows gives a process room for some sixteen million handles; Linux starts a
// process with a soft limit of open descriptors (often 1,024) under a hard
// limit that the process may raise it to itself. Every socket counts, so the
// process raises its soft limit to the hard one at start, and the HTTP server
// sizes its connection bound from what the limit is then.
#include <cstdint>
#include <optional>

namespace qh::platform {

struct DescriptorLimit {
  uint64_t soft = 0;
  uint64_t hard = 0;
};

// The process's limit of open descriptors now, or none when it cannot be read.
std::optional<DescriptorLimit> descriptor_limit();

// Raises the soft limit to the hard limit (to the kernel's ceiling
// fs.nr_open when the hard limit is unlimited). Returns the limit in force
// afterwards; when the raise is refused, the limit as it was.
std::optional<DescriptorLimit> raise_descriptor_limit();

}  // namespace qh::platform
