// Per-test temporary directories and environment variables, so that tests never touch the real
// home directory or collide with other runs.
#pragma once

#include <optional>
#include <string>

namespace zav::test {

// A fresh directory below the system's temporary directory, removed with everything in it when
// the object goes.
class scoped_temp_dir {
 public:
  scoped_temp_dir();
  // Made below `parent` instead of the system's temporary directory.
  explicit scoped_temp_dir(const std::string& parent);
  ~scoped_temp_dir();
  scoped_temp_dir(const scoped_temp_dir&) = delete;
  scoped_temp_dir& operator=(const scoped_temp_dir&) = delete;

  const std::string& path() const { return path_; }
  // Writes a file below the directory (creating parent directories) and returns its path.
  std::string write_file(const std::string& relative, const std::string& contents) const;

 private:
  std::string path_;
};

// Sets (or, with nullopt, unsets) an environment variable and puts the old value back later.
class scoped_env {
 public:
  scoped_env(std::string name, const std::optional<std::string>& value);
  ~scoped_env();
  scoped_env(const scoped_env&) = delete;
  scoped_env& operator=(const scoped_env&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace zav::test
