// Names that are unique on the machine: no two senders (or receivers) anywhere on one host may
// share a name. A claim is held in two places at once: a set of the names claimed by this process,
// and a lock file in the temporary directory that the process keeps locked (lockf) while the name
// is in use. The system drops the lock when the process ends, so a crashed process frees its
// names; the files themselves stay.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace Processing::ZAV::Config {
class config_store;
}

namespace Processing::ZAV::Plugins::Lib::strings {

// Holder of one claimed name; gives it back when destroyed. Any thread may claim; one holder is
// used by one thread at a time.
class unique_name {
 public:
  class globals;

  // Holds nothing.
  unique_name() = default;
  ~unique_name();
  unique_name(unique_name&& other) noexcept;
  // Gives up this holder's own claim first, then takes the other's.
  unique_name& operator=(unique_name&& other) noexcept;
  unique_name(const unique_name&) = delete;
  unique_name& operator=(const unique_name&) = delete;

  // Tries to claim `key` (the lock file's name), storing `value` with it. A `local_only` claim
  // is registered in this process only. The result does not own the key when this process or
  // another one holds it.
  static unique_name claim(std::string key, std::string value, bool local_only);
  static unique_name claim_global(std::string key, std::string value);
  static unique_name claim_name_only(std::string key);

  bool is_owned() const { return !name_.empty(); }
  // false only when the lock file could not be used (not opened, not a regular file, or a lock
  // failure other than another owner); true otherwise, also for a holder of nothing.
  bool lock_ok() const { return lock_ok_; }
  // The text stored with the claim (the chosen sender or receiver name).
  const std::string& value() const { return value_; }
  // The claimed key; empty when nothing is held.
  const std::string& name() const { return name_; }

  void release();

 private:
  void take(unique_name& other) noexcept;

  bool lock_ok_ = true;
  std::string name_;
  std::string value_;
  int fd_ = -1;
  std::shared_ptr<globals> globals_;
};

// The largest candidate length a caller accepts, given the machine part of the full name (the
// machine name, or the upper-case host name) and the candidate.
using name_length_check =
    std::function<size_t(const std::string& machine, const std::string& candidate)>;

// A sender's name ("SEND" lock files). A null or empty name is generated from the program's name.
unique_name claim_unique_send_name(const Config::config_store* config, const char* name,
                                   const name_length_check& check = {});
// A receiver's name ("RECV" lock files); `suffix` (" A" audio only, " M" metadata only, or null)
// is appended to the name.
unique_name claim_unique_recv_name(const Config::config_store* config, const char* name,
                                   const char* suffix, const name_length_check& check = {});
// An explicit name is claimed as given or not at all (the result then holds nothing); without a
// name, claim_generated_name picks one. The lock-file name carries the candidate in plain text,
// or a hash of it under the configured machine name when that differs from the host name.
unique_name claim_unique_name(const Config::config_store* config, const char* name,
                              const char* kind, const char* suffix,
                              const name_length_check& check = {});
// The program's own base name, then "base 2", "base 3", ... until one is free. When lock files
// cannot be used, random numbers claimed inside this process only. Holds nothing only when the
// program's base name is empty.
unique_name claim_generated_name(const char* name_space, const char* kind, const char* suffix);

// The lock-file name of a candidate: "VLM_<kind>_<candidate>", or with a namespace
// "VLM_<kind>x" and 16 upper-case hex digits of the candidate's FNV-1a-64 continued from the
// namespace's.
std::string unique_name_key(const char* name_space, const char* kind, std::string_view candidate);

// A copy of `text` in which each of \/:*?"<>| is replaced by a blank.
std::string sanitize_source_name(std::string_view text);

}  // namespace Processing::ZAV::Plugins::Lib::strings
