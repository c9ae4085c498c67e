#pragma once
// The relay client's logger, "rtmp_server".
#include "aio/log.hpp"

namespace qh::relay {

const log::Logger& logger();

}  // namespace qh::relay
