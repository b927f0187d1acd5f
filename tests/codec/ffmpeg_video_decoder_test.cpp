// The FFmpeg video decoder and the H.264/HEVC-with-alpha decoder on streams the ffmpeg tool makes
// at test time, checked against the tool's own decode: every picture, in presentation order,
// with the timecode, timestamp and metadata of its own frame.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "codec/alpha_video_decoder.h"
#include "codec/codec_holder.h"
#include "codec/ffmpeg_video_decoder.h"
#include "ffmpeg_streams.h"
#include "support/h26x_fixture.h"
#include "support/peak_rss.h"

namespace {

using namespace Processing::ZAV::Codecs;
using namespace zav::test;

constexpr int w = fixture_width;
constexpr int h = fixture_height;
constexpr int frames = 10;

// 8-bit 4:2:0 planes of a 10-bit reference frame, as the decoder's 8-bit outputs read it.
std::vector<uint8_t> eight_bit(const uint8_t* frame, size_t samples) {
  std::vector<uint8_t> out(samples);
  const auto* s = reinterpret_cast<const uint16_t*>(frame);
  for (size_t i = 0; i < samples; ++i) out[i] = uint8_t(s[i] >> 2);
  return out;
}

TEST(ffmpeg_video_decoder, every_picture_matches_the_reference_and_keeps_its_own_frame) {
  using expected_fn = std::function<std::vector<uint8_t>(const ffmpeg_fixture&, size_t)>;
  const size_t i420 = size_t(w) * h * 3 / 2;
  const expected_fn uyvy_8 = [&](const ffmpeg_fixture& f, size_t k) {
    return uyvy_of_i420(f.reference.data() + k * i420, w, h);
  };
  const expected_fn p216_10 = [&](const ffmpeg_fixture& f, size_t k) {
    return p216_of_i420p10(f.reference.data() + k * i420 * 2, w, h);
  };
  // "UYVA" of a stream without alpha: the 8-bit colour, then an opaque plane of stride w.
  const expected_fn uyva_10 = [&](const ffmpeg_fixture& f, size_t k) {
    const std::vector<uint8_t> p = eight_bit(f.reference.data() + k * i420 * 2, i420);
    std::vector<uint8_t> out = uyvy_of_i420(p.data(), w, h);
    out.resize(out.size() + size_t(w) * h, 255);
    return out;
  };
  struct row {
    const char* name;
    ffmpeg_recipe recipe;
    char code[5];
    uint32_t announced;
    uint32_t layout;
    double planes;  // bytes per line, in strides
    expected_fn expected;
  };
  const row rows[] = {
      {"H.264 with B-frames", h264_with_b_frames(frames), "H264", make_fourcc("UYVY"),
       make_fourcc("UYVY"), 1, uyvy_8},
      {"HEVC Main10", hevc_main10(frames), "HEVC", make_fourcc("P216"), make_fourcc("P216"), 2,
       p216_10},
      {"HEVC Main10 as UYVA", hevc_main10(frames), "HEVC", make_fourcc("P216"),
       make_fourcc("UYVA"), 1.5, uyva_10},
      {"VP9", vp9(frames), "VP90", make_fourcc("UYVY"), make_fourcc("UYVY"), 1, uyvy_8},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    ZAV_MAKE_FFMPEG_FIXTURE(f, r.recipe);
    ASSERT_EQ(size_t(frames), f.packets.size());
    video_codec_holder_t holder;
    holder.init(codec_flag_allow_ffmpeg, {});
    const auto pictures = decode_all(holder, f, r.code, make_fourcc(r.code), w, h, r.layout,
                                     2 * w, r.planes);
    ASSERT_NE(nullptr, dynamic_cast<details::video_codec_impl::ffmpeg*>(holder.codec().get()));
    // Pictures still inside the decoder at the end (its reordering delay) are not asked for.
    ASSERT_GE(pictures.size(), size_t(frames - 3));
    for (size_t k = 0; k < pictures.size(); ++k) {
      SCOPED_TRACE(k);
      const delivered_picture& p = pictures[k];
      EXPECT_EQ(r.announced, p.desc.fourcc);
      EXPECT_EQ(w, p.desc.width);
      EXPECT_EQ(h, p.desc.height);
      EXPECT_EQ(1000 + int64_t(k), p.desc.timecode);
      EXPECT_EQ(500000 + 10 * int64_t(k), p.desc.timestamp);
      EXPECT_EQ(fixture_text(int64_t(k)), p.metadata);
      const std::vector<uint8_t> expected = r.expected(f, k);
      ASSERT_EQ(expected.size(), p.bytes.size());
      EXPECT_TRUE(expected == p.bytes);
    }
  }
}

TEST(ffmpeg_video_decoder, a_request_of_another_size_fails_and_keeps_the_picture) {
  ZAV_MAKE_FFMPEG_FIXTURE(f, h264_with_b_frames(4));
  video_codec_holder_t holder;
  holder.init(codec_flag_allow_ffmpeg, {});
  video_desc_t out{};
  std::vector<std::string> texts;
  size_t k = 0;
  // The first packets may give no picture: the decoder waits for its reordering delay.
  for (; k < f.packets.size() && out.fourcc == 0; ++k) {
    const coded_packet& p = f.packets[k];
    texts.push_back(fixture_text(p.pts));
    const video_desc_t in = fixture_frame("H264", p, w, h, texts.back());
    auto payload = long_gop_payload(make_fourcc("H264"), uint16_t(k), p.keyframe, p.data, p.pts,
                                    p.dts);
    ASSERT_TRUE(holder.process_frame(out, in, payload.data(), payload.size()));
  }
  ASSERT_EQ(make_fourcc("UYVY"), out.fourcc);
  std::vector<uint8_t> picture(size_t(2) * w * h);
  video_desc_t requested = out;
  requested.width = w - 2;
  const video_desc_t before = out;
  EXPECT_FALSE(holder.output_frame(out, requested, picture.data(), 2 * w));
  EXPECT_EQ(before.timecode, out.timecode);  // untouched
  requested.width = w;
  ASSERT_TRUE(holder.output_frame(out, requested, picture.data(), 2 * w));
  EXPECT_TRUE(uyvy_of_i420(f.reference.data(), w, h) == picture);
}

// A keyframe's payload, then the damaged frames that follow it.
TEST(ffmpeg_video_decoder, damaged_payloads_are_refused) {
  ZAV_MAKE_FFMPEG_FIXTURE(f, h264_with_b_frames(3));
  const coded_packet& first = f.packets[0];
  const auto good = long_gop_payload(make_fourcc("H264"), 0, true, first.data, 0, 0);
  struct row {
    const char* name;
    std::vector<uint8_t> payload;
  };
  auto with = [&](size_t at, uint32_t value) {
    std::vector<uint8_t> p = good;
    put_le<uint32_t>(p, at, value);
    return p;
  };
  std::vector<uint8_t> truncated = good;
  truncated.resize(truncated.size() / 2);
  const row rows[] = {
      {"truncated packet", truncated},
      {"header size past the payload", with(0, uint32_t(good.size() + 1))},
      {"header size below the header", with(0, 40)},
      {"data size past the payload", with(36, uint32_t(good.size()))},
      {"configuration past the payload", with(40, 1)},
      {"no coded data", with(36, 0)},
      {"shorter than a header", std::vector<uint8_t>(good.begin(), good.begin() + 30)},
  };
  video_desc_t in = video_frame("H264", w, h);
  std::vector<uint8_t> first_payload = good;
  details::video_codec_impl::ffmpeg decoder(in, first_payload.data(), first_payload.size(),
                                            codec_flag_allow_ffmpeg);
  ASSERT_FALSE(decoder.failed);
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<uint8_t> payload = r.payload;
    video_desc_t out;
    out.set_defaults();
    EXPECT_FALSE(decoder.process_frame(out, in, payload.data(), payload.size()));
    EXPECT_EQ(0u, out.fourcc);
  }
  // Garbage in a valid header reaches the decoder, which neither crashes nor keeps records of it
  // beyond its bound.
  std::vector<uint8_t> noise(700);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = uint8_t(i * 7919 >> 3);
  for (int n = 0; n < 80; ++n) {
    auto payload = long_gop_payload(make_fourcc("H264"), uint16_t(n), n % 5 == 0, noise, n, n);
    video_desc_t out{};
    (void)decoder.process_frame(out, in, payload.data(), payload.size());
  }
  EXPECT_LE(decoder.pending_records(), details::ffmpeg_frame_records::max_records);
  // The stream goes on from its next keyframe.
  std::vector<uint8_t> again = good;
  video_desc_t out{};
  EXPECT_TRUE(decoder.process_frame(out, in, again.data(), again.size()));
}

