# Compiler flags shared by every target of the project.

# Warnings are errors in the project's own code when ZAV_WERROR is on (CI and the make targets
# turn it on); a plain build from source keeps them warnings, since another compiler release may
# warn where this one does not. Third-party headers come from system include directories and
# stay quiet.
set(ZAV_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
if(ZAV_WERROR AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND ZAV_WARNINGS -Werror)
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
endif()

if(ZAV_SANITIZER_FLAGS)
  add_compile_options(${ZAV_SANITIZER_FLAGS})
  add_link_options(${ZAV_SANITIZER_FLAGS})
  # Optimised, with assertions and symbols: the sanitized suites include codec and transport
  # stress tests that would crawl at -O0.
  if(NOT CMAKE_BUILD_TYPE)
    set(CMAKE_C_FLAGS "${CMAKE_C_FLAGS} -O2 -g")
    set(CMAKE_CXX_FLAGS "${CMAKE_CXX_FLAGS} -O2 -g")
  endif()
elseif(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Release)
endif()
