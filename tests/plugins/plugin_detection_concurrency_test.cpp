/*
 * Checks that plug-in handlers created at the same moment share one detection. Eight threads start
 * together; each builds a handler and asks for find and recv. Afterwards every handler gives the
 * same panel for plug-in "A". That panel holds one listener, so finding was set up once. Dropping
 * all handlers unloads the library. The process environment is set first and cleared at the end.
 */
#include <gtest/gtest.h>

#include <thread>

#include "plugin_fixture.h"
#include "plugins/plugin_handler.h"

namespace zav::test {
namespace {

// Threads that ask for the plug-ins at once share one detection, loaded once.
TEST(PluginDetectionConcurrency, ThreadsAskingAtOnceShareOneDetection) {
  plugin_home home;
  home.write_list(plugin_list_text(plugin_member("A", ZAV_TEST_PLUGIN_A)));
  plugins::plugin_detection::set_process_environment(home.environment(false));
  constexpr int threads = 8;
  std::vector<std::unique_ptr<plugins::zav_plugin_handler>> handlers(threads);
  std::atomic<int> ready{0};
  {
    // The jthreads join when this block ends, so every handler is filled in before the checks
    // below.
    std::vector<std::jthread> workers;
    for (int i = 0; i < threads; ++i) {
      workers.emplace_back([&, i] {
        // Each thread waits until all eight have arrived, so the handler constructions overlap as
        // much as possible.
        ++ready;
        while (ready.load() < threads) std::this_thread::yield();
        handlers[i] = std::make_unique<plugins::zav_plugin_handler>();
        handlers[i]->find();
        handlers[i]->recv();
      });
    }
  }
  void* panel = handlers[0]->get_by_name("A", test_plugin_control_key);
  ASSERT_NE(panel, nullptr);
  for (const auto& handler : handlers)
    EXPECT_EQ(handler->get_by_name("A", test_plugin_control_key), panel);
  // One listener, although eight handlers called find: the shared detection registered with the
  // plug-in once.
  EXPECT_EQ(static_cast<test_plugin_control*>(panel)->listeners.size(), 1u);
  // Dropping every handler must unload the library, so none of the eight holds its own copy.
  handlers.clear();
  EXPECT_FALSE(library_loaded(ZAV_TEST_PLUGIN_A));
  plugins::plugin_detection::set_process_environment(std::nullopt);
}

}  // namespace
}  // namespace zav::test
