#include "core/unique_name.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>

#include "core/config_values.h"
#include "core/fnv1a.h"
#include "core/platform.h"
#include "core/strings.h"

namespace Processing::ZAV::Plugins::Lib::strings {

// The names claimed by this process. lockf locks belong to the process, so a second lock of the
// same file from this process would succeed and closing any descriptor of it would drop the
// first lock: this set is what keeps two claims of one process apart.
class unique_name::globals {
 public:
  // A forked child inherits the parent's set, but not its locks: the child's claims start from a
  // set of its own.
  const pid_t owner = getpid();
  std::mutex lock;
  std::set<std::string, std::less<>> names;
};

namespace {

// The set lives while any holder refers to it; the next claim after that creates a new one.
struct globals_slot {
  std::shared_mutex lock;
  std::weak_ptr<unique_name::globals> ref;
};

// Built on first use, so that a claim made while other static objects are being built finds it.
globals_slot& slot() {
  static globals_slot instance;
  return instance;
}

std::shared_ptr<unique_name::globals> current_globals() {
  globals_slot& s = slot();
  std::unique_lock guard(s.lock);
  auto live = s.ref.lock();
  if (!live || live->owner != getpid()) {
    live = std::make_shared<unique_name::globals>();
    s.ref = live;
  }
  return live;
}

// The lock file lives in a directory every user can write to, so it is never followed through a
// symbolic link, never opened in a way that can block (a FIFO planted under its name), and only
// used when it is a regular file. It is created readable and writable by every user, since other
// users' processes claim the same names; an existing file is opened without O_CREAT so that a
// file another user created stays usable where the kernel protects files in sticky directories.
int open_lock_file(const std::string& path) {
  constexpr int flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  for (int attempt = 0; attempt < 4; ++attempt) {
    int fd = ::open(path.c_str(), flags);
    if (fd < 0 && errno == ENOENT) {
      fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
      if (fd < 0 && errno == EEXIST) continue;  // another process created it just now
      if (fd >= 0) ::fchmod(fd, 0666);
    }
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  return -1;
}

const char* none_if_empty(const std::string& text) {
  return text.empty() ? nullptr : text.c_str();
}

}  // namespace

unique_name unique_name::claim(std::string key, std::string value, bool local_only) {
  unique_name holder;
  holder.globals_ = current_globals();
  if (key.empty()) return holder;

  globals& g = *holder.globals_;
  std::lock_guard guard(g.lock);
  if (g.names.contains(key)) return holder;
  if (!local_only) {
    const int fd = open_lock_file(temp_dir() + key);
    if (fd < 0) {
      holder.lock_ok_ = false;
      return holder;
    }
    if (::lockf(fd, F_TLOCK, 0) != 0) {
      holder.lock_ok_ = errno == EAGAIN || errno == EACCES;
      ::close(fd);
      return holder;
    }
    holder.fd_ = fd;
  }
  g.names.insert(key);
  holder.name_ = std::move(key);
  holder.value_ = std::move(value);
  return holder;
}

unique_name unique_name::claim_global(std::string key, std::string value) {
  return claim(std::move(key), std::move(value), false);
}

unique_name unique_name::claim_name_only(std::string key) {
  return claim(std::move(key), {}, false);
}

// The file is unlocked and closed under the set's lock, as a claim opens and locks it. The
// kernel ties record locks to the process, and closing any descriptor of a file drops all of the
// process's locks on it: were the name erased, or the descriptor closed, outside the lock, a claim
// of the same name by another thread could lock the file in between and lose that lock to this
// release.
void unique_name::release() {
  if (is_owned() && globals_ && globals_->owner == getpid()) {
    std::lock_guard guard(globals_->lock);
    if (fd_ >= 0) {
      ::lockf(fd_, F_ULOCK, 0);
      ::close(fd_);
      fd_ = -1;
    }
    globals_->names.erase(name_);
  }
  if (fd_ >= 0) {
    ::lockf(fd_, F_ULOCK, 0);
    ::close(fd_);
  }
  fd_ = -1;
  name_.clear();
  value_.clear();
  lock_ok_ = true;
}

unique_name::~unique_name() {
  release();
}

void unique_name::take(unique_name& other) noexcept {
  lock_ok_ = other.lock_ok_;
  name_ = std::move(other.name_);
  value_ = std::move(other.value_);
  fd_ = other.fd_;
  globals_ = std::move(other.globals_);
  other.lock_ok_ = true;
  other.name_.clear();
  other.value_.clear();
  other.fd_ = -1;
}

unique_name::unique_name(unique_name&& other) noexcept {
  take(other);
}

unique_name& unique_name::operator=(unique_name&& other) noexcept {
  if (this != &other) {
    release();
    take(other);
  }
  return *this;
}

std::string sanitize_source_name(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) c = ' ';
  }
  return out;
}

