/*
 * Builds xor_into for each SIMD target Highway compiles this file for, and picks one at run time.
 * Each kernel XORs whole vectors and leaves the tail, shorter than one vector, to the scalar loop.
 */
#include "transport/xor_bytes.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "transport/xor_bytes.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "core/simd.h"

HWY_BEFORE_NAMESPACE();
namespace ZAV_multicast::HWY_NAMESPACE {

void xor_into_kernel(uint8_t* dst, const uint8_t* src, size_t size) {
#if ZAV_HWY_VECTOR
  namespace hn = hwy::HWY_NAMESPACE;
  const hn::ScalableTag<uint8_t> d;
  const size_t lanes = hn::Lanes(d);
  size_t i = 0;
  // With 16 lanes and 40 bytes, two vectors cover 32 bytes and the scalar loop takes the last 8.
  for (; i + lanes <= size; i += lanes) {
    hn::StoreU(hn::Xor(hn::LoadU(d, dst + i), hn::LoadU(d, src + i)), d, dst + i);
  }
  xor_into_scalar(dst + i, src + i, size - i);
#else
  xor_into_scalar(dst, src, size);
#endif
}

}  // namespace ZAV_multicast::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace ZAV_multicast {

HWY_EXPORT(xor_into_kernel);

void xor_into(uint8_t* dst, const uint8_t* src, size_t size) {
  HWY_DYNAMIC_DISPATCH(xor_into_kernel)(dst, src, size);
}

void xor_into_scalar(uint8_t* dst, const uint8_t* src, size_t size) {
  for (size_t i = 0; i < size; ++i) dst[i] ^= src[i];
}

}  // namespace ZAV_multicast
#endif
