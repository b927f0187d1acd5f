// The public header compiles as C99, and a C program creates and destroys a sender through it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/test_env.h"

namespace {

TEST(send_c_api, a_c99_program_creates_and_destroys_a_sender) {
  zav::test::scoped_temp_dir temp;
  const std::string source = std::string(ZAV_TEST_SOURCE_DIR) + "/tests/send/send_c_api.c";
  const std::string program = temp.path() + "/send_c_api";
  const std::string library = ZAV_TEST_LIBRARY_PATH;
  const std::string directory = library.substr(0, library.rfind('/'));
  // The library of a sanitizer build needs the sanitizer runtime in the program.
#if defined(__SANITIZE_ADDRESS__)
  const std::string sanitize = " -fsanitize=address,undefined";
#else
  const std::string sanitize;
#endif
  const std::string compile = "cc -std=c99 -pedantic -Wall -Wextra -Werror" + sanitize + " -I" +
                              ZAV_TEST_SOURCE_DIR + "/include -o " + program + " " + source +
                              " " + library + " -Wl,-rpath," + directory;
  ASSERT_EQ(0, std::system(compile.c_str())) << compile;
  const std::string run = "TMPDIR=" + temp.path() + " " + program;
  EXPECT_EQ(0, std::system(run.c_str())) << run;
}

}  // namespace
