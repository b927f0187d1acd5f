// Audio and metadata of a send handle: float audio in the library's own layout reaching a
// receiver's decoder, compressed packets checked and passed through, metadata texts both ways.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "receiver_peer.h"
#include "recv/audio_decode_stage.h"
#include "recv/recv_test_messages.h"
#include "send/connection.h"
#include "wire/frame_messages.h"
#include "send/send_context.h"
#include "support/eventually.h"
#include "support/test_env.h"
#include "zav.h"

namespace {

using namespace zav::reference;
using namespace zav::reference::send;
using zav::test::eventually;
using zav::test::peer_message;
using zav::test::receiver_peer;

constexpr uint32_t opus = ZAVLIB_FOURCC('O', 'p', 'u', 's');
// The table below accepts this code with a 44.1 kHz configuration in an AAC packet where the plain
// AAC code is refused, so the two codes are checked differently.
constexpr uint32_t protected_opus = 0xF3F5F0CFu;
constexpr uint32_t aac = 0x000000FFu;
constexpr uint32_t protected_aac = 0x808080FFu;

// The audio type header of the sender's current layout (version 5); all defaults when short.
audio_type_header read_audio_header(const std::vector<uint8_t>& in, std::string* text) {
  audio_type_header h;
  // The header starts default-constructed, so any field the bytes are too short to fill keeps its
  // default.
  read_audio_type_header(5, in.data(), in.size(), h);
  // A null metadata pointer becomes an empty string; the first-record test relies on this to tell
  // a header without text from one with it.
  if (text) *text = h.metadata ? h.metadata : "";
  return h;
}

// An AAC packet of 46 bytes: the codec code, the keyframe flag, the value 2 at offset 40 and a
// two-byte AudioSpecificConfig right after the header.
std::vector<uint8_t> aac_packet(uint16_t config) {
  // The header takes bytes 0 to 43 and the two configuration bytes follow at 44 and 45; the word
  // at 36 stays 0, which places the configuration right after the header.
  std::vector<uint8_t> p(46, 0);
  const uint32_t code = 0xFF, flags = 1, two = 2;
  std::memcpy(&p[4], &code, 4);
  std::memcpy(&p[32], &flags, 4);
  std::memcpy(&p[40], &two, 4);
  // The configuration goes in high byte first, so 0x1190 becomes 0x11 at 44 and 0x90 at 45.
  p[44] = static_cast<uint8_t>(config >> 8);
  p[45] = static_cast<uint8_t>(config);
  // Filling bytes 24 to 31 with 0xAB lets the sequence test see the sender write its own count and
  // zeros there while the caller's copy keeps 0xAB.
  std::memset(&p[24], 0xAB, 8);
  return p;
}
constexpr uint16_t asc_48000_stereo = 0x1190;  // AAC LC, index 3, two channels
constexpr uint16_t asc_44100_stereo = 0x1210;  // AAC LC, index 4, two channels

// Each row gives a code, a packet and the frame's claimed samples, channels and rate, and says
// whether the check should accept them.
TEST(compressed_audio_checks, opus_frame_lengths_and_aac_configurations) {
  struct row {
    const char* what;
    uint32_t code;
    std::vector<uint8_t> packet;
    int32_t samples, channels, rate;
    bool accepted;
  };
  const std::vector<uint8_t> opus_packet(40, 7);
  // The configuration bytes 0xFF 0xF1 stand where a two-byte configuration is expected, and the
  // row using them expects a refusal.
  std::vector<uint8_t> adts = aac_packet(0xFFF1);
  std::vector<uint8_t> far = aac_packet(asc_48000_stereo);
  const uint32_t beyond = 1;  // the configuration would start at 45 and end beyond the packet
  std::memcpy(&far[36], &beyond, 4);
  std::vector<uint8_t> huge_offset = aac_packet(asc_48000_stereo);
  const uint32_t max = 0xFFFFFFFFu;
  // An offset of 0xFFFFFFFF added to the header size must be refused rather than wrap to a small
  // position inside the packet.
  std::memcpy(&huge_offset[36], &max, 4);
  std::vector<uint8_t> not_key = aac_packet(asc_48000_stereo);
  // This zeroes the first byte of the flags word, which holds the keyframe flag set to 1 by
  // aac_packet.
  not_key[32] = 0;
  // The accepted Opus lengths are 120, 960 and 2880 at 48 kHz and 160 at 8 kHz; 1000 samples is
  // refused, and so is 44.1 kHz whatever the length.
  const std::vector<row> rows = {
      {"opus 20 ms at 48 kHz", opus, opus_packet, 960, 2, 48000, true},
      {"opus 2.5 ms", opus, opus_packet, 120, 2, 48000, true},
      {"opus 60 ms", opus, opus_packet, 2880, 2, 48000, true},
      {"opus 20 ms at 8 kHz", opus, opus_packet, 160, 1, 8000, true},
      {"protected opus", protected_opus, opus_packet, 960, 2, 48000, true},
      {"opus 1000 samples", opus, opus_packet, 1000, 2, 48000, false},
      {"opus at 44.1 kHz", opus, opus_packet, 882, 2, 44100, false},
      {"opus 960 at 44.1 kHz", opus, opus_packet, 960, 2, 44100, false},
      {"empty opus", opus, {}, 960, 2, 48000, false},
      {"aac matching", aac, aac_packet(asc_48000_stereo), 1024, 2, 48000, true},
      {"aac says 44.1 kHz", aac, aac_packet(asc_44100_stereo), 1024, 2, 48000, false},
      {"protected aac says 44.1 kHz", protected_aac, aac_packet(asc_44100_stereo), 1024, 2, 48000,
       true},
      {"aac channel mismatch", aac, aac_packet(asc_48000_stereo), 1024, 1, 48000, false},
      {"aac adts header", aac, adts, 1024, 2, 48000, false},
      {"aac configuration beyond the packet", aac, far, 1024, 2, 48000, false},
      {"aac configuration offset at its largest", aac, huge_offset, 1024, 2, 48000, false},
      {"aac 960 samples", aac, aac_packet(asc_48000_stereo), 960, 2, 48000, false},
      {"aac without keyframe flag", aac, not_key, 1024, 2, 48000, false},
      {"aac of 43 bytes", aac, std::vector<uint8_t>(43, 0), 1024, 2, 48000, false},
      {"unlisted code", ZAVLIB_FOURCC('U', 'Y', 'V', 'Y'), opus_packet, 960, 2, 48000, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // An empty packet is passed as a null pointer with size 0, and the check must refuse it
    // instead of reading from it.
    EXPECT_EQ(r.accepted, zavlib_send_context::compressed_audio_acceptable(
                              r.code, r.packet.empty() ? nullptr : r.packet.data(),
                              static_cast<int64_t>(r.packet.size()), r.samples, r.channels,
                              r.rate));
  }
}

class send_audio : public ::testing::Test {
 protected:
  zav::test::scoped_temp_dir temp;
  // temp is declared first, so it is created before TMPDIR points at it and removed only after the
  // variable is restored.
  zav::test::scoped_env tmpdir{"TMPDIR", temp.path()};

  void SetUp() override {
    ZAVlib_send_create_t settings{"audio", nullptr, false, false};
    context = zavlib_send_context::create(&settings, nullptr, false);
    ASSERT_TRUE(context);
    // The C handle is the same object as context, so the C calls and the test's direct inspection
    // act on one sender.
    handle = reinterpret_cast<ZAVlib_send_instance_t>(context);
  }
  // Only the C destroy call frees the sender; context is not deleted separately.
  void TearDown() override { ZAVlib_send_destroy(handle); }

  // A receiver of the current versions that takes audio and metadata, once the sender knows it.
  std::unique_ptr<receiver_peer> connect_audio_receiver() {
    auto peer = std::make_unique<receiver_peer>(context->get_port());
    peer->send_metadata("<zav_version text=\"3\" video=\"7\" audio=\"5\" sdk=\"6.3.2.0\"/>");
    peer->send_metadata("<zav_enabled_streams video=\"false\" audio=\"true\"/>");
    // The wait counts connections with audio on at layout version 5 and metadata on, and requires
    // exactly one, so later header reads can assume version 5.
    const bool ready = eventually([&] {
      int on = 0;
      context->get_sender()->get_server()->for_each_connection([&](connection& c) {
        const auto s = c.state();
        on += s.audio_on && s.audio_version == 5 && s.metadata_on;
      });
      return on == 1;
    });
    EXPECT_TRUE(ready);
    return peer;
  }

  // The next message of a type, skipping the others.
  static std::optional<peer_message> next(receiver_peer& peer, uint16_t type, int timeout = 5000) {
    // Messages of other types are dropped; a read that times out ends the loop with an empty
    // result.
    for (;;) {
      auto m = peer.read(timeout);
      if (!m || m->type == type) return m;
    }
  }

  zavlib_send_context* context = nullptr;
  ZAVlib_send_instance_t handle = nullptr;
};

TEST_F(send_audio, stereo_float_audio_and_metadata_reach_a_receiver_intact) {
  auto peer = connect_audio_receiver();
  recv::receiver_settings settings;
  recv::audio_decode_stage decoder(settings);

  constexpr int samples = 1600, channels = 2;
  std::vector<float> planar(size_t(samples) * channels);
  // Channel 0's phase runs on across the three frames, so each frame carries different samples,
  // while channel 1 repeats.
  for (int frame = 0; frame < 3; ++frame) {
    for (int i = 0; i < samples; ++i) {
      planar[i] = 0.8f * std::sin(0.01f * float(i + frame * samples));
      planar[samples + i] = 0.25f * std::cos(0.003f * float(i));
    }
    const std::string text = "<frame n=\"" + std::to_string(frame) + "\"/>";
    // The stride is one channel's bytes, 1600 × 4 = 6400, so channel 1's plane starts at
    // planar[samples].
    const ZAVlib_audio_frame_v3_t f{48000,
                                    channels,
                                    samples,
                                    ZAVLIB_SYNTHESIZE_TIMECODE,
                                    ZAVLIB_FOURCC('F', 'L', 'T', 'p'),
                                    reinterpret_cast<const uint8_t*>(planar.data()),
                                    int32_t(samples * sizeof(float)),
                                    text.c_str(),
                                    0};
    ZAVlib_send_send_audio_v3(handle, &f);
    ZAVlib_metadata_frame_t meta{0, 1234 + frame, const_cast<char*>(text.c_str())};
    ZAVlib_send_send_metadata(handle, &meta);

    auto m = next(*peer, message_type_audio);
    ASSERT_TRUE(m);
    EXPECT_EQ(5, m->version);
    std::string carried;
    const audio_type_header h = read_audio_header(m->type_header, &carried);
    // The header carries a code other than the FLTp given on input.
    EXPECT_EQ(ZAVLIB_FOURCC('f', 'o', 'w', 't'), h.fourcc);
    EXPECT_EQ(samples, h.samples);
    EXPECT_EQ(channels, h.channels);
    EXPECT_EQ(48000, h.sample_rate);
    // With ZAVLIB_SYNTHESIZE_TIMECODE requested, the timecode must be filled in and not left at
    // INT64_MAX.
    EXPECT_NE(INT64_MAX, h.timecode);
    EXPECT_GT(h.timestamp, 0);
    EXPECT_EQ(text, carried);
    // Each channel carries one float peak and then 16-bit samples: 4×2 + 2×2×1600 = 6408 bytes.
    EXPECT_EQ(4u * channels + 2u * channels * samples, m->payload.size());

    // The receiver's own decoding stage turns it back into the samples: a step is peak / 32767,
    // and adding 0.5 before truncating toward zero costs negative samples up to half a step more.
    ZAVlib_audio_frame_v3_t out{};
    ASSERT_TRUE(decoder.decode_packet(
        *zav::test::received_message(m->type, m->version, m->type_header, m->payload), out));
    ASSERT_EQ(samples, out.sample_count);
    ASSERT_EQ(channels, out.channel_count);
    for (int c = 0; c < channels; ++c) {
      const float peak = c == 0 ? 0.8f : 0.25f;
      // The decoder lays channels out one stride apart, so channel c starts at c × stride_or_size
      // bytes.
      const auto* got = reinterpret_cast<const float*>(out.data + c * out.stride_or_size);
      for (int i = 0; i < samples; ++i)
        ASSERT_NEAR(planar[size_t(c) * samples + i], got[i], 1.5f * peak / 32767)
            << "channel " << c << " sample " << i;
    }
    ASSERT_NE(nullptr, out.metadata);
    EXPECT_EQ(text, out.metadata);
    // The decoded text is freed here with delete[], while the samples go back through the
    // settings' allocator.
    delete[] out.metadata;
    EXPECT_TRUE(settings.audio_allocator.release(&out));

    auto t = next(*peer, message_type_metadata);
    ASSERT_TRUE(t);
    EXPECT_EQ(text, t->text());
    int64_t timecode = 0;
    // The metadata type header starts with the 8-byte timecode the application passed.
    std::memcpy(&timecode, t->type_header.data(), 8);
    EXPECT_EQ(1234 + frame, timecode);
  }
  // The monitor reports the codec and format only after frames have actually been sent.
  EXPECT_EQ("pcm", context->monitor().get_property("audio-codec"));
  EXPECT_EQ("2", context->monitor().get_property("audio-channels"));
  EXPECT_EQ("48000", context->monitor().get_property("audio-sample-rate"));
}

TEST_F(send_audio, a_silent_channel_carries_no_samples_and_older_records_are_widened) {
  auto peer = connect_audio_receiver();
  std::vector<float> planar(2 * 4, 0.0f);
  planar[0] = 0.5f;
  planar[1] = -0.5f;
  // A stride of 16 bytes holds 4 floats per channel, so channel 1 is planar[4..7], all zero.
  const ZAVlib_audio_frame_v2_t v2{48000, 2, 4, ZAVLIB_SYNTHESIZE_TIMECODE, planar.data(),
                                   int32_t(4 * sizeof(float)), nullptr, 0};
  ZAVlib_send_send_audio_v2(handle, &v2);
  auto m = next(*peer, message_type_audio);
  ASSERT_TRUE(m);
  // The silent channel sends its zero peak and no samples, giving 8 bytes of peaks plus 2×4 bytes
  // for channel 0 alone.
  ASSERT_EQ(2u * 4 + 2u * 4, m->payload.size());
  float peaks[2];
  int16_t values[4];
  std::memcpy(peaks, m->payload.data(), 8);
  std::memcpy(values, m->payload.data() + 8, 8);
  EXPECT_EQ(0.5f, peaks[0]);
  EXPECT_EQ(0.0f, peaks[1]);
  EXPECT_EQ(32767, values[0]);
  // Scaled to the peak, -0.5 becomes -32767; adding 0.5 and truncating toward zero gives -32766,
  // while +0.5 becomes exactly 32767.
  EXPECT_EQ(-32766, values[1]);

  // The first record: no metadata, the same layout.
  const ZAVlib_audio_frame_t v1{48000, 2, 4, ZAVLIB_SYNTHESIZE_TIMECODE, planar.data(),
                                int32_t(4 * sizeof(float))};
  ZAVlib_send_send_audio(handle, &v1);
  m = next(*peer, message_type_audio);
  ASSERT_TRUE(m);
  // Starting from "x" shows the read really overwrote the text with an empty one.
  std::string carried = "x";
  read_audio_header(m->type_header, &carried);
  EXPECT_EQ("", carried);
  // The first record is widened into the same 16-byte layout as the second.
  EXPECT_EQ(16u, m->payload.size());
}

TEST_F(send_audio, refused_frames_send_nothing_and_report_nothing) {
  auto peer = connect_audio_receiver();
  std::vector<float> planar(2 * 480, 0.1f);
  const auto* bytes = reinterpret_cast<const uint8_t*>(planar.data());
  const uint32_t fltp = ZAVLIB_FOURCC('F', 'L', 'T', 'p');
  // Every row breaks one rule: no or negative channels or samples, a zero rate, no data, no or
  // unusable size or stride, an unlisted code, or an Opus length or rate the checks refuse.
  const ZAVlib_audio_frame_v3_t refused[] = {
      {48000, 0, 480, 0, fltp, bytes, 480 * 4, nullptr, 0},
      {48000, -2, 480, 0, fltp, bytes, 480 * 4, nullptr, 0},
      {48000, 2, 0, 0, fltp, bytes, 480 * 4, nullptr, 0},
      {48000, 2, -480, 0, fltp, bytes, 480 * 4, nullptr, 0},
      {0, 2, 480, 0, fltp, bytes, 480 * 4, nullptr, 0},
      {48000, 2, 480, 0, fltp, nullptr, 480 * 4, nullptr, 0},
      {48000, 2, 480, 0, fltp, bytes, 0, nullptr, 0},
      // Channel strides that would read outside the planes: negative, or shorter than a channel.
      {48000, 2, 480, 0, fltp, bytes, -400, nullptr, 0},
      {48000, 2, 480, 0, fltp, bytes, 1, nullptr, 0},
      {48000, 2, 480, 0, fltp, bytes, 480 * 4 - 4, nullptr, 0},
      {48000, 2, 480, 0, ZAVLIB_FOURCC('U', 'Y', 'V', 'Y'), bytes, 480 * 4, nullptr, 0},
      {48000, 2, 1000, 0, opus, bytes, 100, nullptr, 0},
      {44100, 2, 882, 0, opus, bytes, 100, nullptr, 0},
  };
  for (const auto& f : refused) ZAVlib_send_send_audio_v3(handle, &f);
  ZAVlib_send_send_audio_v3(handle, nullptr);
  ZAVlib_send_send_audio_v3(nullptr, &refused[0]);
  // No refused frame reached the monitor, so no codec is reported.
  EXPECT_EQ("", context->monitor().get_property("audio-codec"));
  // Not XML, an unclosed root: nothing.
  for (const char* text : {"plain words", "<open>"}) {
    ZAVlib_metadata_frame_t meta{0, 0, const_cast<char*>(text)};
    ZAVlib_send_send_metadata(handle, &meta);
  }

  // The next message the receiver gets is the accepted Opus frame of 960 samples.
  const ZAVlib_audio_frame_v3_t accepted{48000, 2, 960, 77, opus, bytes, 100, "<o/>", 5};
  ZAVlib_send_send_audio_v3(handle, &accepted);
  ZAVlib_metadata_frame_t meta{0, 0, const_cast<char*>("<after/>")};
  ZAVlib_send_send_metadata(handle, &meta);
  auto m = peer->read();
  while (m && m->type == message_type_metadata && m->text().starts_with("<zav_")) m = peer->read();
  ASSERT_TRUE(m);
  ASSERT_EQ(message_type_audio, m->type);
  std::string carried;
  const audio_type_header h = read_audio_header(m->type_header, &carried);
  EXPECT_EQ(opus, h.fourcc);
  EXPECT_EQ(960, h.samples);
  EXPECT_EQ(77, h.timecode);
  EXPECT_EQ(5, h.timestamp);
  EXPECT_EQ("<o/>", carried);
  // The payload is the caller's 100 bytes unchanged.
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 100), m->payload);
  m = next(*peer, message_type_metadata);
  ASSERT_TRUE(m);
  EXPECT_EQ("<after/>", m->text());
  EXPECT_EQ("opus", context->monitor().get_property("audio-codec"));
}

