// Bands of macroblock rows balanced by cost: the split that both the encoder's slices (from the
// previous frame's row sizes) and the decoder's jobs (from the row chunk lengths) use.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "codec/kestrel/kestrel_slice.h"

namespace {

using namespace Processing::ZAV::Codecs;

struct balance_case {
  const char* name;
  std::vector<uint64_t> costs;
  int parts, max_rows;
  std::vector<int> first;  // expected band starts, then the row count
};

TEST(kestrel_balance_rows, bands_follow_the_cost_within_their_limits) {
  const std::vector<uint64_t> flat(68, 100);
  std::vector<uint64_t> busy_bottom(68, 10);
  std::fill(busy_bottom.begin() + 51, busy_bottom.end(), 1000);
  const balance_case cases[] = {
      {"equal costs split into equal bands", flat, 4, 68, {0, 17, 34, 51, 68}},
      {"the busy rows are shared out", busy_bottom, 4, 68, {0, 55, 59, 64, 68}},
      {"no band longer than the limit", busy_bottom, 4, 34, {0, 34, 59, 64, 68}},
      {"one row each when the cost is all in the first row", {1000, 0, 0, 0, 0}, 4, 5,
       {0, 1, 2, 3, 5}},
      {"fewer rows than bands leaves some bands empty", {5, 5}, 4, 2, {0, 0, 1, 1, 2}},
      {"a single band takes everything", flat, 1, 68, {0, 68}},
      {"zero cost splits like equal costs would allow", std::vector<uint64_t>(8, 0), 4, 8,
       {0, 1, 2, 3, 8}},
  };
  for (const auto& c : cases) {
    std::vector<int> first(static_cast<size_t>(c.parts) + 1, -1);
    const int rows = static_cast<int>(c.costs.size());
    kestrel_balance_rows(rows, c.parts, c.max_rows, first.data(),
                         [&](int r) { return c.costs[static_cast<size_t>(r)]; });
    EXPECT_EQ(c.first, first) << c.name;
    for (int j = 0; j < c.parts; ++j) {
      EXPECT_LE(first[j + 1] - first[j], c.max_rows) << c.name;
      if (rows >= c.parts) {
        EXPECT_GE(first[j + 1] - first[j], 1) << c.name;
      }
    }
  }
}

}  // namespace
