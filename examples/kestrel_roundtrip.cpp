// Kestrel codec round trip: a moving 1920x1080 test pattern compressed the way a sender does it
// (4:2:2 "KSQ2" at the automatic 1080p30 bit rate, four "ksqc" workers) and decoded again (four
// "ksqd" workers), for a few seconds. Prints frames per second, bytes per frame and PSNR.
//
// The codec is internal to the library, so this program links it directly rather than through
// libzav.so. Usage: kestrel_roundtrip [seconds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "codec/kestrel/kestrel_codec_settings.h"
#include "codec/kestrel/kestrel_decoder.h"
#include "codec/kestrel/kestrel_stream_encoder.h"
#include "codec/kestrel/kestrel_tables.h"
#include "support/synthetic_picture.h"

namespace kc = Processing::ZAV::Codecs;
using clock_type = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  constexpr int width = 1920, height = 1080, patterns = 16;

  // The pattern moves; rendering it is slow, so a short loop of frames is made up front.
  std::vector<zav::test::synthetic_picture> frames;
  for (int t = 0; t < patterns; ++t) frames.push_back(zav::test::make_synthetic_picture(width, height, 4 * t));
  const int stride = frames[0].uyvy_stride();

  kc::kestrel_stream_encoder encoder;
  kc::kestrel_decoder_t decoder;
  if (!kc::kestrel_decoder_create(&decoder, 2, width, height, true)) {
    std::fprintf(stderr, "kestrel_roundtrip: cannot create the decoder\n");
    return 1;
  }
  std::vector<uint8_t> compressed(
      static_cast<size_t>(kc::kestrel_max_compressed_size(width, height, false)));
  std::vector<uint8_t> decoded(frames[0].uyvy.size());

  std::printf("Kestrel round trip, %dx%d KSQ2 at the automatic 1080p30 rate (%d bytes per frame)\n",
              width, height, kc::kestrel_auto_bitrate(width, height, 30, kc::kestrel_fourcc_ksq2) / 240);
  double encode_time = 0, decode_time = 0, psnr_sum = 0, psnr_min = 99;
  long long bytes = 0;
  int count = 0;
  const auto start = clock_type::now();
  while (std::chrono::duration<double>(clock_type::now() - start).count() < seconds) {
    const auto& frame = frames[count % patterns];
    const auto t0 = clock_type::now();
    encoder.configure(0, false, width, height, 30000, 1001, kc::kestrel_progressive, 2,
                      kc::kestrel_fourcc_ksq2, nullptr);
    const int size = encoder.encode_uyvy(frame.uyvy.data(), stride, nullptr, 0,
                                         kc::kestrel_progressive, compressed.data(),
                                         static_cast<int32_t>(compressed.size()));
    const auto t1 = clock_type::now();
    if (size <= 0 ||
        !kc::kestrel_decoder_decode(&decoder, compressed.data(), static_cast<size_t>(size),
                                    decoded.data(), stride, nullptr, 0, nullptr, 0, 0)) {
      std::fprintf(stderr, "kestrel_roundtrip: frame %d failed\n", count);
      kc::kestrel_decoder_destroy(&decoder);
      return 1;
    }
    const auto t2 = clock_type::now();
    const double psnr = zav::test::psnr_8bit(frame.uyvy.data(), stride, decoded.data(), stride,
                                             2 * width, height);
    encode_time += std::chrono::duration<double>(t1 - t0).count();
    decode_time += std::chrono::duration<double>(t2 - t1).count();
    psnr_sum += psnr;
    psnr_min = std::min(psnr_min, psnr);
    bytes += size;
    ++count;
  }
  kc::kestrel_decoder_destroy(&decoder);

  std::printf("  %d frames: encode %.1f frames/s, decode %.1f frames/s, %lld bytes per frame,\n"
              "  PSNR %.2f dB on average, %.2f dB at worst (Y, Cb and Cr samples together)\n",
              count, count / encode_time, count / decode_time, bytes / count, psnr_sum / count,
              psnr_min);
  return psnr_min >= 40.0 ? 0 : 1;
}
