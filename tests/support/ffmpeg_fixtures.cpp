/*
 * Builds codec test fixtures by running the ffmpeg tool through the shell. make_ffmpeg_fixture
 * encodes once through the tee muxer into three outputs: a playable file, a back-to-back packet
 * stream and a framecrc listing. It then decodes the playable file into a reference and cuts the
 * packet stream into packets using the sizes that the listing gives. The recipe functions only
 * assemble argument strings for that path, all from the same 64 x 36 test pattern or a sine tone.
 */
#include "support/ffmpeg_fixtures.h"

#include <cstdlib>
#include <sstream>

#include "support/file_text.h"
#include "support/test_env.h"

namespace zav::test {

namespace {

// Standard output and errors both go to the log, so a failure message can quote them; success
// means exit status 0.
bool run(const std::string& command, const std::string& log) {
  return std::system((command + " >'" + log + "' 2>&1").c_str()) == 0;
}

// "stream, dts, pts, duration, size, crc[, F=0x..][, S=...]" per packet.
bool parse_framecrc(const std::string& text, std::vector<coded_packet>& packets,
                    std::vector<size_t>& sizes) {
  // Fields are split at commas with leading spaces dropped, so a line such as "0, -2, 0, 1, 1234,
  // <crc>, F=0x0" gives dts -2, pts 0, size 1234 and no keyframe.
  for (const std::string& line : lines_of(text)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::stringstream in(line);
    for (std::string f; std::getline(in, f, ',');) {
      const size_t start = f.find_first_not_of(' ');
      fields.push_back(start == std::string::npos ? "" : f.substr(start));
    }
    // Any data line with fewer than six fields fails the whole parse.
    if (fields.size() < 6) return false;
    coded_packet p;
    p.dts = std::stoll(fields[1]);
    p.pts = std::stoll(fields[2]);
    // A packet counts as a keyframe unless a flags field is present with bit 0 clear.
    p.keyframe = true;
    for (size_t i = 6; i < fields.size(); ++i)
      if (fields[i].rfind("F=", 0) == 0)
        p.keyframe = (std::stoul(fields[i].substr(2), nullptr, 16) & 1) != 0;
    sizes.push_back(std::stoul(fields[4]));
    packets.push_back(std::move(p));
  }
  // A listing with only comments or blank lines yields no packets and counts as failure.
  return !packets.empty();
}

}  // namespace

bool ffmpeg_cli_available() {
  return std::system("ffmpeg -version >/dev/null 2>&1") == 0;
}

ffmpeg_fixture make_ffmpeg_fixture(const ffmpeg_recipe& r) {
  ffmpeg_fixture fixture;
  scoped_temp_dir dir;
  const std::string d = dir.path() + "/";
  // The three tee outputs come from one encode, so the packet file, the listing and the playable
  // file describe the same packets.
  const std::string encode = "ffmpeg -nostdin -v error -y " + r.input + " " + r.encode +
                             " -threads 1 -f tee '[f=" + r.container + "]" + d + "playable|[f=" +
                             r.raw + "]" + d + "packets|[f=framecrc]" + d + "crc'";
  if (!run(encode, d + "encode.log")) {
    fixture.error = "encoding failed: " + encode + "\n" + read_text(d + "encode.log");
    return fixture;
  }
  const std::string decode = "ffmpeg -nostdin -v error -y -i " + d + "playable " + r.reference +
                             " " + d + "reference";
  if (!run(decode, d + "decode.log")) {
    fixture.error = "reference decode failed: " + decode + "\n" + read_text(d + "decode.log");
    return fixture;
  }
  std::vector<size_t> sizes;
  const std::string packets = read_text(d + "packets");
  if (!parse_framecrc(read_text(d + "crc"), fixture.packets, sizes)) {
    fixture.error = "no packets in " + read_text(d + "crc");
    return fixture;
  }
  // The listing's sizes slice the packet file in order: sizes 100 and 40 give bytes 0 to 99 and
  // 100 to 139. If the file were 120 bytes long, the second slice would overrun, and every packet
  // is dropped with an error.
  size_t at = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (at + sizes[i] > packets.size()) {
      fixture.error = "packet sizes overrun the stream";
      fixture.packets.clear();
      return fixture;
    }
    fixture.packets[i].data.assign(packets.begin() + long(at),
                                   packets.begin() + long(at + sizes[i]));
    at += sizes[i];
  }
  const std::string reference = read_text(d + "reference");
  fixture.reference.assign(reference.begin(), reference.end());
  return fixture;
}

namespace {

// Each recipe appends its frame count right after -frames:v.
const std::string pattern = "-f lavfi -i testsrc2=size=64x36:rate=25 -frames:v ";
// Colour picture above a mirrored copy of itself, whose luma is the alpha.
const std::string stacked =
    ",split[c][a];[a]hflip[b];[c][b]vstack[v]\" -map \"[v]\"";

}  // namespace

ffmpeg_recipe h264_with_b_frames(int frames) {
  return {pattern + std::to_string(frames) + " -map 0:v -pix_fmt yuv420p",
          "-c:v libx264 -preset ultrafast -bf 2 -g 25", "h264", "h264",
          "-f rawvideo -pix_fmt yuv420p"};
}

ffmpeg_recipe hevc_main10(int frames) {
  return {pattern + std::to_string(frames) + " -map 0:v -pix_fmt yuv420p10le",
          "-c:v libx265 -x265-params log-level=error:bframes=2", "hevc", "hevc",
          "-f rawvideo -pix_fmt yuv420p10le"};
}

ffmpeg_recipe vp9(int frames) {
  return {pattern + std::to_string(frames) + " -map 0:v -pix_fmt yuv420p",
          "-c:v libvpx-vp9 -deadline realtime -cpu-used 8", "ivf", "rawvideo",
          "-f rawvideo -pix_fmt yuv420p"};
}

ffmpeg_recipe a264_lossless(int frames) {
  // The quote opened after -filter_complex is closed inside stacked, which also maps the stacked
  // output, so these recipes carry no -map 0:v.
  return {pattern + std::to_string(frames) + " -filter_complex \"[0:v]format=yuv420p" + stacked,
          "-c:v libx264 -preset ultrafast -qp 0 -bf 2", "h264", "h264",
          "-f rawvideo -pix_fmt yuv420p"};
}

ffmpeg_recipe aevc_lossless_10bit(int frames) {
  return {pattern + std::to_string(frames) + " -filter_complex \"[0:v]format=yuv420p10le" + stacked,
          "-c:v libx265 -x265-params log-level=error:lossless=1:bframes=2", "hevc", "hevc",
          "-f rawvideo -pix_fmt yuv420p10le"};
}

// std::to_string writes six decimals, so 0.5 seconds becomes "-t 0.500000".
ffmpeg_recipe aac_stereo(double seconds) {
  return {"-f lavfi -i sine=frequency=440:sample_rate=48000 -t " + std::to_string(seconds) +
              " -map 0:a -ac 2",
          "-c:a aac", "adts", "data", "-f f32le"};
}

std::vector<uint8_t> aac_lc_48k_stereo_config() {
  // Object type 2 (LC), frequency index 3 (48000 Hz), channel configuration 2.
  return {0x11, 0x90};
}

}  // namespace zav::test