TEST_F(send_audio, aac_packets_carry_the_sequence_and_the_callers_bytes_stay_as_they_are) {
  auto peer = connect_audio_receiver();
  const std::vector<uint8_t> packet = aac_packet(asc_48000_stereo);
  const std::vector<uint8_t> original = packet;
  const ZAVlib_audio_frame_v3_t f{48000, 2, 1024, 0, aac, packet.data(), int32_t(packet.size()),
                                  nullptr, 0};
  // Two sends of the same packet should carry sequence numbers 0 and 1.
  for (int i = 0; i < 2; ++i) ZAVlib_send_send_audio_v3(handle, &f);
  // The sender writes its count into its own copy; the caller's buffer still has 0xAB at bytes 24
  // to 31.
  EXPECT_EQ(original, packet);
  for (uint8_t sequence = 0; sequence < 2; ++sequence) {
    auto m = next(*peer, message_type_audio);
    ASSERT_TRUE(m);
    ASSERT_EQ(packet.size(), m->payload.size());
    // Byte 24 holds the count and bytes 25 to 31 are zeroed, replacing the caller's 0xAB.
    EXPECT_EQ(sequence, m->payload[24]);
    for (int i = 25; i < 32; ++i) EXPECT_EQ(0, m->payload[i]);
    // From byte 32 on, the flags, offset and configuration arrive exactly as given.
    EXPECT_TRUE(std::equal(packet.begin() + 32, packet.end(), m->payload.begin() + 32));
  }
  EXPECT_EQ("aac", context->monitor().get_property("audio-codec"));

  // Pieces of one packet are joined.
  const std::vector<uint8_t> head(packet.begin(), packet.begin() + 10);
  const std::vector<uint8_t> tail(packet.begin() + 10, packet.end());
  const std::pair<const uint8_t*, int64_t> pieces[] = {
      {head.data(), int64_t(head.size())}, {tail.data(), int64_t(tail.size())}, {nullptr, 0}};
  // The 10 and 36 byte pieces arrive as one 46-byte packet, and the count goes on from the two
  // earlier sends to 2.
  context->send_audio_pieces(f, pieces);
  auto m = next(*peer, message_type_audio);
  ASSERT_TRUE(m);
  ASSERT_EQ(packet.size(), m->payload.size());
  EXPECT_EQ(2, m->payload[24]);
  // Byte 44 comes from the tail piece, which shows the pieces were joined in order.
  EXPECT_EQ(packet[44], m->payload[44]);
}

