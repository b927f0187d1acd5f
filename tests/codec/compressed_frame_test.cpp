/*
 * Checks the rules for compressed frames: how codes are classed, when a long-GOP sequence counts
 * as broken, where payload and extradata lie in a packet, refusal of headers that do not fit, and
 * the stream gate that starts at keyframes and follows sequence numbers. The packet helper builds
 * the header these rules read. That header has a 32-bit header size at offset 0, a 16-bit sequence
 * at 24, a key flag at 32, the data size at 36 and the extradata size at 40. Data and extradata
 * follow the declared header. The last test fuzzes those fields near their limits and requires
 * every span handed back to stay inside the buffer.
 */
#include "codec/compressed_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "codec/video_stream_gate.h"
#include "codec_test_frames.h"

namespace {

using namespace Processing::ZAV::Codecs;

// A long-GOP or compressed-audio payload: header, coded data, configuration bytes.
std::vector<uint8_t> packet(uint16_t sequence, bool key, uint32_t data_size = 10,
                            uint32_t extradata_size = 3, int32_t header_size = 48) {
  // The buffer holds at least 44 bytes even when header_size is smaller or negative, so the fields
  // at 36 and 40 can always be written. A negative value yields max(header_size, 44) = 44.
  std::vector<uint8_t> p(static_cast<size_t>(std::max(header_size, 44)) + data_size +
                         extradata_size);
  // The declared size is stored as given, even when it disagrees with the buffer, so the refusal
  // tests can lie about it.
  std::memcpy(&p[0], &header_size, 4);
  const uint32_t flags = key ? 1 : 0;
  std::memcpy(&p[24], &sequence, 2);
  std::memcpy(&p[32], &flags, 4);
  std::memcpy(&p[36], &data_size, 4);
  std::memcpy(&p[40], &extradata_size, 4);
  return p;
}

video_desc_t video(const char (&code)[5], int w = 1920, int h = 1080) {
  return zav::test::video_frame(code, w, h);
}

TEST(compressed_frame, classes_of_codes) {
  struct row {
    uint32_t code;
    frame_code_class video, audio;
    bool kestrel;
  };
  const auto L = frame_code_class::long_gop_video, I = frame_code_class::intra_video,
             C = frame_code_class::compressed_audio, P = frame_code_class::plain_audio,
             O = frame_code_class::other;
  // Each row gives a code, its video class, its audio class and whether it is a Kestrel payload.
  // The protected forms of H264-style codes stay long-GOP, but VP90 and UYVY become other. KSQ3
  // and KSQ7 are intra Kestrel while KSQ4 and KSQ9 are not classed. AAC is compressed audio in
  // both forms.
  const row rows[] = {
      {make_fourcc("H264"), L, O, false},
      {protected_fourcc(make_fourcc("HEVC")), L, O, false},
      {make_fourcc("VP90"), L, O, false},
      {protected_fourcc(make_fourcc("VP90")), O, O, false},  // no protected form
      {make_fourcc("KSQ3"), I, O, true},
      {protected_fourcc(make_fourcc("KSQ7")), I, O, true},
      {make_fourcc("KSQ4"), O, O, false},
      {make_fourcc("KSQ9"), O, O, false},
      {make_fourcc("P216"), O, O, false},
      {make_fourcc("PA16"), O, O, false},
      {make_fourcc("UYVY"), I, O, false},
      {protected_fourcc(make_fourcc("UYVY")), O, O, false},
      {aac_fourcc, O, C, false},
      {protected_fourcc(aac_fourcc), O, C, false},
      {make_fourcc("fowt"), O, P, false},
      {make_fourcc("Opus"), O, P, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.code);
    EXPECT_EQ(r.video, classify_video_code(r.code));
    EXPECT_EQ(r.audio, classify_audio_code(r.code));
    EXPECT_EQ(r.kestrel, is_kestrel_payload_code(r.code));
  }
}

TEST(compressed_frame, sequence_rules) {
  struct row {
    const char* what;
    uint32_t code;
    uint16_t counter_before;
    uint16_t sequence;
    bool key;
    bool broken;
    uint16_t counter_after;
  };
  const uint32_t h264 = make_fourcc("H264");
  // A key sets the counter to its own sequence. Only the next number (with 65535 followed by 0)
  // keeps the stream whole. A gap or repeat is broken and leaves the counter alone. An intra code
  // is never broken and resets the counter to 0, while an unclassified code is broken and also
  // resets it.
  const row rows[] = {
      {"key resets", h264, 7, 100, true, false, 100},
      {"next frame", h264, 7, 8, false, false, 8},
      {"gap", h264, 7, 9, false, true, 7},
      {"repeat", h264, 7, 7, false, true, 7},
      {"wrap", h264, 65535, 0, false, false, 0},
      {"intra clears", make_fourcc("KSQ2"), 7, 0, false, false, 0},
      {"unclassified", make_fourcc("P216"), 7, 0, false, true, 0},
      {"unclassified Kestrel", make_fourcc("KSQ4"), 7, 0, false, true, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto p = packet(r.sequence, r.key);
    uint16_t counter = r.counter_before;
    video_desc_t in = video("H264");
    in.fourcc = r.code;
    EXPECT_EQ(r.broken, video_sequence_broken(counter, in, p.data(), p.size()));
    EXPECT_EQ(r.counter_after, counter);
  }
}

TEST(compressed_frame, payload_pieces) {
  auto p = packet(1, true, 10, 3);
  // With a 48-byte header the data starts at 48 and runs 10 bytes, so the extradata starts at 58
  // and runs 3.
  const auto data = compressed_video_payload(video("HEVC"), p.data(), p.size());
  EXPECT_EQ(p.data() + 48, data.data);
  EXPECT_EQ(10u, data.size);
  const auto extra = compressed_video_extradata(video("HEVC"), p.data(), p.size());
  EXPECT_EQ(p.data() + 58, extra.data);
  EXPECT_EQ(3u, extra.size);

  // A Kestrel payload is all data and has no header to read.
  const auto ksq = compressed_video_payload(video("KSQ2"), p.data(), 5);
  EXPECT_EQ(p.data(), ksq.data);
  EXPECT_EQ(5u, ksq.size);
  EXPECT_EQ(nullptr, compressed_video_extradata(video("KSQ2"), p.data(), p.size()).data);
  EXPECT_EQ(nullptr, compressed_video_payload(video("UYVY"), p.data(), p.size()).data);

  audio_desc_t aac{};
  aac.fourcc = protected_fourcc(aac_fourcc);
  EXPECT_EQ(p.data() + 48, compressed_audio_payload(aac, p.data(), p.size()).data);
  EXPECT_EQ(3u, compressed_audio_extradata(aac, p.data(), p.size()).size);
  audio_desc_t fowt{};
  fowt.fourcc = make_fourcc("fowt");
  // Plain audio has no header: the payload is the whole buffer and there is no extradata.
  EXPECT_EQ(p.size(), compressed_audio_payload(fowt, p.data(), p.size()).size);
  EXPECT_EQ(0u, compressed_audio_extradata(fowt, p.data(), p.size()).size);
  audio_desc_t odd{};
  odd.fourcc = make_fourcc("XXXX");
  EXPECT_EQ(nullptr, compressed_audio_payload(odd, p.data(), p.size()).data);
}

// Headers that do not fit their payload are refused by every rule; the buffers are exactly as
// long as the payload, so a read past it shows under AddressSanitizer.
TEST(compressed_frame, headers_that_do_not_fit_are_refused) {
  struct row {
    const char* what;
    std::vector<uint8_t> payload;
    size_t size;  // bytes handed over
  };
  // The buffer is 48 + 10 + 3 = 61 bytes, so a declared header of 1000 reaches far beyond it.
  auto oversized = packet(1, true, 10, 3);
  const int32_t too_long = 1000;
  std::memcpy(&oversized[0], &too_long, 4);
  auto short_header = packet(1, true, 10, 3);
  const int32_t too_short = 40;
  std::memcpy(&short_header[0], &too_short, 4);
  auto negative = packet(1, true, 10, 3);
  const int32_t minus = -8;
  std::memcpy(&negative[0], &minus, 4);
  // 48 + 0xFFFFFFF0 + 3 wraps in 32 bits to 35, which would seem to fit the 61 bytes unless the
  // sum is checked for overflow.
  auto wrapping = packet(1, true, 10, 3);
  const uint32_t huge = 0xFFFFFFF0u;
  std::memcpy(&wrapping[36], &huge, 4);
  // Handing over one byte less puts the last extradata byte outside the payload.
  auto truncated = packet(1, true, 10, 3);
  row rows[] = {
      {"header past the payload", oversized, oversized.size()},
      {"header below 44 bytes", short_header, short_header.size()},
      {"negative header", negative, negative.size()},
      {"lengths that wrap 32 bits", wrapping, wrapping.size()},
      {"extradata past the payload", truncated, truncated.size() - 1},
      {"shorter than a header", std::vector<uint8_t>(43, 1), 43},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    // The copy is exactly the handed-over length, so any read past it leaves the allocation.
    std::vector<uint8_t> exact(r.payload.begin(), r.payload.begin() + r.size);
    const video_desc_t in = video("H264");
    EXPECT_FALSE(compressed_keyframe_ok(in, exact.data(), exact.size()));
    uint16_t counter = 0;
    // Every unfit header counts as a broken sequence, even with the counter at 0.
    EXPECT_TRUE(video_sequence_broken(counter, in, exact.data(), exact.size()));
    EXPECT_EQ(nullptr, compressed_video_payload(in, exact.data(), exact.size()).data);
    EXPECT_EQ(nullptr, compressed_video_extradata(in, exact.data(), exact.size()).data);
    audio_desc_t aac{};
    aac.fourcc = aac_fourcc;
    EXPECT_EQ(nullptr, compressed_audio_payload(aac, exact.data(), exact.size()).data);
    EXPECT_EQ(nullptr, compressed_audio_extradata(aac, exact.data(), exact.size()).data);
    video_stream_gate_t gate;
    EXPECT_FALSE(gate.accept(in, exact.data(), exact.size()));
  }
  // Null data with a size is no header either.
  EXPECT_FALSE(compressed_keyframe_ok(video("H264"), nullptr, 100));
}

TEST(video_stream_gate, starts_and_sequences) {
  video_stream_gate_t gate;
  // A new gate describes UYVY with a counter of 0.
  EXPECT_EQ(make_fourcc("UYVY"), gate.last_accepted().fourcc);
  EXPECT_EQ(0, gate.counter());

  // A long-GOP stream starts only at a keyframe.
  auto p5 = packet(5, false);
  // Before any key, a non-key frame is refused.
  EXPECT_FALSE(gate.accept(video("H264"), p5.data(), p5.size()));
  auto k10 = packet(10, true);
  EXPECT_TRUE(gate.accept(video("H264"), k10.data(), k10.size()));
  EXPECT_EQ(10, gate.counter());
  auto p11 = packet(11, false);
  EXPECT_TRUE(gate.accept(video("H264"), p11.data(), p11.size()));
  auto p13 = packet(13, false);
  // Sequence 13 after 11 is a gap and is refused. Sequence 12 is then accepted, so the refusal
  // left the counter at 11.
  EXPECT_FALSE(gate.accept(video("H264"), p13.data(), p13.size()));
  auto p12 = packet(12, false);
  EXPECT_TRUE(gate.accept(video("H264"), p12.data(), p12.size()));

  // Sequence 65535 is followed by 0.
  auto k65535 = packet(65535, true);
  // A change of code to HEVC is accepted because this frame is a key.
  EXPECT_TRUE(gate.accept(video("HEVC"), k65535.data(), k65535.size()));
  auto p0 = packet(0, false);
  EXPECT_TRUE(gate.accept(video("HEVC"), p0.data(), p0.size()));

  // Codes the rules do not classify never start a stream; Kestrel codes always do.
  uint8_t ksq[16] = {};
  EXPECT_FALSE(gate.accept(video("KSQ4"), ksq, sizeof ksq));
  EXPECT_FALSE(gate.accept(video("P216"), ksq, sizeof ksq));
  // A Kestrel frame is accepted without any header and resets the counter to 0.
  EXPECT_TRUE(gate.accept(video("KSQ2"), ksq, sizeof ksq));
  EXPECT_EQ(0, gate.counter());
  EXPECT_TRUE(gate.accept(video("KSQ2"), ksq, sizeof ksq));

  // A new size is a new format: a non-key frame cannot start it.
  auto p1 = packet(1, false);
  // A change of size needs a key. The refused frame leaves last_accepted on KSQ2.
  EXPECT_FALSE(gate.accept(video("H264", 1280, 720), p1.data(), p1.size()));
  EXPECT_EQ(make_fourcc("KSQ2"), gate.last_accepted().fourcc);
}

// Random headers, most of them near the limits: whatever the rules hand out lies in the payload.
TEST(compressed_frame, random_headers_stay_inside_the_payload) {
  std::mt19937_64 rng(16);
  // One draw in four is fully random and one in four is exactly around. Half land within 4 of it,
  // and below 0 they wrap to huge unsigned values.
  const auto pick = [&](uint32_t around) {
    switch (rng() % 4) {
      case 0:
        return static_cast<uint32_t>(rng());
      case 1:
        return around;
      default:
        return around + static_cast<uint32_t>(rng() % 9) - 4;
    }
  };
  for (int i = 0; i < 20000; ++i) {
    // Buffers of 0 to 95 bytes. Below 44 no fields are written and the bytes stay random.
    const size_t size = rng() % 96;
    std::vector<uint8_t> p(size);
    for (auto& b : p) b = static_cast<uint8_t>(rng());
    if (size >= 44) {
      // The data size is drawn near the exact amount that fills the buffer after a 44-byte header.
      const uint32_t header = pick(44), data_size = pick(static_cast<uint32_t>(size) - 44);
      const uint32_t extra = pick(0);
      std::memcpy(&p[0], &header, 4);
      std::memcpy(&p[36], &data_size, 4);
      std::memcpy(&p[40], &extra, 4);
    }
    const auto inside = [&](const payload_span& s) {
      if (s.data == nullptr) return s.size == 0;
      // The size is checked against the buffer before adding it to the pointer, so a huge size
      // cannot wrap the end check.
      return s.data >= p.data() && s.size <= size && s.data + s.size <= p.data() + size;
    };
    const video_desc_t in = video("H264");
    audio_desc_t aac{};
    aac.fourcc = aac_fourcc;
    EXPECT_TRUE(inside(compressed_video_payload(in, p.data(), size)));
    EXPECT_TRUE(inside(compressed_video_extradata(in, p.data(), size)));
    EXPECT_TRUE(inside(compressed_audio_payload(aac, p.data(), size)));
    EXPECT_TRUE(inside(compressed_audio_extradata(aac, p.data(), size)));
    video_stream_gate_t gate;
    // The gate's answer is ignored. It only has to read no byte outside the buffer.
    gate.accept(in, p.data(), size);
  }
}

}  // namespace