// A stream of access units decoded through a holder, as the receiver decodes it.
struct held_stream {
  using size = std::pair<int, int>;
  explicit held_stream(bool hevc) : hevc(hevc) { holder.init(codec_flag_allow_ffmpeg, {}); }

  // Decodes one access unit; the sizes of the pictures it gave.
  std::vector<size> decode(const access_unit& unit, int width, int height) {
    const char(&code)[5] = hevc ? "HEVC" : "H264";
    std::vector<uint8_t> payload = long_gop_payload(make_fourcc(code), sequence, unit.keyframe,
                                                    unit.bytes, sequence, sequence, unit.config);
    ++sequence;
    video_desc_t out{};
    std::vector<size> sizes;
    if (!holder.process_frame(out, video_frame(code, width, height), payload.data(),
                              payload.size()))
      return sizes;
    while (out.fourcc != 0) {
      sizes.emplace_back(out.width, out.height);
      video_desc_t requested = out;
      requested.fourcc = make_fourcc("UYVY");
      picture.resize(size_t(2) * size_t(out.width) * size_t(out.height));
      if (!holder.output_frame(out, requested, picture.data(), 2 * int64_t{out.width})) break;
    }
    return sizes;
  }

  bool hevc;
  video_codec_holder_t holder;
  uint16_t sequence = 0;
  std::vector<uint8_t> picture;
};

