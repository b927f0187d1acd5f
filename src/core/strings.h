// Text helpers shared across the library: the order in which source names are listed, and
// printf-style formatting into a std::string.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

namespace Processing::ZAV::Plugins::Lib::strings {

// Compares two NUL-terminated names the way people sort them: letters without regard to case
// (ASCII only), and every run of decimal digits as one number, so that "cam 2" comes before
// "CAM 10". Leading zeros do not change a number ("a01" equals "a1"). Returns -1, 0 or 1.
//
// This is a strict weak ordering for any input, so it is safe as a std::sort comparator over
// names chosen by remote senders.
int natural_compare_nocase(const char* a, const char* b);

// Whether two texts are equal without regard to ASCII case: only 'A'..'Z' fold to 'a'..'z', every
// other byte (UTF-8 included) must match exactly, whatever the C locale.
bool equals_nocase(std::string_view a, std::string_view b);

// printf-style formatting into a string of exactly the formatted length. A format the C library
// rejects gives the empty string.
std::string format_string(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string vformat_string(const char* format, va_list arguments)
    __attribute__((format(printf, 1, 0)));
// The formatted length plus one (room for the terminator), or 0 when the format is rejected.
// Uses `arguments` up: pass a va_copy when the list is needed again.
int formatted_length(const char* format, va_list arguments) __attribute__((format(printf, 1, 0)));

// The same for wide strings.
std::wstring format_wstring(const wchar_t* format, ...);
std::wstring vformat_wstring(const wchar_t* format, va_list arguments);
int formatted_wlength(const wchar_t* format, va_list arguments);

}  // namespace Processing::ZAV::Plugins::Lib::strings
