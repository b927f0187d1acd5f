// The picture both Kestrel benchmarks work on: a 1920x1080 synthetic picture (UYVY, and planar
// 4:2:2 for libjpeg-turbo), coded by the Kestrel encoder in the sender's form (extended, skip
// blocks, short DC) at the fixed quality whose frame comes closest to the 1080p30 target size
// (468,750 bytes) without passing it, and by libjpeg-turbo at the quality whose size comes
// closest to the Kestrel frame's. The sizes and the PSNR of both are printed once.
#pragma once

#include <turbojpeg.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "../tests/support/synthetic_picture.h"
#include "codec/kestrel/kestrel_codec_settings.h"
#include "codec/kestrel/kestrel_decoder.h"
#include "codec/kestrel/kestrel_encoder.h"
#include "codec/kestrel/kestrel_tables.h"
#include "core/worker_thread.h"

namespace zav::bench::kestrel {

namespace kc = Processing::ZAV::Codecs;
using Utilities::Thread::worker_thread;

constexpr int width = 1920, height = 1080;
constexpr int target_bytes = 468750;

// An encoder on `threads` "ksqc" workers (0: the calling thread).
struct encoder {
  kc::kestrel_encoder_t* ctx = kc::kestrel_encoder_alloc();
  worker_thread* workers[4] = {};
  encoder(int quality, int threads) {
    for (int i = 0; i < threads; ++i)
      workers[i] = Utilities::Thread::worker_thread_create(false, "ksqc");
    kc::kestrel_encoder_init(ctx, width, height, quality, true, true, kc::kestrel_layout_uyvy, 2,
                             8, threads, threads ? workers : nullptr);
  }
  ~encoder() {
    kc::kestrel_encoder_destroy(ctx);
    for (auto* w : workers) Utilities::Thread::worker_thread_destroy(w);
  }
};

struct fixture {
  zav::test::synthetic_picture source = zav::test::make_synthetic_picture(width, height);
  kc::kestrel_picture_t picture;
  std::vector<uint8_t> yuv;  // planar 4:2:2: Y, then Cb, then Cr
  std::vector<uint8_t> out = std::vector<uint8_t>(
      static_cast<size_t>(kc::kestrel_max_compressed_size(width, height, false)));
  int quality = 0, kestrel_size = 0;
  std::vector<uint8_t> kestrel_frame;  // the frame at `quality`
  int jpeg_quality = 0;
  unsigned long jpeg_size = 0;
  std::vector<uint8_t> jpeg_frame;  // the JPEG at `jpeg_quality`

  fixture() {
    picture.width = width;
    picture.height = height;
    picture.plane[0] = source.uyvy.data();
    picture.stride[0] = source.uyvy_stride();
    yuv.resize(size_t{2} * width * height);
    uint8_t* y = yuv.data();
    uint8_t* cb = y + size_t{width} * height;
    uint8_t* cr = cb + size_t{width / 2} * height;
    for (int r = 0; r < height; ++r)
      for (int i = 0; i < width / 2; ++i) {
        const uint8_t* p = &source.uyvy[size_t(r) * picture.stride[0] + 4 * i];
        cb[size_t(r) * (width / 2) + i] = p[0];
        y[size_t(r) * width + 2 * i] = p[1];
        cr[size_t(r) * (width / 2) + i] = p[2];
        y[size_t(r) * width + 2 * i + 1] = p[3];
      }
    // The Kestrel quality closest to the target from below, then the JPEG quality closest to
    // that size.
    for (int q = 99; q >= 52; --q) {
      if (kc::kestrel_encoder_legal_quality(q) != q) continue;
      encoder e(q, 0);
      const int n = kc::kestrel_encoder_encode_field(e.ctx, picture, out.data(),
                                                     static_cast<int32_t>(out.size()), false);
      if (n > 0 && n <= target_bytes) {
        quality = q;
        kestrel_size = n;
        break;
      }
    }
    double kestrel_psnr = 0;
    {
      encoder e(quality, 0);
      kc::kestrel_encoder_encode_field(e.ctx, picture, out.data(), static_cast<int32_t>(out.size()),
                                       false);
      kestrel_frame.assign(out.begin(), out.begin() + kestrel_size);
      kc::kestrel_decoder_t dec;
      kc::kestrel_decoder_create(&dec, 2, width, height, true);
      std::vector<uint8_t> decoded(source.uyvy.size());
      kc::kestrel_decoder_decode(&dec, out.data(), static_cast<size_t>(kestrel_size),
                                 decoded.data(), picture.stride[0], nullptr, 0, nullptr, 0, 0);
      kc::kestrel_decoder_destroy(&dec);
      kestrel_psnr = zav::test::psnr_8bit(source.uyvy.data(), picture.stride[0], decoded.data(),
                                          picture.stride[0], 2 * width, height);
    }
    tjhandle tj = tjInitCompress();
    long best = -1;
    for (int q = 10; q <= 100; ++q) {
      unsigned char* jpeg = nullptr;
      unsigned long size = 0;
      if (tjCompressFromYUV(tj, yuv.data(), width, 1, height, TJSAMP_422, &jpeg, &size, q, 0) ==
          0) {
        const long diff = std::labs(static_cast<long>(size) - kestrel_size);
        if (best < 0 || diff < best) {
          best = diff;
          jpeg_quality = q;
          jpeg_size = size;
        }
      }
      tjFree(jpeg);
    }
    tjDestroy(tj);
    double jpeg_psnr = 0;
    {
      tjhandle c = tjInitCompress(), d = tjInitDecompress();
      unsigned char* jpeg = nullptr;
      unsigned long size = 0;
      tjCompressFromYUV(c, yuv.data(), width, 1, height, TJSAMP_422, &jpeg, &size, jpeg_quality, 0);
      std::vector<uint8_t> decoded(yuv.size());
      tjDecompressToYUV2(d, jpeg, size, decoded.data(), width, 1, height, 0);
      jpeg_psnr = zav::test::psnr_8bit(yuv.data(), 0, decoded.data(), 0,
                                       static_cast<int>(yuv.size()), 1);
      jpeg_frame.assign(jpeg, jpeg + size);
      tjFree(jpeg);
      tjDestroy(c);
      tjDestroy(d);
    }
    std::printf("Kestrel: %d bytes at quality %d, PSNR %.2f dB; JPEG: %lu bytes at quality %d, "
                "PSNR %.2f dB (Y, Cb and Cr samples together)\n",
                kestrel_size, quality, kestrel_psnr, jpeg_size, jpeg_quality, jpeg_psnr);
  }
};

inline fixture& data() {
  static fixture f;
  return f;
}

}  // namespace zav::bench::kestrel
