/*
 * Fills the decoder's dequantisation weights for one quality: at quality 98, weights[1] = 16 x 2 =
 * 32.
 */
#include "codec/kestrel/kestrel_tables.h"

namespace Processing::ZAV::Codecs {

void kestrel_build_weights(int quality, uint16_t weights[64]) {
  weights[0] = 16;
  for (int i = 1; i < 64; ++i) {
    weights[i] = static_cast<uint16_t>(kestrel_default_intra_matrix[i] * (100 - quality));
  }
}

}  // namespace Processing::ZAV::Codecs
