// libzav.so loaded and unloaded again and again, as a host that opens plug-ins on demand does: each
// cycle gives back everything the library took from the heap. Under LeakSanitizer whatever an
// unloaded copy left allocated is reported when the child process ends; without it the heap in
// use is compared across the cycles. (A cycle that also initialises the library still leaves its
// process-wide singletons behind, which stay alive on purpose until the process ends.)
#include <dlfcn.h>
#include <malloc.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/child_process.h"

namespace {

TEST(library_unload, load_and_unload_cycles_leave_nothing_on_the_heap) {
  if (!std::getenv("ZAV_TEST_LIBRARY"))
    GTEST_SKIP() << "ZAV_TEST_LIBRARY is not set (run the tests through ctest)";
  EXPECT_EQ(0, zav::test::run_test_in_child("library_unload_child.DISABLED_twenty_cycles", {}));
}

TEST(library_unload_child, DISABLED_twenty_cycles) {
  const char* path = std::getenv("ZAV_TEST_LIBRARY");
  ASSERT_NE(nullptr, path);
  const auto cycle = [&] {
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, handle) << dlerror();
    EXPECT_NE(nullptr, dlsym(handle, "ZAVlib_version"));
    EXPECT_EQ(0, dlclose(handle));
  };
  for (int i = 0; i < 3; ++i) cycle();  // whatever the C and C++ runtimes set up once
  const size_t before = mallinfo2().uordblks;
  for (int i = 0; i < 20; ++i) cycle();
  const size_t after = mallinfo2().uordblks;
  // The sanitizers' allocator reports nothing here; LeakSanitizer judges at exit instead.
  EXPECT_LT(after, before + 20 * 64);
}

}  // namespace
