#include "support/h26x_fixture.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "support/test_env.h"

namespace zav::test {

namespace {

// The NAL unit type of the unit whose first byte (after the start code) is `header`.
int nal_type(bool hevc, uint8_t header) { return hevc ? (header >> 1) & 0x3F : header & 0x1F; }

bool is_delimiter(bool hevc, uint8_t header) { return nal_type(hevc, header) == (hevc ? 35 : 9); }

// An IDR picture; for HEVC any random access point (x265 codes its later keyframes as CRA).
bool is_idr(bool hevc, uint8_t header) {
  const int t = nal_type(hevc, header);
  return hevc ? t >= 16 && t <= 21 : t == 5;
}

// The bits of a parameter set's payload, without its emulation-prevention bytes.
class bit_reader {
 public:
  explicit bit_reader(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  bool done() const { return at_ >= bytes_.size() * 8; }
  uint32_t bit() {
    if (done()) return 0;
    const uint32_t b = (bytes_[at_ / 8] >> (7 - at_ % 8)) & 1;
    ++at_;
    return b;
  }
  uint32_t bits(int n) {
    uint32_t v = 0;
    while (n-- > 0) v = v << 1 | bit();
    return v;
  }
  uint32_t ue() {
    int zeros = 0;
    while (!done() && bit() == 0) ++zeros;
    return zeros == 0 ? 0 : (uint32_t{1} << zeros) - 1 + bits(zeros);
  }
  // The bits left up to and including the last set bit (the payload's stop bit).
  std::vector<uint32_t> rest() {
    size_t end = bytes_.size() * 8;
    while (end > at_ && ((bytes_[(end - 1) / 8] >> (7 - (end - 1) % 8)) & 1) == 0) --end;
    std::vector<uint32_t> out;
    while (at_ < end) out.push_back(bit());
    return out;
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t at_ = 0;
};

class bit_writer {
 public:
  void bits(uint32_t v, int n) {
    while (n-- > 0) bit((v >> n) & 1);
  }
  void ue(uint32_t v) {
    const uint64_t x = uint64_t{v} + 1;
    int length = 0;
    while ((x >> length) > 1) ++length;
    bits(0, length);
    for (int i = length; i >= 0; --i) bit(uint32_t(x >> i) & 1);
  }
  void bit(uint32_t b) {
    if (count_ % 8 == 0) bytes_.push_back(0);
    if (b) bytes_.back() |= uint8_t(0x80 >> (count_ % 8));
    ++count_;
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t count_ = 0;
};

std::vector<uint8_t> unescaped(const uint8_t* p, size_t n) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < n; ++i) {
    if (i >= 2 && p[i] == 3 && p[i - 1] == 0 && p[i - 2] == 0) continue;
    out.push_back(p[i]);
  }
  return out;
}

std::vector<uint8_t> escaped(const std::vector<uint8_t>& raw) {
  std::vector<uint8_t> out;
  int zeros = 0;
  for (uint8_t b : raw) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

// Copies `n` bits from `in` to `out`.
void copy_bits(bit_reader& in, bit_writer& out, int n) {
  while (n-- > 0) out.bit(in.bit());
}

void copy_ue(bit_reader& in, bit_writer& out) { out.ue(in.ue()); }

// The parameter set's payload (after its NAL header) with a new picture size; empty when its
// syntax is beyond this rewriter.
std::vector<uint8_t> forged_h264_sps(bit_reader in, int width, int height) {
  bit_writer out;
  const uint32_t profile = in.bits(8);
  out.bits(profile, 8);
  copy_bits(in, out, 16);  // constraint flags, level
  copy_ue(in, out);        // set id
  static constexpr uint32_t high_profiles[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
  if (std::find(std::begin(high_profiles), std::end(high_profiles), profile) !=
      std::end(high_profiles)) {
    const uint32_t chroma = in.ue();
    out.ue(chroma);
    if (chroma == 3) copy_bits(in, out, 1);
    copy_ue(in, out);  // bit depths
    copy_ue(in, out);
    copy_bits(in, out, 1);
    if (in.bit() != 0) return {};  // scaling matrices
    out.bit(0);
  }
  copy_ue(in, out);  // log2 of the largest frame number
  const uint32_t order_type = in.ue();
  out.ue(order_type);
  if (order_type == 0) copy_ue(in, out);
  if (order_type == 1) return {};
  copy_ue(in, out);        // reference frames
  copy_bits(in, out, 1);   // gaps allowed
  in.ue();                 // the real size in blocks
  in.ue();
  out.ue(uint32_t((width + 15) / 16 - 1));
  out.ue(uint32_t((height + 15) / 16 - 1));
  for (uint32_t b : in.rest()) out.bit(b);
  return out.bytes();
}

std::vector<uint8_t> forged_hevc_sps(bit_reader in, int width, int height) {
  bit_writer out;
  copy_bits(in, out, 4);  // video parameter set id
  const uint32_t sub_layers = in.bits(3);
  out.bits(sub_layers, 3);
  copy_bits(in, out, 1);
  copy_bits(in, out, 96);  // general profile, tier and level
  std::vector<uint32_t> present;
  for (uint32_t i = 0; i < sub_layers; ++i) {
    present.push_back(in.bits(2));
    out.bits(present.back(), 2);
  }
  if (sub_layers > 0) copy_bits(in, out, int(2 * (8 - sub_layers)));
  for (uint32_t p : present) copy_bits(in, out, (p & 2 ? 88 : 0) + (p & 1 ? 8 : 0));
  copy_ue(in, out);  // set id
  const uint32_t chroma = in.ue();
  out.ue(chroma);
  if (chroma == 3) copy_bits(in, out, 1);
  in.ue();  // the real size in samples
  in.ue();
  out.ue(uint32_t((width + 7) / 8 * 8));
  out.ue(uint32_t((height + 7) / 8 * 8));
  for (uint32_t b : in.rest()) out.bit(b);
  return out.bytes();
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

access_unit with_forged_picture_size(const access_unit& unit, bool hevc, int width, int height) {
  const std::vector<uint8_t>& b = unit.bytes;
  const int sps_type = hevc ? 33 : 7;
  const size_t header_bytes = hevc ? 2 : 1;
  for (size_t i = 0; i + 3 < b.size(); ++i) {
    if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1 || nal_type(hevc, b[i + 3]) != sps_type)
      continue;
    const size_t start = i + 3 + header_bytes;
    size_t end = start;
    while (end + 2 < b.size() && !(b[end] == 0 && b[end + 1] == 0 && b[end + 2] <= 1)) ++end;
    if (end + 2 >= b.size()) end = b.size();
    bit_reader in(unescaped(b.data() + start, end - start));
    const std::vector<uint8_t> payload =
        hevc ? forged_hevc_sps(std::move(in), width, height)
             : forged_h264_sps(std::move(in), width, height);
    if (payload.empty()) return {};
    access_unit forged;
    forged.keyframe = unit.keyframe;
    forged.bytes.assign(b.begin(), b.begin() + long(start));
    const std::vector<uint8_t> body = escaped(payload);
    forged.bytes.insert(forged.bytes.end(), body.begin(), body.end());
    forged.bytes.insert(forged.bytes.end(), b.begin() + long(end), b.end());
    return forged;
  }
  return {};
}

}  // namespace zav::test
