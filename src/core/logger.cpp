/*
 * Implements named loggers. A mutex-guarded registry maps names to weak pointers, so get_logger
 * hands back the logger still alive under a name or makes a new one. Each logger reads its level
 * and sink from the global configuration once, when it is built. A log call checks the level and
 * the sink, stamps the wall-clock time and formats into a pooled text block on the caller's
 * thread. It then hands that block to the sink, or returns it to the pool when formatting yields
 * nothing. counted_note turns repeated events into periodic counts.
 */
#include "core/logger.h"

#include <unistd.h>

#include <chrono>
#include <iterator>
#include <map>
#include <mutex>
#include <utility>

#include "core/config_store.h"
#include "core/logger_sink.h"
#include "core/platform.h"
#include "core/unload_hook.h"

namespace Processing::ZAV::Config {

namespace {

// Indexed by the enum's integer value, so the order must follow log_level: "off" is index 6 and
// "print" index 7.
constexpr const char* level_names[] = {"trace",    "debug", "info", "warning",
                                       "error", "critical", "off",  "print"};

// Shared by naming and by accepts; a cast value such as -1 or 8 fails here and is neither named
// nor logged.
bool in_table(log_level level) {
  const auto value = static_cast<int32_t>(level);
  return value >= 0 && value < static_cast<int32_t>(std::size(level_names));
}

int64_t realtime_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct logger_registry {
  std::mutex lock;  // taken before the sink's lock
  std::map<std::string, std::weak_ptr<logger>> loggers;
};

logger_registry& the_registry() {
  // Never destroyed at exit (an unload frees it), like the sink slot: statics that hold loggers may
  // outlive it otherwise.
  static logger_registry* registry =
      Processing::ZAV::Plugins::Lib::keep_until_unload(new logger_registry);
  return *registry;
}

}  // namespace

const char* log_level_name(log_level level) {
  return in_table(level) ? level_names[static_cast<int32_t>(level)] : nullptr;
}

std::optional<log_level> log_level_from_config(std::string_view text) {
  // "print" is a level for lines that must always appear, never one a configuration asks for.
  for (int32_t value = 0; value <= static_cast<int32_t>(log_level::off); ++value) {
    if (text == level_names[value]) return static_cast<log_level>(value);
  }
  return std::nullopt;
}

log_settings configured_log_settings() {
  const config_store& global = config_store::global();
  return log_settings{global.get_bool("zav.log.enable"), global.get_string("zav.log.level"),
                      global.get_string("zav.log.dir")};
}

// For example, "/var/log" and "/var/log/" both give "/var/log/zav_log_<pid>.txt".
std::string log_file_path(const std::string& dir) {
  std::string path = dir.empty() ? temp_dir() : dir;
  if (path.back() != '/') path += '/';
  return path + "zav_log_" + std::to_string(getpid()) + ".txt";
}

logger::logger(std::string name) : logger(std::move(name), configured_log_settings()) {}

// With logging disabled, sink_ stays null and the level stays info; a level text that names no
// level also keeps info.
logger::logger(std::string name, const log_settings& settings) : name_(std::move(name)) {
  if (!settings.enable) return;
  if (const std::optional<log_level> level = log_level_from_config(settings.level))
    set_level(*level);
  sink_ = sink::shared(settings.dir);
}

logger::~logger() = default;

// Levels compare as integers: a logger at warning (3) takes error (4) but not info (2), and print
// (7) passes even a logger set to off (6).
bool logger::accepts(log_level level) const {
  // Levels outside the table have no name to print and are dropped.
  return in_table(level) && static_cast<int32_t>(level) >= level_.load();
}

bool logger::is_enabled_for(log_level level) const { return sink_ && accepts(level); }

void logger::log(log_level level, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  vlog(level, format, arguments);
  va_end(arguments);
}

void logger::vlog(log_level level, const char* format, va_list arguments) {
  if (!is_enabled_for(level)) return;
  // Taken before formatting on the caller's thread, so the line shows when the call happened
  // rather than when the writer reached it.
  const int64_t timestamp = realtime_ns();
  char* text = nullptr;
  try {
    text = sink_->acquire_text();
  } catch (...) {
    return;  // no memory for the text: the record is lost, the caller is not
  }
  // submit takes ownership of the block only when called, so an empty or failed format must hand
  // it back here.
  if (format_log_text(text, format, arguments) == 0) {
    sink_->release_text(text);
    return;
  }
  sink_->submit(timestamp, level, name_, text);
}

void logger::log_to(log_level level, bool to_sink, const char* format, ...) {
  // Only the level is checked, not the sink, so console output still appears when file logging is
  // disabled.
  if (!accepts(level)) return;
  FILE* console = console_.load();
  va_list arguments;
  va_start(arguments, format);
  if (to_sink && sink_) {
    const int64_t timestamp = realtime_ns();
    char* text = nullptr;
    try {
      text = sink_->acquire_text();
    } catch (...) {
    }
    // When no block could be acquired, text is null and neither branch runs, so the console gets
    // nothing either.
    if (text && format_log_text(text, format, arguments) > 0) {
      std::fputs(text, console);
      sink_->submit(timestamp, level, name_, text);
    } else if (text) {
      sink_->release_text(text);
    }
  } else {
    // Sized like a pooled block so that format_log_text has room for the line feed it appends.
    char text[sink::text_block_size];
    if (format_log_text(text, format, arguments) > 0) std::fputs(text, console);
  }
  va_end(arguments);
}

bool logger::set_console(FILE* stream) {
  if (stream != stdout && stream != stderr) return false;
  console_.store(stream);
  return true;
}

std::shared_ptr<logger> get_logger(const std::string& name, bool* existed) {
  logger_registry& registry = the_registry();
  std::lock_guard guard(registry.lock);
  // operator[] inserts an empty entry for a new name; the entry of a logger that died stays and is
  // refilled on the next request.
  std::weak_ptr<logger>& entry = registry.loggers[name];
  std::shared_ptr<logger> live = entry.lock();
  // Also false when the name is registered but its logger has died.
  if (existed) *existed = live != nullptr;
  if (live) return live;
  live = std::make_shared<logger>(name);
  entry = live;
  return live;
}

size_t counted_note::add(size_t n, clock::time_point now) {
  unlogged_ += n;
  // A default last_line_ makes the first call due at once. With a 10 s interval: add(1, t0)
  // returns 1, add(3, t0+2s) returns 0, and add(1, t0+12s) returns 4.
  if (last_line_ != clock::time_point{} && now - last_line_ < interval_) return 0;
  last_line_ = now;
  return take();
}

size_t counted_note::take() { return std::exchange(unlogged_, 0); }

}  // namespace Processing::ZAV::Config
