#pragma once
// Logging core: named loggers over spdlog sharing one list of sinks.
//   static auto log = qh::log::get("rtmp_server");
//   log->info("[config] delay {} ms", ms);
// Levels print as DEBUG, INFO, WARNING, ERROR, CRITICAL. Every logger passes
// everything to the shared sinks; each sink filters by its own level.
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>

namespace qh::log {

using Logger = std::shared_ptr<spdlog::logger>;

// The logger of one source unit, created on first use.
Logger get(const std::string& name);

// The level name as printed: "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
const char* level_name(spdlog::level::level_enum level);

// Attaches a sink to every logger (present and future); detach with remove_sink.
void add_sink(spdlog::sink_ptr sink);
void remove_sink(const spdlog::sink_ptr& sink);

// The console sink (stderr), created at start-up at INFO. Its level can change.
spdlog::sink_ptr console_sink();

// Switches every line of every logger off (true) or back on (false): no sink,
// the console and the log ring included, receives anything while off.
void set_all_off(bool off);

// A formatter flag "%*" that prints level_name(); for sinks' patterns.
std::unique_ptr<spdlog::formatter> make_formatter(const std::string& pattern);

// Default pattern: "2026-12-16 21:38:53,123 INFO   server               message".
inline constexpr const char* kDefaultPattern = "%Y-%m-%d %H:%M:%S,%e %-6* %-20n %v";

}  // namespace qh::log
