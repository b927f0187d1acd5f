// A synthetic picture that behaves like camera content for codec tests, benchmarks and the
// demo: smooth gradients, textures of several frequencies, hard-edged shapes, fine detail and a
// little grain, moving with the frame index. Header-only so that benchmarks and examples can use
// it too.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace zav::test {

struct synthetic_picture {
  int width = 0, height = 0;
  // 8-bit: UYVY (stride 2 x width rounded up to pairs) and an alpha plane (stride width).
  std::vector<uint8_t> uyvy, alpha;
  // 16-bit: P216 luma, interleaved Cb/Cr and PA16 alpha, all with stride 2 x width.
  std::vector<uint16_t> luma16, chroma16, alpha16;

  int uyvy_stride() const { return 4 * ((width + 1) / 2); }
  int plane16_stride() const { return 2 * (2 * ((width + 1) / 2)); }
};

namespace synthetic_detail {

inline double grain(int x, int y, int t) {
  uint32_t h = static_cast<uint32_t>(x) * 374761393u + static_cast<uint32_t>(y) * 668265263u +
               static_cast<uint32_t>(t) * 2246822519u;
  h = (h ^ (h >> 13)) * 1274126177u;
  return ((h ^ (h >> 16)) & 0xFF) / 255.0 - 0.5;
}

// Samples on the 8-bit scale as doubles (16-bit output keeps their fractions).
inline double luma(int x, int y, int t) {
  const double fx = x + 3.0 * t, fy = y + 1.0 * t;
  double v = 60 + 90.0 * fy / 1080.0 + 40.0 * fx / 1920.0;                   // lighting
  v += 28 * std::sin(fx * 0.021) * std::cos(fy * 0.017);                      // broad texture
  v += 10 * std::sin((fx + 2 * fy) * 0.19) * std::sin(fy * 0.07);              // fine texture
  const bool checker = (static_cast<int>(fx) / 96 + static_cast<int>(fy) / 96) % 2 == 0;
  if (fx > 200 && fx < 900 && fy > 150 && fy < 600) v += checker ? 35 : -25;  // hard edges
  const double dx = x - (1400 + 100 * std::sin(t * 0.05)), dy = y - 500;
  if (dx * dx + dy * dy < 180.0 * 180.0) v = 0.6 * v + 80;                   // a disc
  v += 4 * grain(x, y, t);
  return std::clamp(v, 16.0, 235.0);
}
inline double cb(int x, int y, int t) {
  return std::clamp(128 + 36 * std::sin(x * 0.009 + y * 0.004 + t * 0.03) + grain(y, x, t),
                    16.0, 240.0);
}
inline double cr(int x, int y, int t) {
  double v = 128 + 30 * std::cos(x * 0.006 - y * 0.011);
  if (x > 1100 && y > 700) v += 40;  // a coloured block with sharp edges
  return std::clamp(v + grain(x + 7, y, t), 16.0, 240.0);
}
inline double alpha(int x, int y, int t) {
  const double v = 255.0 * x / 1920.0 + (((x + t) / 200 + y / 200) % 3 == 0 ? 60 : 0);
  return std::clamp(v, 0.0, 255.0);
}

}  // namespace synthetic_detail

// PSNR in dB between two 8-bit sample areas (rows of `bytes` samples); 99 when they are equal.
inline double psnr_8bit(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride, int bytes,
                        int rows) {
  double error = 0;
  for (int r = 0; r < rows; ++r)
    for (int i = 0; i < bytes; ++i) {
      const double d = double(a[size_t(r) * a_stride + i]) - b[size_t(r) * b_stride + i];
      error += d * d;
    }
  if (error == 0) return 99.0;
  return 10 * std::log10(255.0 * 255.0 * bytes * rows / error);
}

// Renders frame t at width x height in every layout.
inline synthetic_picture make_synthetic_picture(int width, int height, int t = 0) {
  using namespace synthetic_detail;
  synthetic_picture p;
  p.width = width;
  p.height = height;
  const int pairs = (width + 1) / 2;
  p.uyvy.resize(static_cast<size_t>(4 * pairs) * height);
  p.alpha.resize(static_cast<size_t>(width) * height);
  p.luma16.resize(static_cast<size_t>(2 * pairs) * height);
  p.chroma16.resize(static_cast<size_t>(2 * pairs) * height);
  p.alpha16.resize(static_cast<size_t>(2 * pairs) * height);
  const auto to8 = [](double v) { return static_cast<uint8_t>(std::lround(v)); };
  const auto to16 = [](double v) { return static_cast<uint16_t>(std::lround(v * 257.0)); };
  for (int y = 0; y < height; ++y) {
    for (int i = 0; i < pairs; ++i) {
      const int x = 2 * i;
      const double u = cb(x, y, t), v = cr(x, y, t);
      const double y0 = luma(x, y, t), y1 = luma(x + 1, y, t);
      uint8_t* q = &p.uyvy[static_cast<size_t>(4 * pairs) * y + 4 * i];
      q[0] = to8(u);
      q[1] = to8(y0);
      q[2] = to8(v);
      q[3] = to8(y1);
      const size_t row16 = static_cast<size_t>(2 * pairs) * y;
      p.luma16[row16 + x] = to16(y0);
      p.luma16[row16 + x + 1] = to16(y1);
      p.chroma16[row16 + x] = to16(u);
      p.chroma16[row16 + x + 1] = to16(v);
      p.alpha16[row16 + x] = to16(alpha(x, y, t));
      p.alpha16[row16 + x + 1] = to16(alpha(x + 1, y, t));
    }
    for (int x = 0; x < width; ++x)
      p.alpha[static_cast<size_t>(width) * y + x] = to8(alpha(x, y, t));
  }
  return p;
}

}  // namespace zav::test
