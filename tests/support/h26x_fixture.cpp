#include "support/h26x_fixture.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "support/test_env.h"

namespace zav::test {

namespace {

// The NAL unit type of the unit whose first byte (after the start code) is `header`.
int nal_type(bool hevc, uint8_t header) { return hevc ? (header >> 1) & 0x3F : header & 0x1F; }

bool is_delimiter(bool hevc, uint8_t header) { return nal_type(hevc, header) == (hevc ? 35 : 9); }

bool is_idr(bool hevc, uint8_t header) {
  const int t = nal_type(hevc, header);
  return hevc ? t == 19 || t == 20 : t == 5;
}

}  // namespace

std::vector<access_unit> make_access_units(bool hevc, int width, int height, int frames,
                                           int keyframe_interval) {
  scoped_temp_dir dir;
  const std::string out = dir.path() + (hevc ? "/stream.hevc" : "/stream.h264");
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  const std::string params = std::string("aud=1:keyint=") + std::to_string(keyframe_interval) +
                             (hevc ? ":log-level=error" : "");
  const pid_t child = fork();
  if (child < 0) return {};
  if (child == 0) {
    const std::string source = "testsrc=size=" + size + ":rate=30";
    const std::string count = std::to_string(frames);
    execlp("ffmpeg", "ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f",
           "lavfi", "-i", source.c_str(), "-frames:v", count.c_str(), "-pix_fmt", "yuv420p",
           "-c:v", hevc ? "libx265" : "libx264", "-bf", "0", hevc ? "-x265-params" : "-x264-params",
           params.c_str(), "-f", hevc ? "hevc" : "h264", out.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return {};
  std::ifstream in(out, std::ios::binary);
  const std::vector<uint8_t> stream((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());

  // Every delimiter the encoders write opens with a four-byte start code (00 00 00 01).
  std::vector<size_t> cuts;
  for (size_t i = 0; i + 4 < stream.size(); ++i)
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 0 && stream[i + 3] == 1 &&
        is_delimiter(hevc, stream[i + 4]))
      cuts.push_back(i);
  std::vector<access_unit> units(cuts.size());
  for (size_t k = 0; k < cuts.size(); ++k) {
    const size_t end = k + 1 < cuts.size() ? cuts[k + 1] : stream.size();
    access_unit& unit = units[k];
    unit.bytes.assign(stream.begin() + static_cast<long>(cuts[k]),
                      stream.begin() + static_cast<long>(end));
    for (size_t i = 0; i + 3 < unit.bytes.size(); ++i)
      if (unit.bytes[i] == 0 && unit.bytes[i + 1] == 0 && unit.bytes[i + 2] == 1 &&
          is_idr(hevc, unit.bytes[i + 3]))
        unit.keyframe = true;
  }
  return units;
}

std::vector<uint8_t> compressed_packet(const access_unit& unit, bool hevc) {
  // Sized once and copied into: g++ 12 warns falsely on an insert behind the header.
  std::vector<uint8_t> packet(44 + unit.bytes.size(), 0);
  const uint32_t header_size = 44, data_size = static_cast<uint32_t>(unit.bytes.size());
  std::memcpy(&packet[0], &header_size, 4);
  std::memcpy(&packet[4], hevc ? "HEVC" : "H264", 4);
  std::memcpy(&packet[36], &data_size, 4);  // no codec configuration follows
  const uint32_t flags = unit.keyframe ? 1 : 0;
  std::memcpy(&packet[32], &flags, 4);
  if (!unit.bytes.empty()) std::memcpy(packet.data() + 44, unit.bytes.data(), unit.bytes.size());
  return packet;
}

}  // namespace zav::test
