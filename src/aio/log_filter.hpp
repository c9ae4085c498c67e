#pragma once
// Record filters of one named logger (see aio/log.hpp).
//   qh::log::add_filter("webview", [](spdlog::details::log_msg& m) { ...; return true; });
#include <spdlog/details/log_msg.h>

#include <functional>
#include <string>

namespace qh::log {

// A filter that a logger applies to each of its records before any sink sees
// it: it may change the record (its level, say) and returns whether to keep it.
// Filters of one logger run in the order they were added; any thread may log.
using RecordFilter = std::function<bool(spdlog::details::log_msg&)>;
void add_filter(const std::string& logger_name, RecordFilter filter);

}  // namespace qh::log
