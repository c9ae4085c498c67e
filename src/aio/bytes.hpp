#pragma once
// Bytes: the one vocabulary of the units that work on bytes alone (tag and
// metadata codecs), without the event loop's headers that aio/types.hpp brings.
#include <cstdint>
#include <memory>
#include <vector>

namespace qh {
using Bytes = std::vector<uint8_t>;
// One frame fanned out to several consumers is shared, never copied.
using SharedBytes = std::shared_ptr<const Bytes>;
}  // namespace qh
