// The encoders' slices on worker threads: the same bytes as on one thread, frame after frame,
// with two stream encoders (a sender's full and proxy streams) working at the same time.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "codec/kestrel/kestrel_codec_settings.h"
#include "codec/kestrel/kestrel_encoder.h"
#include "codec/kestrel/kestrel_stream_encoder.h"
#include "codec/kestrel/kestrel_tables.h"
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
    kestrel_stream_encoder full, proxy;
    std::vector<std::vector<uint8_t>> got_full, got_proxy;
    std::thread a([&] { got_full = encode_frames(full, 640, 360, skip_block, 4); });
    std::thread b([&] { got_proxy = encode_frames(proxy, 320, 180, skip_block, 4); });
    a.join();
    b.join();
    EXPECT_EQ(expected_full, got_full) << skip_block;
    EXPECT_EQ(expected_proxy, got_proxy) << skip_block;
  }
}

}  // namespace
