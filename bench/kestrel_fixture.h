// The pictures the Kestrel benchmarks work on, 1920x1080 each: the synthetic picture, and the
// natural photographs that bench/kestrel_pictures.sh prepares (8-bit UYVY files, *.uyvy, in the
// directory named by ZAV_KESTREL_PICTURES, by default build/kestrel_pictures).
//
// Each is coded by the Kestrel encoder in the sender's form (extended, skip blocks, short DC) at
// the fixed quality whose frame comes closest to the 1080p30 target size (468,750 bytes) without
// passing it, and by libjpeg-turbo (4:2:2, from planar YUV) at the quality whose size comes
// closest to the Kestrel frame's.
#pragma once

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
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

// PSNR of the luma samples of two UYVY pictures of width x height (stride 2 x width).
inline double psnr_y_uyvy(const uint8_t* a, const uint8_t* b) {
  double error = 0;
  for (size_t i = 1; i < size_t{2} * width * height; i += 2) {
    const double d = double(a[i]) - b[i];
    error += d * d;
  }
  return error == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * width * height / error);
}

// Seconds of CPU time that the whole process (every thread) has used.
inline double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

struct coded_picture {
  std::string name;
  std::vector<uint8_t> uyvy;  // stride 2 x width
  kc::kestrel_picture_t picture;
  std::vector<uint8_t> yuv;  // planar 4:2:2: Y, then Cb, then Cr
  std::vector<uint8_t> out = std::vector<uint8_t>(
      static_cast<size_t>(kc::kestrel_max_compressed_size(width, height, false)));
  int quality = 0, kestrel_size = 0;
  std::vector<uint8_t> kestrel_frame;  // the frame at `quality`
  double kestrel_psnr = 0, kestrel_psnr_y = 0;
  int jpeg_quality = 0;
  unsigned long jpeg_size = 0;
  std::vector<uint8_t> jpeg_frame;  // the JPEG at `jpeg_quality`
  double jpeg_psnr = 0, jpeg_psnr_y = 0;

  coded_picture(std::string picture_name, std::vector<uint8_t> samples)
      : name(std::move(picture_name)), uyvy(std::move(samples)) {
    picture.width = width;
    picture.height = height;
    picture.plane[0] = uyvy.data();
    picture.stride[0] = 2 * width;
    yuv.resize(size_t{2} * width * height);
    uint8_t* y = yuv.data();
    uint8_t* cb = y + size_t{width} * height;
    uint8_t* cr = cb + size_t{width / 2} * height;
    for (int r = 0; r < height; ++r)
      for (int i = 0; i < width / 2; ++i) {
        const uint8_t* p = &uyvy[size_t(r) * picture.stride[0] + 4 * i];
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
    {
      encoder e(quality, 0);
      kc::kestrel_encoder_encode_field(e.ctx, picture, out.data(), static_cast<int32_t>(out.size()),
                                       false);
      kestrel_frame.assign(out.begin(), out.begin() + kestrel_size);
      kc::kestrel_decoder_t dec;
      kc::kestrel_decoder_create(&dec, 2, width, height, true);
      std::vector<uint8_t> decoded(uyvy.size());
      kc::kestrel_decoder_decode(&dec, out.data(), static_cast<size_t>(kestrel_size),
                                 decoded.data(), picture.stride[0], nullptr, 0, nullptr, 0, 0);
      kc::kestrel_decoder_destroy(&dec);
      kestrel_psnr = zav::test::psnr_8bit(uyvy.data(), picture.stride[0], decoded.data(),
                                          picture.stride[0], 2 * width, height);
      kestrel_psnr_y = psnr_y_uyvy(uyvy.data(), decoded.data());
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
    {
      tjhandle c = tjInitCompress(), d = tjInitDecompress();
      unsigned char* jpeg = nullptr;
      unsigned long size = 0;
      tjCompressFromYUV(c, yuv.data(), width, 1, height, TJSAMP_422, &jpeg, &size, jpeg_quality, 0);
      std::vector<uint8_t> decoded(yuv.size());
      tjDecompressToYUV2(d, jpeg, size, decoded.data(), width, 1, height, 0);
      jpeg_psnr = zav::test::psnr_8bit(yuv.data(), 0, decoded.data(), 0,
                                       static_cast<int>(yuv.size()), 1);
      jpeg_psnr_y = zav::test::psnr_8bit(yuv.data(), 0, decoded.data(), 0, width * height, 1);
      jpeg_frame.assign(jpeg, jpeg + size);
      tjFree(jpeg);
      tjDestroy(c);
      tjDestroy(d);
    }
    std::printf("%s: Kestrel %d bytes at quality %d, PSNR-Y %.2f dB (all samples %.2f dB); "
                "JPEG %lu bytes at quality %d, PSNR-Y %.2f dB (all samples %.2f dB)\n",
                name.c_str(), kestrel_size, quality, kestrel_psnr_y, kestrel_psnr, jpeg_size,
                jpeg_quality, jpeg_psnr_y, jpeg_psnr);
  }
};

// The synthetic picture.
struct fixture : coded_picture {
  fixture() : coded_picture("synthetic", zav::test::make_synthetic_picture(width, height).uyvy) {}
};

inline fixture& data() {
  static fixture f;
  return f;
}

// The photographs' files, by name; none when the directory is missing.
inline std::vector<std::filesystem::path> photograph_files() {
  const char* env = std::getenv("ZAV_KESTREL_PICTURES");
  const std::filesystem::path dir = env && *env ? env : "build/kestrel_pictures";
  std::vector<std::filesystem::path> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error))
    if (entry.path().extension() == ".uyvy" &&
        entry.file_size(error) == size_t{2} * width * height)
      files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

inline std::vector<uint8_t> read_picture(const std::filesystem::path& file) {
  std::vector<uint8_t> samples(size_t{2} * width * height);
  std::ifstream in(file, std::ios::binary);
  in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size()));
  return samples;
}

}  // namespace zav::bench::kestrel
