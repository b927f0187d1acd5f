#include "codec/ffmpeg_parameter_sets.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

namespace Processing::ZAV::Codecs::details {

namespace {

constexpr int hevc_sequence_set = 33;

// The bits of a unit's payload as FFmpeg's bit reader sees them: without the 3 of every 00 00 03,
// and ending before the stop bit (the last set bit of the last non-zero byte). A read past that
// end, or an Exp-Golomb value of 32 or more leading zeros (which FFmpeg reads differently), gives
// 0 and marks the reader broken.
class payload_bits {
 public:
  payload_bits(const uint8_t* data, size_t size) : data_(data) {
    size_t kept = 0;
    int zeros = 0;
    for (size_t i = 0; i < size; ++i) {
      const uint8_t b = data[i];
      if (zeros >= 2 && b == 3) {
        zeros = 0;
        continue;
      }
      zeros = b == 0 ? zeros + 1 : 0;
      ++kept;
      if (b != 0) limit_ = kept * 8 - size_t(std::countr_zero(b) + 1);
    }
  }

  bool broken() const { return broken_; }

  uint32_t bits(int n) {
    uint32_t v = 0;
    while (n-- > 0) v = v << 1 | bit();
    return v;
  }

  void skip(int n) {
    while (n > 0) {
      const int step = std::min(n, 32);
      bits(step);
      n -= step;
    }
  }

  uint64_t ue() {
    int zeros = 0;
    while (bit() == 0) {
      if (broken_ || ++zeros >= 32) {
        broken_ = true;
        return 0;
      }
    }
    return (uint64_t{1} << zeros) - 1 + bits(zeros);
  }

 private:
  uint32_t bit() {
    if (read_ >= limit_) {
      broken_ = true;
      return 0;
    }
    if (read_ % 8 == 0) {
      if (zeros_ >= 2 && data_[at_] == 3) {
        zeros_ = 0;
        ++at_;
      }
      current_ = data_[at_++];
      zeros_ = current_ == 0 ? zeros_ + 1 : 0;
    }
    return (current_ >> (7 - read_++ % 8)) & 1;
  }

