/*
 * Checks the trace hook: a trace call reaches an installed callback as one line "[tag] text\n",
 * with trailing line breaks folded into a single newline, does nothing while no hook is set, and
 * replacing the hook destroys the previous callback together with what it captured.
 */
#include "core/trace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace Utilities::Thread;

TEST(trace, formats_tag_and_one_line_feed) {
  std::vector<std::string> texts;
  EXPECT_FALSE(trace_hook_installed());
  trace("T", "nobody listens %d", 1);  // no hook: nothing happens

  set_trace_hook([&](const char* text) { texts.emplace_back(text); });
  EXPECT_TRUE(trace_hook_installed());
  trace("Pace", "Sleep %d", 13);
  trace("X", "ends in newlines\r\n\n");
  trace("", "%s", "");
  set_trace_hook({});
  EXPECT_FALSE(trace_hook_installed());
  trace("T", "after removal");

  const std::vector<std::string> expected = {"[Pace] Sleep 13\n", "[X] ends in newlines\n",
                                             "[] \n"};
  EXPECT_EQ(expected, texts);
}

TEST(trace, old_hook_is_released_on_swap) {
  auto token = std::make_shared<int>(0);
  set_trace_hook([token](const char*) {});
  // The copy of the lambda stored as the hook holds the second reference, so the count falls to
  // one only when that copy is destroyed.
  EXPECT_EQ(2, token.use_count());
  set_trace_hook({});
  EXPECT_EQ(1, token.use_count());
}

}  // namespace