// Sequence parameter sets announcing 16000 x 16000 in 16 x 16 coding blocks, in every form a
// sender can carry them in, from the stream's first keyframe or mid-stream, while a second
// stream decodes alongside: none makes FFmpeg size its tables, every picture has the declared
// size, and the stream decodes again from its next sound keyframe. FFmpeg reads a configuration
// record only when a context opens, which the attack on a first keyframe shows.
//
// Tables sized so take gigabytes (6.5 to 7 GiB in each form here, had FFmpeg been let). The
// process grows by far less, but under AddressSanitizer by what was allocated meanwhile rather
// than what is held, since freed memory waits in its quarantine (256 MiB) before it is used again:
// the second stream's pictures count too, as many as it decoded during the attack, which the
// machine's speed decides (up to 69 MiB seen on two busy cores). So the bound is what no
// quarantine reaches and every attack passes.
TEST(ffmpeg_video_decoder, forged_sets_are_refused_in_every_form_a_sender_carries_them_in) {
  constexpr int side = 64, interval = 4, frames = 16;
  const std::vector<access_unit> hevc_units = make_access_units(true, side, side, frames, interval);
  const std::vector<access_unit> h264_units =
      make_access_units(false, side, side, frames, interval);
  if (hevc_units.empty() || h264_units.empty())
    GTEST_SKIP() << "the ffmpeg tool, libx264 or libx265 is missing";
  ASSERT_EQ(size_t(frames), hevc_units.size());
  ASSERT_EQ(size_t(frames), h264_units.size());

  // The second stream: every picture it should give, counted, not timed.
  std::atomic<bool> attacks_done{false};
  std::atomic<int> other_sent{0}, other_pictures{0}, other_wrong{0};
  std::thread other([&] {
    held_stream b(true);
    for (size_t k = 0; !attacks_done || k < 2 * frames; ++k) {
      for (const held_stream::size& s : b.decode(hevc_units[k % frames], side, side))
        ++(s == held_stream::size{side, side} ? other_pictures : other_wrong);
      ++other_sent;
    }
  });

  struct row {
    const char* name;
    bool hevc;
    set_form form;
  };
  const row rows[] = {
      {"HEVC, Annex B", true, set_form::annex_b},
      {"HEVC, Annex B, zero runs unescaped", true, set_form::annex_b_zero_runs},
      {"HEVC, record whose first byte is 0", true, set_form::record},
      {"HEVC, length-prefixed after a sound record", true, set_form::length_prefixed},
      {"HEVC, zero runs unescaped, 64 picture sets", true, set_form::annex_b_zero_runs_64_sets},
      // FFmpeg's H.264 decoder asks for the size before it allocates: the same forms pass by.
      {"H.264, Annex B, zero runs unescaped", false, set_form::annex_b_zero_runs},
      {"H.264, record", false, set_form::record},
      {"H.264, length-prefixed after a sound record", false, set_form::length_prefixed},
      {"H.264, zero runs unescaped, 64 picture sets", false, set_form::annex_b_zero_runs_64_sets},
  };
  for (const row& r : rows) {
    for (const int first_forged : {0, interval}) {
      SCOPED_TRACE(std::string(r.name) + (first_forged == 0 ? ", first keyframe" : ", mid-stream"));
      const std::vector<access_unit>& units = r.hevc ? hevc_units : h264_units;
      const int last_forged = first_forged + 2 * interval;
      const uint64_t before = reset_peak_rss();
      held_stream a(r.hevc);
      size_t recovered = 0;
      for (int k = 0; k < frames; ++k) {
        const access_unit& u = units[size_t(k)];
        const bool forge = u.keyframe && k >= first_forged && k < last_forged;
        const access_unit sent = sent_form(u, r.hevc, r.form, forge);
        ASSERT_FALSE(sent.bytes.empty()) << "frame " << k;
        for (const held_stream::size& s : a.decode(sent, side, side)) {
          EXPECT_EQ((held_stream::size{side, side}), s) << "frame " << k;
          if (k >= last_forged) ++recovered;
        }
        if (k == last_forged - 1) {
          EXPECT_LT(peak_rss_growth(before), uint64_t{512} << 20);
        }
      }
      // Every frame from the first sound keyframe on, but for one still in the decoder.
      EXPECT_GE(recovered, size_t(frames - last_forged - 1));
    }
  }
  attacks_done = true;
  other.join();
  EXPECT_EQ(0, other_wrong.load());
  EXPECT_GE(other_pictures.load(), other_sent.load() * 9 / 10);
}

