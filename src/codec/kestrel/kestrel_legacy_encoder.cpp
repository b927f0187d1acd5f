#include "codec/kestrel/kestrel_legacy_encoder.h"

#include <algorithm>
#include <cstring>

#include "codec/kestrel/kestrel_fdct.h"
#include "codec/kestrel/kestrel_legacy_fetch.h"
#include "codec/kestrel/kestrel_legacy_tables.h"
#include "codec/kestrel/kestrel_rate_control.h"
#include "codec/kestrel/kestrel_tables.h"
#include "core/worker_thread.h"
#include "wire/byte_order.h"

namespace Processing::ZAV::Codecs {

namespace {

constexpr uint32_t max_field = 0xFFFFFF;

enum class frame_kind { progressive, interleaved, first_field, second_field };

using pass_result = kestrel_pass_result;

struct frame_result {
  int64_t first;  // header and slices of the first pass (0 when the frame has none)
  int64_t size;   // up to the end of the last slice
  bool overflow;
};

int32_t mode_of(int32_t type) {
  switch (type) {
    case 2:
      return 2;
    case 4:
      return 4;
    case 7:
      return 3;
    case 9:
      return 5;
    default:
      return 0;
  }
}

// Lines of one pass: a macroblock row spans 32 frame lines and 16 lines of the pass.
int32_t pass_lines(const kestrel_legacy_encoder_t* ctx) {
  return ctx->frame_lines / 2;
}

pass_result run_slices(kestrel_legacy_encoder_t* ctx, const kestrel_picture_t& picture,
                       uint8_t* out, int32_t capacity, int64_t offset) {
  return kestrel_run_slices(ctx->slices, ctx->jobs, kestrel_legacy_workers, ctx->workers,
                            ctx->threaded ? kestrel_legacy_workers : 0, false, picture, out,
                            capacity, offset);
}

// Header (quality byte and a 24-bit pass field) and the four slices of one pass from byte 4.
pass_result code_headed_pass(kestrel_legacy_encoder_t* ctx, const kestrel_picture_t& picture,
                             uint8_t* out, int32_t capacity, uint32_t pass_field) {
  out[0] = ctx->quality;
  zav::reference::store_le24(out + 1, pass_field);
  return run_slices(ctx, picture, out, capacity, kestrel_regular_header_size);
}

// One-shot size correction of a first pass: the quality that shrinking the size by an eighth per
// step would need to meet max_size, not below the lowest legal one. True when the quality
// changed and the pass must be coded again.
bool fit_size(kestrel_legacy_encoder_t* ctx, int64_t size) {
  if (ctx->max_size <= 0 || size <= ctx->max_size) return false;
  int32_t q = ctx->quality;
  while (size > ctx->max_size && q > kestrel_lowest_quality - 1) {
    size -= size / 8;
    --q;
  }
  const uint8_t before = ctx->quality;
  kestrel_legacy_encoder_set_quality(ctx, std::max(q, kestrel_lowest_quality - 1));
  return ctx->quality != before;
}

// The next coarser legal quality, for a frame that does not fit the caller's buffer. False at
// the coarsest.
bool step_down(kestrel_legacy_encoder_t* ctx) {
  const uint8_t before = ctx->quality;
  for (int32_t q = before - 1; q >= kestrel_lowest_quality && ctx->quality == before; --q)
    kestrel_legacy_encoder_set_quality(ctx, q);
  return ctx->quality != before;
}

// Quality control after a first pass.
void rate_update(kestrel_legacy_encoder_t* ctx, int64_t size64) {
  const int32_t size = static_cast<int32_t>(std::min<int64_t>(size64, INT32_MAX));
  const int64_t mean = kestrel_record_pass_size(ctx->history, ctx->history_count, size);
  if (ctx->target_size == 0) return;
  const int32_t q = ctx->quality;
  if (size > ctx->upper[0] || size < ctx->lower[0]) {
    // The largest step whose band the size leaves; a step up that would pass 97 gives way to the
    // next smaller one.
    for (int k = 4; k >= 0; --k) {
      const int32_t step = k + 1;
      if (size > ctx->upper[k]) {
        ctx->pending_quality = q - step;
        break;
      }
      if (size < ctx->lower[k] && q + step <= 97) {
        ctx->pending_quality = q + step;
        break;
      }
    }
  } else if (mean > ctx->upper[0] && size > ctx->target_size) {
    ctx->pending_quality = q - 1;
  } else if (mean < ctx->lower[0] && size < ctx->target_size && q != 98) {
    ctx->pending_quality = q + 1;
  }
  ctx->pending_quality = kestrel_legal_pending_quality(ctx->pending_quality, q);
}

frame_result code_frame(kestrel_legacy_encoder_t* ctx, frame_kind kind,
                        const kestrel_picture_t (&pass)[2], uint8_t* out, int32_t capacity,
                        bool correct_size) {
  if (kind == frame_kind::second_field) {
    const pass_result r = code_headed_pass(ctx, pass[0], out, capacity, kestrel_single_pass_field);
    return {0, r.size, r.overflow};
  }
  pass_result r = code_headed_pass(ctx, pass[0], out, capacity, 0);
  if (correct_size && fit_size(ctx, r.size)) r = code_headed_pass(ctx, pass[0], out, capacity, 0);
  frame_result f{r.size, r.size, r.overflow};
  if (kind == frame_kind::interleaved && !f.overflow) {
    // The second field's slices start where the first field ends, an offset the 24-bit pass
    // field must hold.
    if (f.first > max_field) return {f.first, f.size, true};
    r = run_slices(ctx, pass[1], out, capacity, f.first);
    f.size = r.size;
    f.overflow = r.overflow;
  }
  return f;
}

int32_t encode_frame(kestrel_legacy_encoder_t* ctx, frame_kind kind, uint8_t* out, int32_t capacity,
                     const uint8_t* uyvy, int32_t stride, const uint8_t* alpha,
                     int32_t alpha_stride) {
  if (!ctx || ctx->quality == 0 || !out || !uyvy) return 0;
  const bool progressive = kind == frame_kind::progressive;
  if (progressive != ctx->single_pass) return 0;
  if (capacity < static_cast<int32_t>(kestrel_regular_header_size + kestrel_legacy_tail_size))
    return 0;

  // The passes as pictures: a progressive picture or a field given on its own is read as it
  // stands; the fields of an interleaved frame are its even and odd lines.
  kestrel_picture_t pass[2];
  for (int i = 0; i < 2; ++i) {
    const bool odd = kind == frame_kind::interleaved && i == 1;
    const int32_t lines = kind == frame_kind::interleaved ? 2 : 1;
    pass[i].width = ctx->width;
    pass[i].height = pass_lines(ctx);
    pass[i].plane[0] = uyvy + (odd ? stride : 0);
    pass[i].stride[0] = lines * stride;
    if (alpha) {
      pass[i].plane[1] = alpha + (odd ? alpha_stride : 0);
      pass[i].stride[1] = lines * alpha_stride;
    }
  }

  const bool has_first = kind != frame_kind::second_field;
  if (has_first && ctx->pending_quality != 0) {
    kestrel_legacy_encoder_set_quality(ctx, ctx->pending_quality);
    ctx->pending_quality = 0;
  }
  const int64_t room = static_cast<int64_t>(capacity) - kestrel_legacy_tail_size;
  frame_result f = code_frame(ctx, kind, pass, out, capacity, true);
  while ((f.overflow || f.size > room) && step_down(ctx))
    f = code_frame(ctx, kind, pass, out, capacity, false);
  if (has_first) rate_update(ctx, f.first);
  if (f.overflow || f.size > room) return 0;

  if (kind == frame_kind::progressive)
    zav::reference::store_le24(out + 1, kestrel_single_pass_field);
  else if (has_first)
    zav::reference::store_le24(out + 1,
                               static_cast<uint32_t>(std::min<int64_t>(f.first, max_field)));
  std::memset(out + f.size, 0, kestrel_legacy_tail_size);
  return static_cast<int32_t>(f.size + kestrel_legacy_tail_size);
}

}  // namespace

int32_t kestrel_legacy_legal_quality(int32_t q) {
  return kestrel_encoder_legal_quality(q);
}

void kestrel_legacy_encoder_set_quality(kestrel_legacy_encoder_t* ctx, int32_t q) {
  if (!ctx || q < 51 || q > 99) return;
  const int32_t legal = kestrel_legacy_legal_quality(q);
  if (legal != ctx->quality) {
    ctx->quality = static_cast<uint8_t>(legal);
    // The DC multiplier stays at full precision: frames of this form carry the whole DC.
    kestrel_quantiser_reciprocals(legal, ctx->reciprocal.natural);
    kestrel_quantiser_prepare(ctx->reciprocal, ctx->reciprocal.natural);
  }
  if (ctx->short_dc_allowed) {
    if (ctx->quality > 91)
      ctx->short_dc_active = false;
    else if (ctx->quality < 89)
      ctx->short_dc_active = true;
  }
}

bool kestrel_legacy_encoder_create(kestrel_legacy_encoder_t* ctx, int32_t type, int32_t width,
                                   int32_t height, int32_t quality, int32_t temporal_mode,
                                   bool single_pass, bool own_threads, bool short_dc) {
  if (!ctx) return false;
  kestrel_legacy_encoder_init_tables();
  if (!kestrel_type_valid(type) || temporal_mode != 0) return false;
  if (width < 1 || width > 65535 || height < 1 || height > 65535) return false;
  if (!single_pass && height < 2) return false;
  if (quality < 51 || quality > 99) return false;

  ctx->type = type;
  ctx->mode = mode_of(type);
  ctx->width = width;
  ctx->single_pass = single_pass;
  ctx->frame_lines = single_pass ? 2 * height : height;
  ctx->max_size = ctx->target_size = 0;
  std::fill(std::begin(ctx->upper), std::end(ctx->upper), 0);
  std::fill(std::begin(ctx->lower), std::end(ctx->lower), 0);
  std::fill(std::begin(ctx->history), std::end(ctx->history), 0);
  ctx->history_count = 0;
  ctx->pending_quality = 0;
  ctx->short_dc_allowed = short_dc;
  ctx->short_dc_active = false;
  ctx->threaded = true;
  ctx->quality = 0;
  kestrel_legacy_encoder_set_quality(ctx, quality);

  const bool alpha = ctx->mode % 2 == 1;
  const int32_t layout = alpha ? kestrel_layout_uyvy_alpha : kestrel_layout_uyvy;
  for (int i = 0; i < kestrel_legacy_workers; ++i) {
    kestrel_slice_t& s = ctx->slices[i];
    kestrel_slice_setup(s, &ctx->reciprocal, &kestrel_legacy_code_tables(),
                        kestrel_macroblock_size * i, width, pass_lines(ctx), layout, type, false,
                        false, 8, i);
    // This form pads where the slice encoder repeats, halves 4:2:0 chroma rounding down, and
    // rounds every coefficient of the transform alike.
    s.fetch = s.fetch_rows = s.fetch_width = kestrel_legacy_select_loader(ctx->mode);
    s.chroma_420 = ctx->mode < 2 ? kestrel_legacy_chroma_420 : nullptr;
    s.coder.fdct = kestrel_fdct_quant_uniform;
  }
  // Sized for each slice's worst case, so that a slice never overflows its buffer.
  kestrel_alloc_slice_jobs(ctx->slices, ctx->jobs, kestrel_legacy_workers,
                           kestrel_max_regular_slice_bytes);

  ctx->owns_workers = own_threads;
  if (own_threads)
    for (auto& w : ctx->workers)
      if (!w) w = Utilities::Thread::worker_thread_create(false, "ksqc");
  return true;
}

void kestrel_legacy_encoder_destroy(kestrel_legacy_encoder_t* ctx) {
  if (!ctx) return;
  kestrel_free_slice_jobs(ctx->jobs, kestrel_legacy_workers);
  for (auto& w : ctx->workers) {
    Utilities::Thread::worker_thread_destroy(w);
    w = nullptr;
  }
  ctx->quality = 0;
}

int32_t kestrel_legacy_encoder_encode_progressive(kestrel_legacy_encoder_t* ctx, uint8_t* out,
                                                  int32_t capacity, const uint8_t* uyvy,
                                                  int32_t stride, const uint8_t* alpha,
                                                  int32_t alpha_stride) {
  return encode_frame(ctx, frame_kind::progressive, out, capacity, uyvy, stride, alpha,
                      alpha_stride);
}

int32_t kestrel_legacy_encoder_encode_interleaved(kestrel_legacy_encoder_t* ctx, uint8_t* out,
                                                  int32_t capacity, const uint8_t* uyvy,
                                                  int32_t stride, const uint8_t* alpha,
                                                  int32_t alpha_stride) {
  return encode_frame(ctx, frame_kind::interleaved, out, capacity, uyvy, stride, alpha,
                      alpha_stride);
}

int32_t kestrel_legacy_encoder_encode_field(kestrel_legacy_encoder_t* ctx, uint8_t* out,
                                            int32_t capacity, const uint8_t* uyvy, int32_t stride,
                                            const uint8_t* alpha, int32_t alpha_stride,
                                            bool second_field) {
  return encode_frame(ctx, second_field ? frame_kind::second_field : frame_kind::first_field, out,
                      capacity, uyvy, stride, alpha, alpha_stride);
}

int32_t kestrel_legacy_encoder_encode_extended(kestrel_legacy_encoder_t*, uint8_t*, int32_t,
                                               const uint8_t*, int32_t, const uint8_t*, int32_t,
                                               bool) {
  return 0;
}

void kestrel_legacy_encoder_set_target_size(kestrel_legacy_encoder_t* ctx, int32_t bytes) {
  if (!ctx) return;
  const int32_t target = ctx->single_pass ? bytes : bytes / 2;
  ctx->target_size = target;
  kestrel_size_bands(target, ctx->max_size, ctx->upper, ctx->lower);
  ctx->history_count = 0;
}

void kestrel_legacy_encoder_set_max_size(kestrel_legacy_encoder_t* ctx, int32_t bytes) {
  if (!ctx) return;
  const int32_t max_size = ctx->single_pass ? bytes : bytes / 2;
  ctx->max_size = max_size;
  // A limit below the band re-targets three quarters of the way to it; the argument is per
  // frame, like the caller's, so it is doubled back before the halving.
  if (max_size != 0 && ctx->upper[1] != 0 && max_size < ctx->upper[1]) {
    const int64_t target = (static_cast<int64_t>(max_size) - max_size / 4) * 2;
    kestrel_legacy_encoder_set_target_size(
        ctx, static_cast<int32_t>(std::min<int64_t>(target, INT32_MAX)));
  }
}

}  // namespace Processing::ZAV::Codecs
