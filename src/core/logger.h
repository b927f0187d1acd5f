// Named loggers. Every logger of the process writes through one process-wide sink that owns the
// log file and the "logger" thread; a log call only formats its text on the caller's thread and
// queues it. With "zav.log.enable" false (the default) no sink, file or thread exists and a log
// call returns before it formats anything.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Processing::ZAV::Config {

enum class log_level : int32_t {
  trace = 0,
  debug = 1,
  info = 2,
  warning = 3,
  error = 4,
  critical = 5,
  off = 6,
  print = 7,
};

// The name a line prints for a level; null for a value outside the table.
const char* log_level_name(log_level level);

// The level that a "zav.log.level" text names: trace to critical and off, case-sensitive.
std::optional<log_level> log_level_from_config(std::string_view text);

// What a logger takes from the configuration when it is created.
struct log_settings {
  bool enable = false;          // "zav.log.enable"
  std::string level = "info";   // "zav.log.level"
  std::string dir;              // "zav.log.dir"; empty for the temporary directory
};

// The settings of the global configuration store.
log_settings configured_log_settings();

// The log file of this process for a configured directory: the directory (or the temporary
// directory when it is empty), one "/", "zav_log_", the process id and ".txt".
std::string log_file_path(const std::string& dir);

class logger {
 public:
  class sink;

  // Level and sink come from the global configuration, read once: later changes of it do not
  // affect a logger that exists.
  explicit logger(std::string name);
  logger(std::string name, const log_settings& settings);
  ~logger();
  logger(const logger&) = delete;
  logger& operator=(const logger&) = delete;

  // printf-style; recorded when a sink is attached and `level` is at least the logger's level.
  // Texts longer than 8191 bytes are cut; every record ends with one line feed. Any thread.
  void log(log_level level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void vlog(log_level level, const char* format, va_list arguments)
      __attribute__((format(printf, 3, 0)));

  // Whether log at this level would record anything; lets callers skip building costly
  // arguments.
  bool is_enabled_for(log_level level) const;

  // Writes the text to the console stream and, when `to_sink` is set and a sink is attached, also
  // records it like log.
  void log_to(log_level level, bool to_sink, const char* format, ...)
      __attribute__((format(printf, 4, 5)));

  void set_level(log_level level) { level_.store(static_cast<int32_t>(level)); }
  log_level level() const { return static_cast<log_level>(level_.load()); }
  // Accepts only stdout or stderr; anything else (null included) leaves the console unchanged.
  bool set_console(FILE* stream);

  const std::string& name() const { return name_; }

 private:
  bool accepts(log_level level) const;

  const std::string name_;
  std::atomic<int32_t> level_{static_cast<int32_t>(log_level::info)};
  std::shared_ptr<sink> sink_;
  std::atomic<FILE*> console_{stdout};
};

// The live logger registered under `name`, or a new one. `existed`, when given, tells which.
std::shared_ptr<logger> get_logger(const std::string& name, bool* existed = nullptr);

// Events that would flood a log if each had its line: they are counted, and a line is due at the
// first and then at most once an interval, standing for every event since the line before. One
// thread counts at a time (the caller's lock or thread keeps it so).
class counted_note {
 public:
  using clock = std::chrono::steady_clock;
  explicit counted_note(clock::duration interval) : interval_(interval) {}
  // Counts `n` events at `now`; when a line is due, the number it stands for, else 0.
  size_t add(size_t n, clock::time_point now);
  // The events no line has stood for yet, for a last line; none are left afterwards.
  size_t take();

 private:
  clock::duration interval_;
  size_t unlogged_ = 0;
  clock::time_point last_line_{};  // none yet
};

}  // namespace Processing::ZAV::Config
