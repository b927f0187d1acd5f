/*
 * Makes a unique temporary directory and sets an environment variable for as long as an object
 * lives, then undoes each in the destructor. The directory's whole tree is deleted on destruction;
 * the variable's old value, or its absence, is put back.
 */
#include "support/test_env.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace zav::test {

scoped_temp_dir::scoped_temp_dir() : scoped_temp_dir(std::filesystem::temp_directory_path()) {}

scoped_temp_dir::scoped_temp_dir(const std::string& parent) {
  std::string pattern = (std::filesystem::path(parent) / "zav-test-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, which is why pattern holds the created path
  // afterwards and why it must be a writable buffer.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

scoped_temp_dir::~scoped_temp_dir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::string scoped_temp_dir::write_file(const std::string& relative,
                                        const std::string& contents) const {
  const std::filesystem::path file = std::filesystem::path(path_) / relative;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << contents;
  // Checked after the write, so a file that could not be opened and a write that failed both
  // throw.
  if (!out) throw std::runtime_error("cannot write " + file.string());
  return file.string();
}

scoped_env::scoped_env(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  // Copied now, as the pointer getenv returns may not stay valid once setenv runs.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value)
    setenv(name_.c_str(), value->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

scoped_env::~scoped_env() {
  if (old_)
    setenv(name_.c_str(), old_->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

}  // namespace zav::test
