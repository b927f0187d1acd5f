#include "codec/ffmpeg_parameter_sets.h"

#include <optional>

namespace Processing::ZAV::Codecs::details {

namespace {

constexpr int hevc_sequence_set = 33;

// Reads the bits of a unit's payload, skipping its emulation-prevention bytes (the 3 of every
// 00 00 03). Reads past the end give zeros and mark the reader exhausted.
class payload_bits {
 public:
  payload_bits(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool exhausted() const { return exhausted_; }

  uint32_t bits(int n) {
    uint32_t v = 0;
    while (n-- > 0) v = v << 1 | bit();
    return v;
  }

  // An unsigned Exp-Golomb value; values beyond 32 bits exhaust the reader.
  uint64_t ue() {
    int zeros = 0;
    while (bit() == 0) {
      if (exhausted_ || ++zeros > 32) {
        exhausted_ = true;
        return 0;
      }
    }
    return (uint64_t{1} << zeros) - 1 + bits(zeros);
  }

 private:
  uint32_t bit() {
    if (bit_ == 0) {
      if (at_ >= size_) {
        exhausted_ = true;
        return 0;
      }
      if (zeros_ >= 2 && data_[at_] == 3) {
        zeros_ = 0;
        if (++at_ >= size_) {
          exhausted_ = true;
          return 0;
        }
      }
      current_ = data_[at_];
      zeros_ = current_ == 0 ? zeros_ + 1 : 0;
      ++at_;
      bit_ = 8;
    }
    --bit_;
    return (current_ >> bit_) & 1;
  }

  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
  int bit_ = 0;
  int zeros_ = 0;
  uint8_t current_ = 0;
  bool exhausted_ = false;
};

struct picture_size {
  int64_t width;
  int64_t height;
};

// The size a sequence parameter set's payload (after its two-byte unit header) announces.
std::optional<picture_size> hevc_sequence_size(const uint8_t* data, size_t size) {
  payload_bits in(data, size);
  in.bits(4);  // video parameter set
  const uint32_t sub_layers = in.bits(3);
  in.bits(1);
  in.bits(32);  // general profile, tier and level: 96 bits
  in.bits(32);
  in.bits(32);
  uint32_t present[8] = {};
  for (uint32_t i = 0; i < sub_layers; ++i) present[i] = in.bits(2);
  if (sub_layers > 0) in.bits(int(2 * (8 - sub_layers)));
  for (uint32_t i = 0; i < sub_layers; ++i) {
    if (present[i] & 2) {  // a sub-layer's profile: 88 bits
      in.bits(32);
      in.bits(32);
      in.bits(24);
    }
    if (present[i] & 1) in.bits(8);
  }
  in.ue();  // set id
  if (in.ue() == 3) in.bits(1);  // chroma format, separate colour planes
  const uint64_t width = in.ue();
  const uint64_t height = in.ue();
  if (in.exhausted()) return std::nullopt;
  return picture_size{int64_t(width), int64_t(height)};
}

bool unit_fits(const uint8_t* unit, size_t size,
               const std::function<bool(int64_t, int64_t)>& fits) {
  if (size < 3 || ((unit[0] >> 1) & 0x3F) != hevc_sequence_set) return true;
  const auto announced = hevc_sequence_size(unit + 2, size - 2);
  return !announced || fits(announced->width, announced->height);
}

// Annex B: units follow start codes (00 00 01); a unit ends at the next 00 00 00 or 00 00 01.
bool annex_b_fits(const uint8_t* data, size_t size,
                  const std::function<bool(int64_t, int64_t)>& fits) {
  size_t i = 0;
  while (i + 3 <= size) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) {
      ++i;
      continue;
    }
    const size_t start = i + 3;
    size_t end = start;
    while (end + 3 <= size && !(data[end] == 0 && data[end + 1] == 0 && data[end + 2] <= 1)) ++end;
    if (end + 3 > size) end = size;
    if (!unit_fits(data + start, end - start, fits)) return false;
    i = end;
  }
  return true;
}

// A configuration record: 22 bytes, the number of arrays, then per array a type byte, a 16-bit
// unit count and per unit a 16-bit length and the unit, all big-endian.
bool record_fits(const uint8_t* data, size_t size,
                 const std::function<bool(int64_t, int64_t)>& fits) {
  if (size < 23) return true;
  size_t at = 23;
  for (int arrays = data[22]; arrays > 0; --arrays) {
    if (at + 3 > size) return true;
    int units = data[at + 1] << 8 | data[at + 2];
    at += 3;
    for (; units > 0; --units) {
      if (at + 2 > size) return true;
      const size_t length = size_t(data[at]) << 8 | data[at + 1];
      at += 2;
      if (length > size - at) return true;
      if (!unit_fits(data + at, length, fits)) return false;
      at += length;
    }
  }
  return true;
}

}  // namespace

bool hevc_parameter_sets_fit(const uint8_t* data, size_t size,
                             const std::function<bool(int64_t, int64_t)>& fits) {
  if (!data || size == 0) return true;
  // A configuration record starts with its version, 1; Annex B with a zero byte.
  if (data[0] == 1) return record_fits(data, size, fits);
  return annex_b_fits(data, size, fits);
}

}  // namespace Processing::ZAV::Codecs::details