std::string unique_name_key(const char* name_space, const char* kind, std::string_view candidate) {
  if (!name_space)
    return format_string("VLM_%s_%.*s", kind, int(candidate.size()), candidate.data());
  const uint64_t hash = fnv1a_64(candidate.data(), candidate.size(),
                                 fnv1a_64_cstr(name_space, fnv1a_64_offset_basis));
  return format_string("VLM_%sx%016llX", kind, static_cast<unsigned long long>(hash));
}

unique_name claim_generated_name(const char* name_space, const char* kind, const char* suffix) {
  std::string base = executable_base_name();
  if (base.empty()) return {};
  if (suffix) base += sanitize_source_name(suffix);

  // Random numbers are only needed once lock files have failed; the generator is seeded then.
  std::minstd_rand0 generator;
  std::uniform_int_distribution<int> number(0, 2147483647);
  bool machine_wide = true;
  for (int i = 1;; ++i) {
    std::string candidate;
    if (!machine_wide) {
      candidate = format_string("%s %d", base.c_str(), number(generator));
    } else if (i == 1) {
      candidate = base;
    } else {
      candidate = format_string("%s %d", base.c_str(), i);
    }
    std::string key = unique_name_key(name_space, kind, candidate);
    unique_name holder = unique_name::claim(std::move(key), std::move(candidate), !machine_wide);
    if (holder.is_owned()) return holder;
    if (!holder.lock_ok() && machine_wide) {
      machine_wide = false;
      uint32_t seed;
      try {
        seed = std::random_device("default")();
      } catch (const std::exception&) {
        seed = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
               static_cast<uint32_t>(getpid());
      }
      seed %= 2147483647u;
      generator.seed(seed == 0 ? 1 : seed);
    }
  }
}

unique_name claim_unique_name(const Config::config_store* config, const char* name,
                              const char* kind, const char* suffix,
                              const name_length_check& check) {
  const std::string host = host_name_upper();
  std::string machine = Config::machine_name(config);
  if (machine == host) machine.clear();
  const char* name_space = none_if_empty(machine);

  if (!name || !*name) return claim_generated_name(name_space, kind, suffix);

  std::string candidate = sanitize_source_name(name);
  if (suffix) candidate += sanitize_source_name(suffix);
  if (check && check(name_space ? machine : host, candidate) < candidate.size()) return {};

  std::string key = unique_name_key(name_space, kind, candidate);
  unique_name holder = unique_name::claim_global(key, candidate);
  if (holder.is_owned()) return holder;
  if (holder.lock_ok()) return {};
  // The lock file cannot be used at all: the name is kept unique inside this process at least.
  return unique_name::claim(std::move(key), std::move(candidate), true);
}

unique_name claim_unique_send_name(const Config::config_store* config, const char* name,
                                   const name_length_check& check) {
  return claim_unique_name(config, name, "SEND", nullptr, check);
}

unique_name claim_unique_recv_name(const Config::config_store* config, const char* name,
                                   const char* suffix, const name_length_check& check) {
  return claim_unique_name(config, name, "RECV", suffix, check);
}

}  // namespace Processing::ZAV::Plugins::Lib::strings
