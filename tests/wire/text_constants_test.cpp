#include "wire/text_constants.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(text_constants, tell_native_sources_from_other_urls) {
  const std::pair<const char*, bool> rows[] = {
      {"zav://h:5961", true},
      {"zav://anything at all", true},
      {"h:5961", true},
      {"10.0.0.2:5961", true},
      {"[::1]:5961", true},
      {"s://h/x", false},
      {"zav-app:Studio", false},
      {"h:5961://x", false},
      {"h:\\\\x", false},
      {"h", false},
      {"h:", false},
      {":5961", false},
      {"h:65536", false},
      {"h:08", false},
      {"a b:5961", false},
      {"[::g]:5961", false},
      {"::1:5961", false},
  };
  for (const auto& [source, native] : rows) {
    EXPECT_EQ(native, zav::reference::is_native_source(source)) << source;
  }
}

}  // namespace
