# Compiler flags shared by every target of the project.

# Warnings are errors in the project's own code when ZAV_WERROR is on (CI and the make targets
# turn it on); a plain build from source keeps them warnings, since another compiler release may
# warn where this one does not. Third-party headers come from system include directories and
# stay quiet.
set(ZAV_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
if(ZAV_WERROR AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND ZAV_WARNINGS -Werror)
  # g++ 12 at -O3 finds overlapping copies inside std::string's operator+ that cannot happen
  # ("literal" + std::to_string(n) in the release build of the tests): such reports stay warnings.
  if(CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12 AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    list(APPEND ZAV_WARNINGS -Wno-error=restrict)
  endif()
endif()

# libFuzzer builds (clang) instrument the whole library for coverage.
if(ZAV_BUILD_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Never -march=native: SIMD kernels pick their instruction set at run time (Highway dynamic
# dispatch), so one binary runs on every processor of its architecture.
if(ZAV_SANITIZE)
  set(ZAV_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer)
elseif(ZAV_TSAN)
  set(ZAV_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
  # ThreadSanitizer does not model standalone fences, and g++ refuses them under it: asio's
  # handler completions then order memory through their scheduler's mutex alone, which it sees.
  add_compile_definitions(ASIO_DISABLE_FENCED_BLOCK)
  # The ThreadSanitizer program holds the concurrency tests, which look at threads and queues,
  # not at instruction sets: the SIMD kernels are compiled for the baseline target alone (their
  # scalar twins), which saves compiling each kernel file once per instruction set.
  add_compile_definitions(HWY_COMPILE_ONLY_STATIC)
endif()

if(ZAV_SANITIZER_FLAGS)
  add_compile_options(${ZAV_SANITIZER_FLAGS})
  add_link_options(${ZAV_SANITIZER_FLAGS})
  # Optimised, with assertions and line tables: the sanitized suites include codec and transport
  # stress tests that would crawl at -O0.
  if(NOT CMAKE_BUILD_TYPE)
    # Line tables (-g1) are what a sanitizer's report needs, at a tenth less compile time. The
    # ThreadSanitizer program runs only the concurrency tests, which wait on each other rather
    # than compute: its library is built at -O1, a quarter less compile time.
    if(ZAV_TSAN)
      set(ZAV_SANITIZED_OPTIMISATION "-O1 -g1")
    else()
      set(ZAV_SANITIZED_OPTIMISATION "-O2 -g1")
    endif()
    set(CMAKE_C_FLAGS "${CMAKE_C_FLAGS} ${ZAV_SANITIZED_OPTIMISATION}")
    set(CMAKE_CXX_FLAGS "${CMAKE_CXX_FLAGS} ${ZAV_SANITIZED_OPTIMISATION}")
    # The test programs themselves only drive the library: at -O1 without debug information they
    # compile in less than half the time of -O2 -g (a failed assertion names its file and line;
    # a sanitizer's report names the test's functions), and the library they test keeps -O2.
    set(ZAV_TEST_OPTIMISATION -O1 -g0)
  endif()
elseif(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Release)
endif()
