// The encoders' slices on worker threads: the same bytes as on one thread, frame after frame,
// with two stream encoders (a sender's full and proxy streams) working at the same time.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "codec/kestrel/kestrel_codec_settings.h"
#include "codec/kestrel/kestrel_decoder.h"
#include "codec/kestrel/kestrel_decoder_workers.h"
#include "codec/kestrel/kestrel_encoder.h"
#include "codec/kestrel/kestrel_stream_encoder.h"
#include "codec/kestrel/kestrel_tables.h"
#include "core/worker_thread.h"
#include "support/synthetic_picture.h"

namespace {

using namespace Processing::ZAV::Codecs;

std::vector<std::vector<uint8_t>> encode_frames(kestrel_stream_encoder& enc, int width, int height,
                                                bool skip_block, int frames) {
  enc.set_stream_options(skip_block, skip_block);
  enc.invalidate();
  std::vector<std::vector<uint8_t>> out;
  for (int t = 0; t < frames; ++t) {
    const auto p = zav::test::make_synthetic_picture(width, height, t);
    std::lock_guard<std::mutex> lock(enc.mutex);
    enc.configure(0, false, width, height, 30, 1, 0, 2, kestrel_fourcc_ksq2, nullptr);
    std::vector<uint8_t> frame(static_cast<size_t>(kestrel_max_compressed_size(width, height, false)));
    const int n = enc.encode_uyvy(p.uyvy.data(), p.uyvy_stride(), nullptr, 0, 0, frame.data(),
                                  static_cast<int32_t>(frame.size()));
    frame.resize(static_cast<size_t>(n));
    out.push_back(std::move(frame));
  }
  return out;
}

// The slice engine alone, on this thread: what the workers must reproduce.
std::vector<std::vector<uint8_t>> encode_inline(int width, int height, bool skip_block,
                                                int frames) {
  kestrel_encoder_t* ctx = kestrel_encoder_alloc();
  kestrel_encoder_init(ctx, width, height, 98, skip_block, skip_block, 0, 2, 8, 0, nullptr);
  const int32_t bits = kestrel_auto_bitrate(width, height, 30, kestrel_fourcc_ksq2);
  kestrel_encoder_set_max_size(ctx, bits / 240 * 4 / 3);
  kestrel_encoder_set_target_size(ctx, bits / 240);
  std::vector<std::vector<uint8_t>> out;
  for (int t = 0; t < frames; ++t) {
    const auto p = zav::test::make_synthetic_picture(width, height, t);
    kestrel_picture_t pic;
    pic.width = width;
    pic.height = height;
    pic.plane[0] = p.uyvy.data();
    pic.stride[0] = p.uyvy_stride();
    std::vector<uint8_t> frame(static_cast<size_t>(kestrel_max_compressed_size(width, height, false)));
    const int n = skip_block
                      ? kestrel_encoder_encode_field(ctx, pic, frame.data(),
                                                     static_cast<int32_t>(frame.size()), false)
                      : kestrel_encoder_encode_progressive(ctx, pic, frame.data(),
                                                           static_cast<int32_t>(frame.size()));
    frame.resize(static_cast<size_t>(n));
    out.push_back(std::move(frame));
  }
  kestrel_encoder_destroy(ctx);
  return out;
}

TEST(kestrel_encoder_concurrency, workers_match_one_thread) {
  for (bool skip_block : {true, false}) {
    const auto expected_full = encode_inline(640, 360, skip_block, 4);
    const auto expected_proxy = encode_inline(320, 180, skip_block, 4);
    // The sender's two encoders at once: the full one with workers, the proxy one on its own
    // thread without; a third with workers codes the proxy size for comparison.
    kestrel_stream_encoder full, proxy(false), proxy_with_workers;
    std::vector<std::vector<uint8_t>> got_full, got_proxy, got_proxy_with_workers;
    std::thread a([&] { got_full = encode_frames(full, 640, 360, skip_block, 4); });
    std::thread b([&] { got_proxy = encode_frames(proxy, 320, 180, skip_block, 4); });
    std::thread c([&] {
      got_proxy_with_workers = encode_frames(proxy_with_workers, 320, 180, skip_block, 4);
    });
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(expected_full, got_full) << skip_block;
    EXPECT_EQ(expected_proxy, got_proxy) << skip_block;
    EXPECT_EQ(expected_proxy, got_proxy_with_workers) << skip_block;
  }
}

// Detail only in the bottom rows, moving down frame by frame: the threads of the encoder and of
// the decoder take rows of very different cost in turn, which must change nothing in the bytes
// or the pictures.
TEST(kestrel_encoder_concurrency, uneven_detail_changes_no_bytes) {
  const int width = 320, height = 270;
  namespace wt = Utilities::Thread;
  wt::worker_thread* workers[4];
  for (auto& w : workers) w = wt::worker_thread_create(false, "ksqc");
  kestrel_encoder_t* threaded = kestrel_encoder_alloc();
  kestrel_encoder_t* inline_ctx = kestrel_encoder_alloc();
  ASSERT_EQ(4, kestrel_encoder_init(threaded, width, height, 98, true, true, 0, 2, 8, 4, workers));
  ASSERT_EQ(1, kestrel_encoder_init(inline_ctx, width, height, 98, true, true, 0, 2, 8, 0, nullptr));
  const int stride = 2 * width;
  kestrel_decoder_t with_workers, alone;
  ASSERT_TRUE(kestrel_decoder_create(&with_workers, 2, width, height, true));
  ASSERT_TRUE(kestrel_decoder_create(&alone, 2, width, height, true));
  kestrel_decoder_workers_destroy(alone.workers);
  alone.workers = nullptr;
  for (int t = 0; t < 4; ++t) {
    auto p = zav::test::make_synthetic_picture(width, height, t);
    // Flat above a line that moves down frame by frame.
    const int busy_from = height / 2 + 24 * t;
    for (int y = 0; y < busy_from; ++y)
      for (int x = 0; x < stride; ++x) p.uyvy[size_t(y) * p.uyvy_stride() + x] = x % 2 ? 90 : 128;
    kestrel_picture_t pic;
    pic.width = width;
    pic.height = height;
    pic.plane[0] = p.uyvy.data();
    pic.stride[0] = p.uyvy_stride();
    const auto capacity = kestrel_max_compressed_size(width, height, false);
    std::vector<uint8_t> a(static_cast<size_t>(capacity)), b(a.size());
    const int na = kestrel_encoder_encode_field(threaded, pic, a.data(), capacity, false);
    const int nb = kestrel_encoder_encode_field(inline_ctx, pic, b.data(), capacity, false);
    ASSERT_GT(na, 0);
    a.resize(static_cast<size_t>(na));
    b.resize(static_cast<size_t>(nb));
    EXPECT_EQ(b, a) << "frame " << t;
    std::vector<uint8_t> pa(size_t(stride) * height), pb(pa.size(), 1);
    EXPECT_TRUE(kestrel_decoder_decode(&with_workers, a.data(), a.size(), pa.data(), stride,
                                       nullptr, 0, nullptr, 0, 0));
    EXPECT_TRUE(kestrel_decoder_decode(&alone, a.data(), a.size(), pb.data(), stride, nullptr, 0,
                                       nullptr, 0, 0));
    EXPECT_EQ(pb, pa) << "frame " << t;
  }
  kestrel_decoder_destroy(&with_workers);
  kestrel_decoder_destroy(&alone);
  kestrel_encoder_destroy(threaded);
  kestrel_encoder_destroy(inline_ctx);
  for (auto* w : workers) wt::worker_thread_destroy(w);
}

// Pictures taller than the encoder cuts into single rows (groups of rows are shared out),
// outputs too small for the frame (coded again coarser, or refused), and more workers than the
// work share has lanes: the workers give what the calling thread alone gives, bytes, size and
// quality alike, and the decoder with workers the picture of the decoder without.
TEST(kestrel_encoder_concurrency, pieces_match_one_thread_at_any_height_and_capacity) {
  namespace wt = Utilities::Thread;
  wt::worker_thread* workers[7];
  for (auto& w : workers) w = wt::worker_thread_create(false, "ksqc");
  const struct {
    int width, height;
    int capacity;  // 0: the largest frame
    int threads = 4;
  } cases[] = {{48, 2100, 0},   {48, 4100, 0},      {256, 96, 0},
               {256, 96, 4000}, {256, 96, 300},     {48, 2100, 0, 7},
               {256, 96, 0, 7}, {256, 96, 4000, 2}, {256, 32, 0, 3}};
  for (const auto& c : cases) {
    const int capacity =
        c.capacity ? c.capacity : kestrel_max_compressed_size(c.width, c.height, false);
    kestrel_encoder_t* threaded = kestrel_encoder_alloc();
    kestrel_encoder_t* alone = kestrel_encoder_alloc();
    ASSERT_NE(0, kestrel_encoder_init(threaded, c.width, c.height, 98, true, true, 0, 2, 8,
                                      c.threads, workers));
    ASSERT_NE(0, kestrel_encoder_init(alone, c.width, c.height, 98, true, true, 0, 2, 8, 0,
                                      nullptr));
    kestrel_decoder_t with_workers, without;
    ASSERT_TRUE(kestrel_decoder_create(&with_workers, 2, c.width, c.height, true));
    ASSERT_TRUE(kestrel_decoder_create(&without, 2, c.width, c.height, true));
    kestrel_decoder_workers_destroy(without.workers);
    without.workers = nullptr;
    for (int t = 0; t < 2; ++t) {
      const auto p = zav::test::make_synthetic_picture(c.width, c.height, t);
      kestrel_picture_t pic;
      pic.width = c.width;
      pic.height = c.height;
      pic.plane[0] = p.uyvy.data();
      pic.stride[0] = p.uyvy_stride();
      std::vector<uint8_t> a(static_cast<size_t>(capacity)), b(a.size());
      const int na = kestrel_encoder_encode_field(threaded, pic, a.data(), capacity, false);
      const int nb = kestrel_encoder_encode_field(alone, pic, b.data(), capacity, false);
      ASSERT_EQ(nb, na) << c.height << " " << c.capacity << " " << c.threads;
      EXPECT_EQ(alone->quality, threaded->quality) << c.height << " " << c.capacity;
      if (c.capacity == 300) {
        EXPECT_EQ(0, na) << "a 96-line frame never fits 300 bytes";
      }
      if (na <= 0) continue;
      a.resize(static_cast<size_t>(na));
      b.resize(static_cast<size_t>(nb));
      EXPECT_EQ(b, a) << c.height << " " << c.capacity << " frame " << t;
      const int stride = 2 * c.width;
      std::vector<uint8_t> pa(size_t(stride) * c.height), pb(pa.size(), 1);
      EXPECT_TRUE(kestrel_decoder_decode(&with_workers, a.data(), a.size(), pa.data(), stride,
                                         nullptr, 0, nullptr, 0, 0));
      EXPECT_TRUE(kestrel_decoder_decode(&without, a.data(), a.size(), pb.data(), stride, nullptr,
                                         0, nullptr, 0, 0));
      EXPECT_EQ(pb, pa) << c.height << " " << c.capacity << " frame " << t;
    }
    if (c.capacity == 4000) {
      EXPECT_LT(threaded->quality, 98) << "coded again coarser";
    }
    kestrel_decoder_destroy(&with_workers);
    kestrel_decoder_destroy(&without);
    kestrel_encoder_destroy(threaded);
    kestrel_encoder_destroy(alone);
  }
  for (auto* w : workers) wt::worker_thread_destroy(w);
}

}  // namespace