TEST(alpha_video_decoder, colour_over_alpha_pictures_recombine_with_their_alpha) {
  struct row {
    const char* name;
    ffmpeg_recipe recipe;
    char code[5];
    char inner[5];
    uint32_t layout;
    double planes;
    bool ten_bit;
  };
  const row rows[] = {
      {"A264, lossless 8-bit", a264_lossless(6), "A264", "H264", make_fourcc("UYVA"), 1.5, false},
      {"AEVC, lossless 10-bit", aevc_lossless_10bit(6), "AEVC", "HEVC", make_fourcc("PA16"), 3,
       true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    ZAV_MAKE_FFMPEG_FIXTURE(f, r.recipe);
    video_codec_holder_t holder;
    holder.init(codec_flag_allow_ffmpeg, {});
    const auto pictures = decode_all(holder, f, r.code, make_fourcc(r.inner), w, h, r.layout,
                                     2 * w, r.planes);
    ASSERT_NE(nullptr, dynamic_cast<details::video_codec_impl::codec_h264_hevc_alpha*>(
                           holder.codec().get()));
    ASSERT_GE(pictures.size(), size_t(3));
    // A reference frame is W x 2H: colour rows 0..H-1, alpha luma rows H..2H-1.
    const size_t frame_samples = size_t(w) * 2 * h * 3 / 2;
    for (size_t k = 0; k < pictures.size(); ++k) {
      SCOPED_TRACE(k);
      const delivered_picture& p = pictures[k];
      EXPECT_EQ(r.layout, p.desc.fourcc);
      EXPECT_EQ(1, p.desc.has_alpha);
      EXPECT_EQ(h, p.desc.height);
      EXPECT_EQ(1000 + int64_t(k), p.desc.timecode);
      EXPECT_EQ(fixture_text(int64_t(k)), p.metadata);
      std::vector<uint8_t> expected;
      if (!r.ten_bit) {
        const uint8_t* y = f.reference.data() + k * frame_samples;
        const uint8_t* u = y + size_t(w) * 2 * h;
        const uint8_t* v = u + size_t(w / 2) * h;
        expected = uyvy_of_420(y, u, v, w, h);
        // The alpha plane (stride w) is the lower half's luma, unchanged.
        expected.insert(expected.end(), y + size_t(w) * h, y + size_t(w) * 2 * h);
      } else {
        const uint8_t* frame = f.reference.data() + k * frame_samples * 2;
        // P216 of the upper half: its luma rows and the first H / 2 chroma rows.
        std::vector<uint8_t> top(size_t(w) * h * 3 / 2 * 2);
        const auto* y = reinterpret_cast<const uint16_t*>(frame);
        auto* t = reinterpret_cast<uint16_t*>(top.data());
        std::copy(y, y + w * h, t);
        const uint16_t* u = y + w * 2 * h;
        const uint16_t* v = u + (w / 2) * h;
        std::copy(u, u + (w / 2) * (h / 2), t + w * h);
        std::copy(v, v + (w / 2) * (h / 2), t + w * h + (w / 2) * (h / 2));
        expected = p216_of_i420p10(top.data(), w, h);
        // 16-bit alpha: the lower half's luma in the high bits.
        for (int i = 0; i < w * h; ++i) {
          const uint16_t a = uint16_t(y[w * h + i] << 6);
          expected.push_back(uint8_t(a));
          expected.push_back(uint8_t(a >> 8));
        }
      }
      ASSERT_EQ(expected.size(), p.bytes.size());
      EXPECT_TRUE(expected == p.bytes);
    }
  }
}

TEST(alpha_video_decoder, refuses_frames_that_would_nest_it_or_lack_a_header) {
  video_desc_t in = video_frame("A264", w, h);
  details::video_codec_impl::codec_h264_hevc_alpha decoder(in, nullptr, 0, codec_flag_allow_ffmpeg);
  ASSERT_FALSE(decoder.failed);
  struct row {
    const char* name;
    std::vector<uint8_t> payload;
  };
  const row rows[] = {
      {"inner A264", long_gop_payload(make_fourcc("A264"), 0, true, 64)},
      {"inner AEVC", long_gop_payload(make_fourcc("AEVC"), 0, true, 64)},
      {"no header", std::vector<uint8_t>(40, 0)},
      {"header past the payload", [] {
         auto p = long_gop_payload(make_fourcc("H264"), 0, true, 64);
         p.resize(80);
         return p;
       }()},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<uint8_t> payload = r.payload;
    video_desc_t out;
    out.set_defaults();
    EXPECT_FALSE(decoder.process_frame(out, in, payload.data(), payload.size()));
    EXPECT_EQ(0u, out.fourcc);
  }
  // The protected forms are not taken at all.
  in.fourcc = protected_fourcc(make_fourcc("A264"));
  EXPECT_TRUE(details::video_codec_impl::codec_h264_hevc_alpha(in, nullptr, 0, 4).failed);
}

}  // namespace
