#include "core/strings.h"

#include <cstdio>
#include <cstdlib>
#include <cwchar>

namespace Processing::ZAV::Plugins::Lib::strings {
namespace {

bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}

unsigned char lower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

}  // namespace

// Each name is read as a sequence of tokens: single bytes (lower-cased) and whole digit runs.
// Two runs compare by numeric value without converting them (so any length is fine): leading
// zeros are skipped, then the longer significant run is the larger number, then the first
// differing digit decides. A run against a byte compares the run's first digit with that byte;
// since the digits occupy one contiguous range of byte values that no other lowered byte falls
// into, the outcome does not depend on which digit it is. Comparing token sequences
// lexicographically over such a token order is a strict weak ordering.
int natural_compare_nocase(const char* a, const char* b) {
  const auto* pa = reinterpret_cast<const unsigned char*>(a);
  const auto* pb = reinterpret_cast<const unsigned char*>(b);
  for (;;) {
    if (*pa == 0) return *pb == 0 ? 0 : -1;
    if (*pb == 0) return 1;
    if (!is_digit(*pa) || !is_digit(*pb)) {
      const unsigned char ca = lower(*pa), cb = lower(*pb);
      if (ca != cb) return ca < cb ? -1 : 1;
      ++pa;
      ++pb;
      continue;
    }
    while (*pa == '0') ++pa;
    while (*pb == '0') ++pb;
    const unsigned char* ea = pa;
    const unsigned char* eb = pb;
    while (is_digit(*ea)) ++ea;
    while (is_digit(*eb)) ++eb;
    if (ea - pa != eb - pb) return ea - pa < eb - pb ? -1 : 1;
    for (; pa != ea; ++pa, ++pb) {
      if (*pa != *pb) return *pa < *pb ? -1 : 1;
    }
    pb = eb;
  }
}

bool equals_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

int formatted_length(const char* format, va_list arguments) {
  const int n = std::vsnprintf(nullptr, 0, format, arguments);
  return n < 0 ? 0 : n + 1;
}

// vswprintf cannot measure (it fails alike on a short buffer and on a bad format), so the wide
// length is measured by formatting into a memory stream.
int formatted_wlength(const wchar_t* format, va_list arguments) {
  wchar_t* buffer = nullptr;
  size_t size = 0;
  FILE* stream = open_wmemstream(&buffer, &size);
  if (!stream) return 0;
  const int n = std::vfwprintf(stream, format, arguments);
  std::fclose(stream);
  std::free(buffer);
  return n < 0 ? 0 : n + 1;
}

namespace {

int print_into(char* out, size_t size, const char* format, va_list arguments) {
  return std::vsnprintf(out, size, format, arguments);
}

int print_into(wchar_t* out, size_t size, const wchar_t* format, va_list arguments) {
  return std::vswprintf(out, size, format, arguments);
}

int measure(const char* format, va_list arguments) {
  return formatted_length(format, arguments);
}

int measure(const wchar_t* format, va_list arguments) {
  return formatted_wlength(format, arguments);
}

template <typename Char>
std::basic_string<Char> vformat(const Char* format, va_list arguments) {
  va_list measure_copy;
  va_copy(measure_copy, arguments);
  const int n = measure(format, measure_copy);
  va_end(measure_copy);
  if (n <= 1) return {};
  std::basic_string<Char> out(static_cast<size_t>(n - 1), Char(0));
  va_list write_copy;
  va_copy(write_copy, arguments);
  // size() + 1 covers the terminator, which a std::basic_string always keeps.
  const int written = print_into(out.data(), out.size() + 1, format, write_copy);
  va_end(write_copy);
  if (written < 0) return {};
  if (static_cast<size_t>(written) < out.size()) out.resize(static_cast<size_t>(written));
  return out;
}

}  // namespace

std::string vformat_string(const char* format, va_list arguments) {
  return vformat(format, arguments);
}

std::wstring vformat_wstring(const wchar_t* format, va_list arguments) {
  return vformat(format, arguments);
}

std::string format_string(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::string out = vformat(format, arguments);
  va_end(arguments);
  return out;
}

std::wstring format_wstring(const wchar_t* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::wstring out = vformat(format, arguments);
  va_end(arguments);
  return out;
}

}  // namespace Processing::ZAV::Plugins::Lib::strings
