/*
 * Checks the platform helpers against the live process: the temp directory read from TMPDIR, the
 * upper-cased host name, the program's base name taken from a path and from the running
 * executable, and dynamic_library, which tries candidate names in turn. Each TMPDIR case sets or
 * clears the variable through scoped_env for one iteration only, so the cases don't leak into each
 * other.
 */
#include "core/platform.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>

#include "core/dynamic_library.h"
#include "support/test_env.h"

namespace {

using zav::test::scoped_env;

TEST(platform, temp_dir_follows_tmpdir) {
  const struct {
    std::optional<std::string> tmpdir;
    std::string expected;
  } cases[] = {
      {"/var/tmp", "/var/tmp/"}, {"/var/tmp/", "/var/tmp/"}, {"/", "/"}, {"", "/tmp/"},
      {std::nullopt, "/tmp/"},
  };
  // An empty TMPDIR falls back to /tmp/ like an unset one, and a slash is added only when the
  // value lacks one.
  for (const auto& c : cases) {
    scoped_env env("TMPDIR", c.tmpdir);
    EXPECT_EQ(c.expected, temp_dir()) << c.tmpdir.value_or("(unset)");
  }
}

TEST(platform, host_name_is_upper_case_system_name) {
  char name[65] = {};
  // gethostname gets 64 bytes of a 65-byte zeroed buffer, so the last byte always stays a
  // terminator.
  ASSERT_EQ(0, gethostname(name, 64));
  std::string expected(name);
  for (char& c : expected) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(expected, host_name_upper());
}

TEST(platform, program_base_name) {
  const struct {
    const char* path;
    const char* expected;
  } cases[] = {
      {"/usr/local/bin/studio.bin", "studio"},
      {"/opt/app/my.tool.v2", "my.tool"},
      {"/opt/app/player", "player"},
      {"/opt/app/.hidden", ""},
      {"player.exe", "player"},
      {"/opt/app/", ""},
  };
  // Only the last extension is dropped, and a dot file or a path ending in a slash gives an empty
  // name.
  for (const auto& c : cases)
    EXPECT_EQ(c.expected, executable_base_name_from_path(c.path)) << c.path;
  EXPECT_EQ("zav_tests_core", executable_base_name());
}

TEST(dynamic_library, keeps_first_candidate_that_opens) {
  const char* names[] = {nullptr, "libzav-no-such-library.so", "libm.so.6", "libc.so.6"};
  dynamic_library library;
  // The null entry and the missing library are passed over, and the first name that loads is the
  // one kept, so libc.so.6 after it is not used.
  library.open(names, 4);
  ASSERT_FALSE(library.is_null());
  EXPECT_EQ("libm.so.6", library.library_name());
  EXPECT_NE(nullptr, library.symbol("cos"));
  EXPECT_EQ(nullptr, library.symbol("zav_no_such_symbol"));
  EXPECT_TRUE(library.close());
  EXPECT_TRUE(library.is_null());
  EXPECT_FALSE(library.close());
  EXPECT_EQ(nullptr, library.symbol("cos"));
}

TEST(dynamic_library, stays_empty_when_nothing_opens) {
  const char* names[] = {nullptr, "libzav-no-such-library.so"};
  dynamic_library library;
  library.open(names, 2);
  EXPECT_TRUE(library.is_null());
  EXPECT_EQ("", library.library_name());
  // A null name list leaves the library empty whatever count comes with it.
  library.open(nullptr, 3);
  EXPECT_TRUE(library.is_null());
}

}  // namespace
