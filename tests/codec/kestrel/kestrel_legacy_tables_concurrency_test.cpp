/*
 * Eight threads each create a legacy encoder at the same moment, compare the shared code tables
 * against a locally built reference, and encode one synthetic picture. Afterwards the build
 * counter must read one, a later explicit init must not raise it, and every thread's frame must
 * match byte for byte the frame from a single context created with its eighth argument false.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "codec/kestrel/kestrel_legacy_encoder.h"
#include "codec/kestrel/kestrel_legacy_tables.h"
#include "support/synthetic_picture.h"

namespace {

using namespace Processing::ZAV::Codecs;

// Destroys the encoder on every exit, including the early return when create fails.
struct legacy_context {
  legacy_context() : ctx(new kestrel_legacy_encoder_t{}) {}
  ~legacy_context() { kestrel_legacy_encoder_destroy(ctx.get()); }
  std::unique_ptr<kestrel_legacy_encoder_t> ctx;
};

// Encoders constructed on many threads at once: one of them builds the tables, every one returns
// only once they are complete, and each codes on its own workers exactly what a context without
// workers codes on the calling thread.
TEST(kestrel_legacy_tables, built_once_while_many_threads_create_encoders) {
  constexpr int threads = 8;
  constexpr int width = 72, height = 40;
  const auto picture = zav::test::make_synthetic_picture(width, height);
  const int stride = picture.uyvy_stride();

  auto reference_tables = std::make_unique<kestrel_vlc_tables_t>();
  kestrel_build_vlc_tables(*reference_tables);

  // Each thread counts itself in and then spins on go, so all the creates start together and
  // overlap as much as possible.
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<int> tables_complete(threads, 0);
  std::vector<std::vector<uint8_t>> frames(threads, std::vector<uint8_t>(64 * 1024));
  std::vector<int32_t> sizes(threads, 0);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i)
    pool.emplace_back([&, i] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      legacy_context c;
      if (!kestrel_legacy_encoder_create(c.ctx.get(), 2, width, height, 90, 0, true, true, false))
        return;
      // Checked right after create returns, so this catches tables that are still being filled,
      // not only wrong ones.
      tables_complete[i] = std::memcmp(&kestrel_legacy_code_tables(), reference_tables.get(),
                                       sizeof(kestrel_vlc_tables_t)) == 0;
      sizes[i] = kestrel_legacy_encoder_encode_progressive(c.ctx.get(), frames[i].data(),
                                                           static_cast<int32_t>(frames[i].size()),
                                                           picture.uyvy.data(), stride, nullptr, 0);
    });
  while (ready.load() < threads) std::this_thread::yield();
  go.store(true);
  for (auto& t : pool) t.join();

  // Eight concurrent creates must add up to exactly one build.
  EXPECT_EQ(1, kestrel_legacy_table_builds());
  kestrel_legacy_encoder_init_tables();
  EXPECT_EQ(1, kestrel_legacy_table_builds()) << "a later call builds nothing";

  legacy_context single;
  ASSERT_TRUE(
      kestrel_legacy_encoder_create(single.ctx.get(), 2, width, height, 90, 0, true, false, false));
  std::vector<uint8_t> expected(64 * 1024);
  const int32_t size = kestrel_legacy_encoder_encode_progressive(
      single.ctx.get(), expected.data(), static_cast<int32_t>(expected.size()), picture.uyvy.data(),
      stride, nullptr, 0);
  ASSERT_GT(size, 0);
  for (int i = 0; i < threads; ++i) {
    EXPECT_TRUE(tables_complete[i]) << "thread " << i;
    // A thread whose create failed leaves its size at 0 and fails here, before the byte
    // comparison.
    ASSERT_EQ(size, sizes[i]) << "thread " << i;
    EXPECT_EQ(0, std::memcmp(expected.data(), frames[i].data(), static_cast<size_t>(size)))
        << "thread " << i;
  }
}

}  // namespace