  const uint8_t* data_;
  size_t limit_ = 0;  // payload bits before the stop bit
  size_t read_ = 0;
  size_t at_ = 0;
  int zeros_ = 0;
  uint8_t current_ = 0;
  bool broken_ = false;
};

struct picture_size {
  int64_t width;
  int64_t height;
};

// The size a sequence parameter set's payload (after its two-byte unit header) announces; none
// when the set ends or breaks before it, or holds a value before it that FFmpeg refuses.
std::optional<picture_size> hevc_sequence_size(const uint8_t* data, size_t size) {
  payload_bits in(data, size);
  in.bits(4);  // video parameter set
  const uint32_t sub_layers = in.bits(3);  // less one
  if (sub_layers > 6) return std::nullopt;
  in.bits(1);
  in.skip(96);  // general profile, tier and level
  uint32_t present[7] = {};
  for (uint32_t i = 0; i < sub_layers; ++i) present[i] = in.bits(2);
  if (sub_layers > 0) in.skip(int(2 * (8 - sub_layers)));
  for (uint32_t i = 0; i < sub_layers; ++i) {
    if (present[i] & 2) in.skip(88);  // the sub-layer's profile
    if (present[i] & 1) in.skip(8);   // and level
  }
  if (in.ue() >= 16) return std::nullopt;  // set id
  const uint64_t chroma_format = in.ue();
  if (chroma_format > 3) return std::nullopt;
  if (chroma_format == 3) in.bits(1);  // separate colour planes
  const uint64_t width = in.ue();
  const uint64_t height = in.ue();
  if (in.broken()) return std::nullopt;
  return picture_size{int64_t(width), int64_t(height)};
}

enum class unit_verdict { skipped, kept, refused };

// What becomes of one unit as the splitter hands it on: FFmpeg skips it or keeps it; a sequence
// parameter set that it would decode is refused here when its size does not fit or cannot be read.
unit_verdict check_unit(const uint8_t* unit, size_t size, const picture_size_check& fits) {
  if (size < 2) return unit_verdict::skipped;
  const bool forbidden = (unit[0] & 0x80) != 0;
  const int type = (unit[0] >> 1) & 0x3F;
  const int layer = (unit[0] & 1) << 5 | unit[1] >> 3;
  const int temporal_id_plus_1 = unit[1] & 7;
  if (forbidden || temporal_id_plus_1 == 0) return unit_verdict::skipped;
  // Units of higher layers are kept but never decoded by this FFmpeg.
  if (layer != 0 || type != hevc_sequence_set) return unit_verdict::kept;
  const auto announced = hevc_sequence_size(unit + 2, size - 2);
  return announced && fits(announced->width, announced->height) ? unit_verdict::kept
                                                                 : unit_verdict::refused;
}

// Where FFmpeg ends a unit of at most `size` bytes: before the first 00 00 01 or 00 00 02 in it.
size_t unit_length(const uint8_t* p, size_t size) {
  size_t i = 0;
  while (i + 2 < size) {
    const auto* zero = static_cast<const uint8_t*>(std::memchr(p + i, 0, size - 2 - i));
    if (!zero) break;
    i = size_t(zero - p);
    if (p[i + 1] == 0 && (p[i + 2] == 1 || p[i + 2] == 2)) return i;
    ++i;
  }
  return size;
}

// Where FFmpeg's search for a start code from `at` leaves off: right after the first 00 00 01
// that has a byte after it before `end`, else at `end`.
size_t after_start_code(const uint8_t* p, size_t at, size_t end) {
  for (size_t i = at; i + 3 < end; ++i)
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) return i + 3;
  return end;
}

// Splits `length` bytes into units as FFmpeg's splitter does, by start codes (length_size 0) or
// behind big-endian lengths, and checks every unit. False when a unit is refused, and where
// FFmpeg's split fails (a length of 0 or past the end; no unit kept when the start codes run out):
// FFmpeg then decodes none of the bytes, so nothing a stream relies on is lost.
bool split_fits(const uint8_t* p, size_t length, int length_size, const picture_size_check& fits) {
  size_t at = 0;
  size_t next = length_size > 0 ? 0 : length;  // where the next length prefix starts
  bool kept = false;
  while (length - at >= 4) {
    if (at == next) {
      uint32_t n = 0;
      for (int i = 0; i < length_size; ++i) n = n << 8 | p[at + size_t(i)];
      at += size_t(length_size);
      if (n == 0 || n > uint32_t{INT32_MAX} || n > length - at) return false;
      next = at + n;
    } else {
      at = after_start_code(p, at, next);
      if (at == length) return kept;
      if (at == next) continue;
    }
    const size_t size = unit_length(p + at, next - at);
    switch (check_unit(p + at, size, fits)) {
      case unit_verdict::refused: return false;
      case unit_verdict::kept: kept = true; break;
      case unit_verdict::skipped: break;
    }
    at += size;
  }
  return true;
}

bool is_configuration_record(const uint8_t* data, size_t size) {
  return size > 3 && (data[0] != 0 || data[1] != 0 || data[2] > 1);
}

// FFmpeg's byte reader over a record: a read past the end gives 0, and a 16-bit read with one
// byte left moves to the end.
class record_reader {
 public:
  record_reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  size_t at() const { return at_; }
  size_t left() const { return size_ - at_; }
  void skip(size_t n) { at_ += std::min(n, left()); }
  uint8_t byte() { return left() > 0 ? data_[at_++] : 0; }
  uint16_t peek16() const { return left() >= 2 ? uint16_t(data_[at_] << 8 | data_[at_ + 1]) : 0; }
  uint16_t read16() {
    const uint16_t v = peek16();
    skip(2);
    return v;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// A record's units, each split on its own with 2-byte lengths. A unit longer than what is left
// makes FFmpeg fail the opening, but only after it decoded the units before it.
bool record_fits(const uint8_t* data, size_t size, const picture_size_check& fits) {
  record_reader in(data, size);
  in.skip(21);
  in.byte();  // the packets' length size
  for (int arrays = in.byte(); arrays > 0; --arrays) {
    in.byte();  // the units' type
    for (int units = in.read16(); units > 0; --units) {
      const size_t n = size_t(in.peek16()) + 2;
      if (in.left() < n || !split_fits(data + in.at(), n, 2, fits)) return false;
      in.skip(n);
    }
  }
  return true;
}

}  // namespace

hevc_framing hevc_framing_of(const uint8_t* config, size_t size) {
  if (!config || !is_configuration_record(config, size)) return {};
  return {size > 21 ? (config[21] & 3) + 1 : 1};
}

bool hevc_configuration_fits(const uint8_t* config, size_t size, const picture_size_check& fits) {
  if (!config || size == 0) return true;
  if (is_configuration_record(config, size)) return record_fits(config, size, fits);
  return split_fits(config, size, 0, fits);
}

bool hevc_packet_fits(hevc_framing framing, const uint8_t* data, size_t size,
                      const picture_size_check& fits) {
  if (!data || size == 0) return true;
  return split_fits(data, size, framing.length_size, fits);
}

}  // namespace Processing::ZAV::Codecs::details
