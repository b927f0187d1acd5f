// The decoding stages' fuzz entry on random bytes, so that CI runs it without libFuzzer.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "../../fuzz/recv_decode_probe.h"
#include "recv_test_messages.h"

namespace {

// Each of the 3000 inputs is raw generator output. The test has no expectation of its own: it
// passes as long as every probe call returns.
TEST(decode_stages_fuzz, random_headers_and_payloads_are_refused_or_decoded_cleanly) {
  // A fixed seed makes every run feed the same byte sequences, so a failing input comes back each
  // time.
  std::mt19937 rng(20261212);
  std::vector<uint8_t> input;
  for (int i = 0; i < 3000; ++i) {
    // The length is 5 + rng() % 160, so inputs run from 5 to 164 bytes.
    input.resize(5 + rng() % 160);
    for (auto& b : input) b = uint8_t(rng());
    zav::fuzz::recv_decode_probe(input.data(), input.size());
  }
}

// The type header is built by the test helpers, so its layout is well formed. Its field values
// range past both ends of what a stage would take.
TEST(decode_stages_fuzz, well_formed_headers_with_random_fields) {
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    const bool audio = rng() & 1;
    std::vector<uint8_t> header;
    if (audio) {
      zav::test::audio_fields f;
      static const uint32_t codes[] = {0xFF, 0x808080FF, ZAVLIB_FOURCC('O', 'p', 'u', 's'),
                                       0xF3F5F0CF, ZAVLIB_FOURCC('F', 'L', 'T', 'p')};
      f.fourcc = codes[rng() % 5];
      // Samples run from -100 to 2899, channels from -2 to 37 and the rate from -1 to 95999, so
      // zero and negative counts come up often.
      f.samples = int32_t(rng() % 3000) - 100;
      f.channels = int32_t(rng() % 40) - 2;
      f.sample_rate = int32_t(rng() % 96001) - 1;
      f.timestamp = int64_t(rng());
      header = zav::test::audio_type_header_bytes(uint16_t(1 + rng() % 4), f);
    } else {
      zav::test::video_fields f;
      static const uint32_t codes[] = {
          ZAVLIB_FOURCC('K', 'S', 'Q', '2'), ZAVLIB_FOURCC('H', '2', '6', '4'),
          ZAVLIB_FOURCC('A', 'E', 'V', 'C'), ZAVLIB_FOURCC('K', 'S', 'Q', '7') | 0x80808080u};
      f.fourcc = codes[rng() % 4];
      // Width and height each run from -20 to 179, and frame_format from -1 to 4.
      f.width = int32_t(rng() % 200) - 20;
      f.height = int32_t(rng() % 200) - 20;
      f.frame_format = int32_t(rng() % 6) - 1;
      f.quality = int32_t(rng() % 3);
      header = zav::test::video_type_header_bytes(uint16_t(1 + rng() % 7), f);
    }
    // The low bit of the first byte follows the audio choice and its other bits are random. The
    // fifth byte is the header's length cast to one byte.
    std::vector<uint8_t> input = {uint8_t(audio | (rng() & 0xFE)), uint8_t(rng()), uint8_t(rng()),
                                  uint8_t(1 + rng() % 7), uint8_t(header.size())};
    input.insert(input.end(), header.begin(), header.end());
    // Between 0 and 199 random payload bytes follow the header.
    const size_t payload = rng() % 200;
    for (size_t k = 0; k < payload; ++k) input.push_back(uint8_t(rng()));
    zav::fuzz::recv_decode_probe(input.data(), input.size());
  }
}

}  // namespace
