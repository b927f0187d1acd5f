#include "pixel/v210_p216.h"

#include "pixel/pixel_rows.h"

namespace zav::pixel {
namespace {

using detail::load16;
using detail::store16;

uint32_t load32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
void store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Where the fields of pair q (0..2) of a group lie: {word, field} of Cb, Y even, Cr, Y odd.
struct field_at {
  int word, field;
};
constexpr field_at pair_fields[3][4] = {
    {{0, 0}, {0, 1}, {0, 2}, {1, 0}},
    {{1, 1}, {1, 2}, {2, 0}, {2, 1}},
    {{2, 2}, {3, 0}, {3, 1}, {3, 2}},
};

uint32_t get_field(const uint8_t* group, field_at f) {
  return (load32(group + 4 * f.word) >> (10 * f.field)) & 0x3FF;
}
void put_field(uint8_t* group, field_at f, uint32_t value) {
  const uint32_t mask = 0x3FFu << (10 * f.field);
  uint8_t* p = group + 4 * f.word;
  store32(p, (load32(p) & ~mask) | (value & 0x3FF) << (10 * f.field));
}

}  // namespace

void v210_row_to_p216(const uint8_t* src, uint8_t* dst_y, uint8_t* dst_uv, int64_t width) {
  for (int64_t pair = 0; 2 * pair + 1 < width; ++pair) {
    const uint8_t* group = src + 16 * (pair / 3);
    const field_at* f = pair_fields[pair % 3];
    store16(dst_uv + 4 * pair, get_field(group, f[0]) << 6);
    store16(dst_y + 4 * pair, get_field(group, f[1]) << 6);
    store16(dst_uv + 4 * pair + 2, get_field(group, f[2]) << 6);
    store16(dst_y + 4 * pair + 2, get_field(group, f[3]) << 6);
  }
}

void p216_row_to_v210(const uint8_t* src_y, const uint8_t* src_uv, uint8_t* dst, int64_t width) {
  for (int64_t pair = 0; 2 * pair + 1 < width; ++pair) {
    uint8_t* group = dst + 16 * (pair / 3);
    const field_at* f = pair_fields[pair % 3];
    put_field(group, f[0], load16(src_uv + 4 * pair) >> 6);
    put_field(group, f[1], load16(src_y + 4 * pair) >> 6);
    put_field(group, f[2], load16(src_uv + 4 * pair + 2) >> 6);
    put_field(group, f[3], load16(src_y + 4 * pair + 2) >> 6);
  }
}

}  // namespace zav::pixel
