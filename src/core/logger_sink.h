// The process-wide log sink: the open log file and the "logger" thread that stamps, formats and
// batches the queued records into it. At most one lives at a time, held by the loggers that write
// through it; the last one to go writes out what is left and closes the file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/block_pool.h"
#include "core/logger.h"

namespace Processing::ZAV::Config {

class logger::sink {
 public:
  // A text holds at most this many bytes with its terminating NUL; its block has one byte more
  // for the line feed that ends every record.
  static constexpr size_t text_capacity = 8192;
  static constexpr size_t text_block_size = text_capacity + 1;
  // A file line holds at most this many bytes with its NUL.
  static constexpr size_t line_capacity = 16384;
  // Lines collect here and go to the file in one write when it fills or when the flush interval
  // has passed since the last write.
  static constexpr size_t buffer_capacity = 1 << 20;
  static constexpr std::chrono::seconds flush_interval{5};

  // The live sink, or a new one writing to the log file for the configured directory. Null when
  // that file cannot be opened safely; the next caller then tries again.
  static std::shared_ptr<sink> shared(const std::string& dir);

  ~sink();
  sink(const sink&) = delete;
  sink& operator=(const sink&) = delete;

  // Ends the writer after the records queued so far and writes everything out; records submitted
  // afterwards are discarded. Run by the destructor, and at process exit for a sink that handles
  // still hold.
  void shut_down();

  // A pooled block of text_block_size bytes for one text, and its way back.
  char* acquire_text();
  void release_text(char* text);

  // Queues a text (its block passes to the sink) for the writer thread; while the sink stops the
  // text is discarded.
  void submit(int64_t timestamp_ns, log_level level, const std::string& name, char* text);

 private:
  struct record {
    int64_t timestamp_ns;
    log_level level;
    std::string name;
    char* text;
  };
  using clock = std::chrono::steady_clock;

  explicit sink(int fd);
  void run();
  // Formats one record into the buffer (writing out when it fills) and gives its block back.
  void append(const record& entry, bool may_write_on_interval);
  void write_out();

  int fd_;
  std::mutex mutex_;  // taken after the logger registry's lock, never before
  std::condition_variable wakeup_;
  std::deque<record> queue_;
  bool stop_ = false;
  std::mutex shut_down_mutex_;
  std::thread writer_;

  // Used by the writer thread alone (and by the destructor once it has ended).
  std::unique_ptr<char[]> buffer_;
  size_t buffered_ = 0;
  std::unique_ptr<char[]> line_;
  std::optional<clock::time_point> last_write_out_;
  clock::time_point last_record_{};
  bool texts_since_clear_ = false;

  Plugins::Lib::memory::block_pool text_pool_;
};

// Formats a record's text into `text` (text_block_size bytes): at most 8191 bytes, then a line
// feed unless the text already ends with one, then the NUL. Returns the length without the NUL;
// 0 when formatting failed or produced nothing.
size_t format_log_text(char* text, const char* format, va_list arguments)
    __attribute__((format(printf, 2, 0)));

// Composes the file line "[date time.ms] [name] [level] text" into `line` (line_capacity bytes)
// with the local time of the timestamp. A line that does not fit is cut and still ends with a
// line feed, so that the next line starts on a line of its own. Returns the length.
size_t compose_log_line(char* line, int64_t timestamp_ns, std::string_view name, log_level level,
                        const char* text);

// Opens the log file for appending, creating it with mode 0600. Refuses (returns -1) a symbolic
// link at the path and anything that is not a regular file owned by the effective user, so that a
// file planted in a shared directory cannot redirect a privileged process's log.
int open_log_file(const std::string& path);

}  // namespace Processing::ZAV::Config
