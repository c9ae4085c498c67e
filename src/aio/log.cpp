/*
 * Hands out named loggers that all write to one shared dist_sink, which passes records on to the
 * console and any added sinks. A record must pass the logger's level, then its filters, then the
 * level of the dist_sink, and last that of each sink. The registry is built on first use and keeps
 * one logger per name, so repeated calls to get() share filters. Its mutex guards the logger map,
 * while each logger has its own mutex for its filters.
 */
#include "aio/log.hpp"
#include "aio/log_filter.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink-inl.h>  // base_sink<std::recursive_mutex> is not in the compiled library
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <atomic>
#include <mutex>
#include <vector>
#include <unordered_map>

namespace qh::log {

namespace {
class LevelNameFlag final : public spdlog::custom_flag_formatter {
 public:
  // Pads the name to the width given in the pattern but never cuts it: at width 8, "INFO" gets 4
  // spaces and "CRITICAL" none. Centred padding is treated like padding on the right.
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name = level_name(msg.level);
    size_t width = padinfo_.width_;
    size_t pad = width > name.size() ? width - name.size() : 0;
    if (padinfo_.side_ == spdlog::details::padding_info::pad_side::left) dest.append(std::string(pad, ' '));
    dest.append(name.data(), name.data() + name.size());
    if (padinfo_.side_ != spdlog::details::padding_info::pad_side::left) dest.append(std::string(pad, ' '));
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    // The padding need not be copied: pattern_formatter sets it on the clone it makes for each use
    // of the flag.
    return spdlog::details::make_unique<LevelNameFlag>();
  }
};

// A logger whose records pass its filters before they reach the sinks.
class FilteredLogger final : public spdlog::logger {
 public:
  using spdlog::logger::logger;
  void add_filter(RecordFilter filter) {
    std::lock_guard lock(mutex_);
    // Builds a new vector instead of growing the current one, because a logging thread may still
    // be walking the old one outside the lock.
    filters_ = std::make_shared<std::vector<RecordFilter>>(filters_ ? *filters_ : std::vector<RecordFilter>{});
    filters_->push_back(std::move(filter));
    has_filters_ = true;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Most loggers have no filter: they pay one atomic read.
    if (!has_filters_.load(std::memory_order_acquire)) return spdlog::logger::sink_it_(msg);
    std::shared_ptr<const std::vector<RecordFilter>> filters;
    {
      std::lock_guard lock(mutex_);
      filters = filters_;
    }
    if (!filters) return spdlog::logger::sink_it_(msg);
    // The record comes in as const, so the filters share one copy, and that copy is what reaches
    // the sinks.
    spdlog::details::log_msg copy = msg;
    for (const auto& f : *filters) {
      // The first filter that returns false drops the record, and the later ones do not run.
      if (!f(copy)) return;
    }
    spdlog::logger::sink_it_(copy);
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<std::vector<RecordFilter>> filters_;
  std::atomic<bool> has_filters_{false};
};

struct Registry {
  std::mutex mutex;
  // Re-entrant: a sink (or a callback it runs) may itself log.
  std::shared_ptr<spdlog::sinks::dist_sink<std::recursive_mutex>> dist =
      std::make_shared<spdlog::sinks::dist_sink<std::recursive_mutex>>();
  std::unordered_map<std::string, Logger> loggers;
  spdlog::sink_ptr console;

  Registry() {
    console = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    console->set_formatter(make_formatter(kDefaultPattern));
    // The loggers let debug records through; this level keeps them off the console while other
    // sinks can still take them.
    console->set_level(spdlog::level::info);
    dist->add_sink(console);
  }
};

Registry& registry() {
  static Registry* r = new Registry();  // lives to the end: threads may log during exit
  return *r;
}
}  // namespace

const char* level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARNING";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::critical:
      return "CRITICAL";
    default:
      return "NOTSET";
  }
}

std::unique_ptr<spdlog::formatter> make_formatter(const std::string& pattern) {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  // The flag must be added before set_pattern(), which compiles the pattern with the flags known
  // at that moment.
  f->add_flag<LevelNameFlag>('*').set_pattern(pattern);
  return f;
}

Logger get(const std::string& name) {
  auto& r = registry();
  // Held across both lookup and insertion, so two threads asking for a new name get the same
  // logger.
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(name);
  if (it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<FilteredLogger>(name, r.dist);
  logger->set_level(spdlog::level::debug);
  logger->flush_on(spdlog::level::warn);
  r.loggers.emplace(name, logger);
  return logger;
}

void add_filter(const std::string& logger_name, RecordFilter filter) {
  // The cast holds because get() puts nothing but FilteredLogger objects in the map.
  std::static_pointer_cast<FilteredLogger>(get(logger_name))->add_filter(std::move(filter));
}

void add_sink(spdlog::sink_ptr sink) { registry().dist->add_sink(std::move(sink)); }

void remove_sink(const spdlog::sink_ptr& sink) { registry().dist->remove_sink(sink); }

spdlog::sink_ptr console_sink() { return registry().console; }

// Switches the shared dist_sink, leaving each sink's own level untouched; trace lets everything
// through to those levels again.
void set_all_off(bool off) { registry().dist->set_level(off ? spdlog::level::off : spdlog::level::trace); }

}  // namespace qh::log
