#include "core/logger_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "core/thread_attributes.h"
#include "core/unload_hook.h"

namespace Processing::ZAV::Config {

namespace {

// At most one sink exists at a time, also while the last one is still closing: a sink created
// beside a closing one would write to the same file concurrently, splitting lines at buffer
// boundaries and putting a thread's newer records before its older ones.
struct sink_slot {
  std::mutex lock;
  std::condition_variable closed;
  std::weak_ptr<logger::sink> live;
  int sinks = 0;  // created and not yet fully destroyed
};

sink_slot& the_sink_slot() {
  // Never destroyed at exit (an unload frees it): loggers held by other statics may still come and
  // go during exit.
  static sink_slot* slot = Processing::ZAV::Plugins::Lib::keep_until_unload(new sink_slot);
  return *slot;
}

struct exit_guard {
  ~exit_guard() {
    std::shared_ptr<logger::sink> live;
    {
      sink_slot& slot = the_sink_slot();
      std::lock_guard guard(slot.lock);
      live = slot.live.lock();
    }
    if (live) live->shut_down();
  }
};

}  // namespace

std::shared_ptr<logger::sink> logger::sink::shared(const std::string& dir) {
  sink_slot& slot = the_sink_slot();
  std::unique_lock guard(slot.lock);
  for (;;) {
    if (std::shared_ptr<sink> live = slot.live.lock()) return live;
    if (slot.sinks == 0) break;
    slot.closed.wait(guard);
  }
  const int fd = open_log_file(log_file_path(dir));
  if (fd < 0) return nullptr;
  std::shared_ptr<sink> created;
  try {
    created.reset(new sink(fd));
  } catch (...) {
    ::close(fd);  // no memory or no thread: log nothing rather than fail the caller
    return nullptr;
  }
  slot.live = created;
  ++slot.sinks;
  // A process that exits (or unloads the library) while handles still hold loggers would lose
  // the last lines and leave the writer running in unmapped code; this stops it first.
  static const exit_guard on_exit;
  return created;
}

logger::sink::sink(int fd)
    : fd_(fd),
      buffer_(new char[buffer_capacity]),
      line_(new char[line_capacity]) {
  // Last, so that everything the thread touches exists before it runs.
  writer_ = std::thread([this] { run(); });
}

logger::sink::~sink() {
  shut_down();
  ::close(fd_);
  sink_slot& slot = the_sink_slot();
  {
    std::lock_guard guard(slot.lock);
    --slot.sinks;
  }
  slot.closed.notify_all();
}

void logger::sink::shut_down() {
  {
    std::lock_guard guard(mutex_);
    stop_ = true;
  }
  wakeup_.notify_all();
  // Once per sink: the thread that joins is the one that writes out.
  std::lock_guard once(shut_down_mutex_);
  if (!writer_.joinable()) return;
  writer_.join();
  write_out();
}

char* logger::sink::acquire_text() {
  return static_cast<char*>(text_pool_.allocate(text_block_size, 8));
}

void logger::sink::release_text(char* text) { text_pool_.release(text); }

void logger::sink::submit(int64_t timestamp_ns, log_level level, const std::string& name,
                          char* text) {
  {
    std::unique_lock guard(mutex_);
    if (stop_) {
      guard.unlock();
      release_text(text);
      return;
    }
    try {
      queue_.push_back(record{timestamp_ns, level, name, text});
    } catch (...) {
      guard.unlock();
      release_text(text);
      return;
    }
  }
  wakeup_.notify_all();
}

void logger::sink::run() {
  Utilities::Thread::set_thread_name("logger");
  std::unique_lock lock(mutex_);
  for (;;) {
    while (!stop_ && queue_.empty()) {
      // Buffered lines go out no later than one flush interval after the previous write, so that
      // every line is on disk within that interval even while records keep trickling in; after
      // an interval without records the pooled text blocks are freed as well.
      std::optional<clock::time_point> flush_at;
      std::optional<clock::time_point> idle_at;
      if (buffered_ > 0 && last_write_out_) flush_at = *last_write_out_ + flush_interval;
      if (texts_since_clear_) idle_at = last_record_ + flush_interval;
      if (!flush_at && !idle_at) {
        wakeup_.wait(lock);
        continue;
      }
      const clock::time_point wake =
          flush_at && idle_at ? std::min(*flush_at, *idle_at) : flush_at ? *flush_at : *idle_at;
      if (wakeup_.wait_until(lock, wake) != std::cv_status::timeout) continue;
      if (stop_ || !queue_.empty()) break;
      const clock::time_point now = clock::now();
      lock.unlock();
      if ((flush_at && now >= *flush_at) || (idle_at && now >= *idle_at)) {
        write_out();
        last_write_out_ = now;
      }
      if (idle_at && now >= *idle_at) {
        text_pool_.clear();
        texts_since_clear_ = false;
      }
      lock.lock();
    }
    if (stop_) break;
    record entry = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    append(entry, true);
    lock.lock();
  }
  // Stopping: every record queued before the stop still reaches the buffer, in order; the
  // destructor writes out the rest.
  while (!queue_.empty()) {
    append(queue_.front(), false);
    queue_.pop_front();
  }
}

void logger::sink::append(const record& entry, bool may_write_on_interval) {
  const clock::time_point now = clock::now();
  if (!last_write_out_) last_write_out_ = now;
  const size_t length =
      compose_log_line(line_.get(), entry.timestamp_ns, entry.name, entry.level, entry.text);
  size_t done = 0;
  while (done < length) {
    const size_t piece = std::min(length - done, buffer_capacity - buffered_);
    std::memcpy(buffer_.get() + buffered_, line_.get() + done, piece);
    buffered_ += piece;
    done += piece;
    if (buffered_ == buffer_capacity) {
      write_out();
      last_write_out_ = clock::now();
    } else if (may_write_on_interval && now - *last_write_out_ >= flush_interval) {
      last_write_out_ = now;
      write_out();
    }
  }
  release_text(entry.text);
  last_record_ = now;
  texts_since_clear_ = true;
}

void logger::sink::write_out() {
  size_t done = 0;
  while (done < buffered_) {
    const ssize_t written = ::write(fd_, buffer_.get() + done, buffered_ - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;  // a full disk or a failing device loses these lines, not the process
    done += static_cast<size_t>(written);
  }
  buffered_ = 0;
}

size_t format_log_text(char* text, const char* format, va_list arguments) {
  const int formatted = std::vsnprintf(text, logger::sink::text_capacity, format, arguments);
  if (formatted <= 0) return 0;
  size_t length = std::min(static_cast<size_t>(formatted), logger::sink::text_capacity - 1);
  if (text[length - 1] != '\n') {
    text[length++] = '\n';
    text[length] = '\0';
  }
  return length;
}

size_t compose_log_line(char* line, int64_t timestamp_ns, std::string_view name, log_level level,
                        const char* text) {
  const time_t seconds = static_cast<time_t>(timestamp_ns / 1'000'000'000);
  tm local{};
  char when[64] = "";
  if (localtime_r(&seconds, &local)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
  const long milliseconds = static_cast<long>((timestamp_ns / 1'000'000) % 1000);
  const char* level_text = log_level_name(level);
  const int formatted = std::snprintf(
      line, logger::sink::line_capacity, "[%s.%03ld] [%.*s] [%s] %s", when, milliseconds,
      static_cast<int>(std::min<size_t>(name.size(), INT_MAX)), name.data(),
      level_text ? level_text : "?", text);
  if (formatted < 0) {
    line[0] = '\0';
    return 0;
  }
  size_t length = static_cast<size_t>(formatted);
  if (length >= logger::sink::line_capacity) {
    length = logger::sink::line_capacity - 1;
    line[length - 1] = '\n';
  }
  return length;
}

int open_log_file(const std::string& path) {
  // O_NONBLOCK keeps a FIFO planted at the path from blocking the open; the checks below then
  // refuse it along with every other kind of file that is not ours.
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return -1;
  struct stat status {};
  // A second hard link would let another name, anywhere on the file system, be the file we
  // append to.
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid() ||
      status.st_nlink != 1) {
    ::close(fd);
    return -1;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace Processing::ZAV::Config
