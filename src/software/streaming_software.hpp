#pragma once
// Inspection of the broadcasting software's own settings and process.
#include <array>
#include <string_view>

namespace qh::software {

// The broadcasting-software choices the user can make.
inline constexpr std::array<std::string_view, 3> SOFTWARES = {"obs", "slobs", "other"};

// The cached detection of the broadcasting software. Constructing it reads no
// file: it starts with an empty file cache and a process list that counts as
// stale.
class SoftwareWatcher {
 public:
  SoftwareWatcher() = default;
};

}  // namespace qh::software