TEST_F(send_audio, capabilities_are_kept_by_the_server_and_not_sent_as_frames) {
  auto peer = connect_audio_receiver();
  EXPECT_EQ(nullptr, context->get_sender()->get_server()->capabilities_message(0x7F000001));
  // Without the blank after the name it is an ordinary text.
  ZAVlib_metadata_frame_t plain{0, 0, const_cast<char*>("<zav_capabilities/>")};
  ZAVlib_send_send_metadata(handle, &plain);
  EXPECT_EQ("<zav_capabilities/>", peer->read_until("<zav_capabilities"));
  EXPECT_EQ(nullptr, context->get_sender()->get_server()->capabilities_message(0x7F000001));

  // With an attribute after the name, the text is kept by the server for later lookup.
  ZAVlib_metadata_frame_t caps{0, 0, const_cast<char*>("<zav_capabilities web_control=\"x\"/>")};
  ZAVlib_send_send_metadata(handle, &caps);
  wire_message* kept = context->get_sender()->get_server()->capabilities_message(0x7F000001);
  ASSERT_NE(nullptr, kept);
  // The test releases the message the lookup returned.
  kept->release();
}

TEST_F(send_audio, the_capture_queue_keeps_the_last_nine_texts) {
  for (int i = 0; i < 10; ++i) {
    const int64_t timecode = 100 + i;
    // Ten texts go in with timecodes 100 to 109 and i from 0 to 9; the queue holds nine, so i=0 is
    // dropped.
    context->on_metadata(&timecode, ("<m i=\"" + std::to_string(i) + "\"/>").c_str());
  }
  ZAVlib_metadata_frame_t out{};
  ASSERT_EQ(ZAVLIB_FRAME_TYPE_METADATA, ZAVlib_send_capture(handle, &out, 0));
  EXPECT_EQ("<m i=\"1\"/>", std::string(out.data));
  EXPECT_EQ(101, out.timecode);
  // The length counts the terminator: "<m i=\"1\"/>" is 10 characters, so 11.
  EXPECT_EQ(int32_t(std::strlen(out.data) + 1), out.length);
  ZAVlib_send_free_metadata(handle, &out);
  // A capture without a frame consumes one.
  EXPECT_EQ(ZAVLIB_FRAME_TYPE_METADATA, ZAVlib_send_capture(handle, nullptr, 0));
  for (int i = 3; i < 10; ++i) {
    ASSERT_EQ(ZAVLIB_FRAME_TYPE_METADATA, ZAVlib_send_capture(handle, &out, 0));
    EXPECT_EQ("<m i=\"" + std::to_string(i) + "\"/>", std::string(out.data));
    ZAVlib_send_free_metadata(handle, &out);
  }
  // After the nine texts the queue is empty and a capture returns no frame.
  EXPECT_EQ(ZAVLIB_FRAME_TYPE_NONE, ZAVlib_send_capture(handle, &out, 0));
  EXPECT_EQ(ZAVLIB_FRAME_TYPE_NONE, ZAVlib_send_capture(nullptr, &out, 0));
  // A capture that finds nothing leaves out.data null.
  EXPECT_EQ(nullptr, out.data);
  // Freeing with a null frame or a null handle must simply return.
  ZAVlib_send_free_metadata(handle, nullptr);
  ZAVlib_send_free_metadata(nullptr, &out);

  // A receiver's text arrives while the application waits for it.
  receiver_peer peer(context->get_port());
  // The receiver sends its text with timecode 42, and the capture should report that timecode.
  ASSERT_TRUE(peer.send_metadata("<from_receiver n=\"1\"/>", 42));
  std::string got;
  // Other texts may arrive first; each wait lasts up to 5000 ms, and the loop stops at the
  // receiver's text or when a wait returns no frame.
  while (ZAVlib_send_capture(handle, &out, 5000) == ZAVLIB_FRAME_TYPE_METADATA) {
    got = out.data;
    const int64_t timecode = out.timecode;
    ZAVlib_send_free_metadata(handle, &out);
    if (got.starts_with("<from_receiver")) {
      EXPECT_EQ(42, timecode);
      break;
    }
  }
  EXPECT_EQ("<from_receiver n=\"1\"/>", got);
}

}  // namespace
