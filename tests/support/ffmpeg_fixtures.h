// Compressed streams made at test time with the ffmpeg command-line tool, for the tests of the
// FFmpeg-based decoders: one encode writes the packets back to back, their times and flags (the
// framecrc muxer) and a playable file, which the tool then decodes as the reference. Fixtures are
// tiny (64 x 36, a few frames) so that making them takes well under a second.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zav::test {

struct ffmpeg_recipe {
  std::string input;      // input and mapping arguments ("-f lavfi -i testsrc2=... -map 0:v")
  std::string encode;     // encoder arguments
  std::string container;  // muxer of the playable file ("h264", "hevc", "ivf", "adts")
  std::string raw;        // muxer that writes the packets back to back ("h264", "rawvideo", "data")
  std::string reference;  // output arguments of the reference decode ("-f rawvideo -pix_fmt ...")
};

struct coded_packet {
  std::vector<uint8_t> data;
  int64_t pts = 0;
  int64_t dts = 0;
  bool keyframe = false;
};

struct ffmpeg_fixture {
  std::vector<coded_packet> packets;  // in decoding order
  std::vector<uint8_t> reference;     // the tool's own decode, in presentation order
  std::string error;                  // why the fixture could not be made; empty when it was
};

// Whether the ffmpeg tool can be run at all.
bool ffmpeg_cli_available();
ffmpeg_fixture make_ffmpeg_fixture(const ffmpeg_recipe& recipe);

// Pictures of 64 x 36 (W x 2H for the alpha streams, whose lower half is a mirrored copy of the
// colour picture, its luma the alpha plane). Reference pictures are I420, or three 16-bit planes
// for the 10-bit streams.
constexpr int fixture_width = 64;
constexpr int fixture_height = 36;
ffmpeg_recipe h264_with_b_frames(int frames);
ffmpeg_recipe hevc_main10(int frames);
ffmpeg_recipe vp9(int frames);
ffmpeg_recipe a264_lossless(int frames);
ffmpeg_recipe aevc_lossless_10bit(int frames);
// Stereo 48 kHz AAC-LC of a tone and its reference as interleaved 32-bit floats.
ffmpeg_recipe aac_stereo(double seconds);
// The two-byte AudioSpecificConfig of AAC-LC at 48 kHz in two channels.
std::vector<uint8_t> aac_lc_48k_stereo_config();

}  // namespace zav::test
