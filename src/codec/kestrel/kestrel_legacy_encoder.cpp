#include "codec/kestrel/kestrel_legacy_encoder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "codec/kestrel/kestrel_fdct.h"
#include "codec/kestrel/kestrel_legacy_fetch.h"
#include "codec/kestrel/kestrel_legacy_tables.h"
#include "codec/kestrel/kestrel_rate_control.h"
#include "codec/kestrel/kestrel_tables.h"
#include "core/worker_thread.h"

namespace Processing::ZAV::Codecs {

namespace {

using Utilities::Thread::worker_thread;

constexpr int32_t lowest_quality = 52;
constexpr uint32_t max_field = 0xFFFFFF;
// A slice longer than its 24-bit length field cannot be represented; larger buffers are no use.
constexpr uint64_t max_slice_bytes = (uint64_t{1} << 24) + 8;

enum class frame_kind { progressive, interleaved, first_field, second_field };

struct pass_result {
  int64_t size;  // bytes up to the end of the pass's last slice, or what they would have taken
  bool overflow;
};

struct frame_result {
  int64_t first;  // header and slices of the first pass (0 when the frame has none)
  int64_t size;   // up to the end of the last slice
  bool overflow;
};

int32_t mode_of(int32_t type) {
  switch (type) {
    case 2: return 2;
    case 4: return 4;
    case 7: return 3;
    case 9: return 5;
    default: return 0;
  }
}

void put24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
}

// Lines of one pass: a macroblock row spans 32 frame lines and 16 lines of the pass.
int32_t pass_lines(const kestrel_legacy_encoder_t* ctx) { return ctx->frame_lines / 2; }

void encode_slice_into(kestrel_slice_t& slice, const kestrel_picture_t& picture, uint8_t* out,
                       uint64_t capacity, uint32_t& length, bool& overflow) {
  kestrel_bit_writer_t writer;
  writer.init(out, static_cast<uint32_t>(std::min<uint64_t>(capacity, UINT32_MAX)));
  length = kestrel_slice_encode(slice, picture, writer);
  overflow = writer.overflowed();
}

void slice_job(worker_thread*, void* context, void* index) {
  auto* ctx = static_cast<kestrel_legacy_encoder_t*>(context);
  const int i = static_cast<int>(reinterpret_cast<intptr_t>(index));
  kestrel_slice_job_t& job = ctx->jobs[i];
  encode_slice_into(ctx->slices[i], *job.picture, job.buffer, job.capacity, job.length,
                    job.overflow);
}

// The four slices of one pass behind `offset`: on the workers into their buffers, copied in
// slice order; a slice without a worker or a buffer is coded on this thread, in its turn, straight
// into the frame.
pass_result run_slices(kestrel_legacy_encoder_t* ctx, const kestrel_picture_t& picture,
                       uint8_t* out, int32_t capacity, int64_t offset) {
  bool posted[kestrel_legacy_workers] = {};
  for (int i = 0; i < kestrel_legacy_workers; ++i) {
    kestrel_slice_begin(ctx->slices[i], false);
    kestrel_slice_job_t& job = ctx->jobs[i];
    job.picture = &picture;
    job.length = 0;
    job.overflow = false;
    if (ctx->threaded && ctx->workers[i] && job.buffer) {
      posted[i] = true;
      Utilities::Thread::worker_thread_post(ctx->workers[i], slice_job, ctx,
                                            reinterpret_cast<void*>(static_cast<intptr_t>(i)));
    }
  }
  pass_result result{offset, false};
  for (int i = 0; i < kestrel_legacy_workers; ++i) {
    kestrel_slice_job_t& job = ctx->jobs[i];
    if (posted[i]) {
      Utilities::Thread::worker_thread_wait(ctx->workers[i]);
      if (!job.overflow && !result.overflow && result.size + job.length <= capacity)
        std::memcpy(out + result.size, job.buffer, job.length);
      else
        result.overflow = true;
    } else {
      // Past the end nothing is stored, but the size is still counted.
      const int64_t room = result.size < capacity ? capacity - result.size : 0;
      uint8_t nowhere[1];
      encode_slice_into(ctx->slices[i], picture, room > 0 ? out + result.size : nowhere,
                        static_cast<uint64_t>(room), job.length, job.overflow);
    }
    result.overflow |= job.overflow;
    result.size += job.length;
  }
  return result;
}

// Header (quality byte and a 24-bit pass field) and the four slices of one pass from byte 4.
pass_result code_headed_pass(kestrel_legacy_encoder_t* ctx, const kestrel_picture_t& picture,
                             uint8_t* out, int32_t capacity, uint32_t pass_field) {
  out[0] = ctx->quality;
  put24(out + 1, pass_field);
  return run_slices(ctx, picture, out, capacity, kestrel_regular_header_size);
}

// One-shot size correction of a first pass: the quality that shrinking the size by an eighth per
// step would need to meet max_size, not below the lowest legal one. True when the quality
// changed and the pass must be coded again.
bool fit_size(kestrel_legacy_encoder_t* ctx, int64_t size) {
  if (ctx->max_size <= 0 || size <= ctx->max_size) return false;
  int32_t q = ctx->quality;
  while (size > ctx->max_size && q > lowest_quality - 1) {
    size -= size / 8;
    --q;
  }
  const uint8_t before = ctx->quality;
  kestrel_legacy_encoder_set_quality(ctx, std::max(q, lowest_quality - 1));
  return ctx->quality != before;
}

// The next coarser legal quality, for a frame that does not fit the caller's buffer. False at
// the coarsest.
bool step_down(kestrel_legacy_encoder_t* ctx) {
  const uint8_t before = ctx->quality;
  for (int32_t q = before - 1; q >= lowest_quality && ctx->quality == before; --q)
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

int32_t encode_frame(kestrel_legacy_encoder_t* ctx, frame_kind kind, uint8_t* out,
                     int32_t capacity, const uint8_t* uyvy, const uint8_t* alpha,
                     int32_t stride) {
  if (!ctx || ctx->quality == 0 || !out || !uyvy) return 0;
  const bool progressive = kind == frame_kind::progressive;
  if (progressive != ctx->single_pass) return 0;
  if (capacity < static_cast<int32_t>(kestrel_regular_header_size + kestrel_legacy_tail_size))
    return 0;

  // The passes as pictures: a progressive picture or a field given on its own is read as it
  // stands; the fields of an interleaved frame are its even and odd lines.
  kestrel_picture_t pass[2];
  for (int i = 0; i < 2; ++i) {
    const bool woven = kind == frame_kind::interleaved;
    const int32_t s = woven ? 2 * stride : stride;
    pass[i].width = ctx->width;
    pass[i].height = pass_lines(ctx);
    pass[i].plane[0] = uyvy + (woven && i == 1 ? stride : 0);
    pass[i].stride[0] = s;
    if (alpha) pass[i].plane[1] = alpha + (woven && i == 1 ? stride / 2 : 0);
    pass[i].stride[1] = s / 2;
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
    put24(out + 1, kestrel_single_pass_field);
  else if (has_first)
    put24(out + 1, static_cast<uint32_t>(std::min<int64_t>(f.first, max_field)));
  std::memset(out + f.size, 0, kestrel_legacy_tail_size);
  return static_cast<int32_t>(f.size + kestrel_legacy_tail_size);
}

void free_buffers(kestrel_legacy_encoder_t* ctx) {
  for (auto& job : ctx->jobs) {
    std::free(job.buffer);
    job.buffer = nullptr;
    job.capacity = 0;
  }
}

}  // namespace

int32_t kestrel_legacy_legal_quality(int32_t q) { return kestrel_encoder_legal_quality(q); }

void kestrel_legacy_encoder_set_quality(kestrel_legacy_encoder_t* ctx, int32_t q) {
  if (!ctx || q < 51 || q > 99) return;
  const int32_t legal = kestrel_legacy_legal_quality(q);
  if (legal != ctx->quality) {
    ctx->quality = static_cast<uint8_t>(legal);
    // The DC multiplier stays at full precision: frames of this form carry the whole DC.
    kestrel_quantiser_reciprocals(legal, ctx->reciprocal);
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
    kestrel_slice_setup(s, ctx->reciprocal, &kestrel_legacy_code_tables(),
                        kestrel_macroblock_size * i, width, pass_lines(ctx), layout, type, false,
                        false, 8, i);
    // This form pads where the slice encoder repeats, halves 4:2:0 chroma rounding down, and
    // rounds every coefficient of the transform alike.
    s.fetch = s.fetch_rows = s.fetch_width = kestrel_legacy_select_loader(ctx->mode);
    s.chroma_420 = ctx->mode < 2 ? kestrel_legacy_chroma_420 : nullptr;
    s.coder.fdct = kestrel_fdct_quant_uniform;

    // Sized for the slice's worst case, so that a slice never overflows its buffer.
    free(ctx->jobs[i].buffer);
    const uint64_t bytes = std::min(kestrel_slice_max_bytes(s), max_slice_bytes);
    const uint64_t rounded = (bytes + 15) & ~uint64_t{15};
    ctx->jobs[i].buffer = static_cast<uint8_t*>(std::aligned_alloc(16, rounded));
    ctx->jobs[i].capacity = ctx->jobs[i].buffer ? rounded : 0;
  }

  ctx->owns_workers = own_threads;
  if (own_threads)
    for (auto& w : ctx->workers)
      if (!w) w = Utilities::Thread::worker_thread_create(false, "ksqc");
  return true;
}

void kestrel_legacy_encoder_destroy(kestrel_legacy_encoder_t* ctx) {
  if (!ctx) return;
  free_buffers(ctx);
  for (auto& w : ctx->workers) {
    Utilities::Thread::worker_thread_destroy(w);
    w = nullptr;
  }
  ctx->quality = 0;
}

int32_t kestrel_legacy_encoder_encode_progressive(kestrel_legacy_encoder_t* ctx, uint8_t* out,
                                                  int32_t capacity, const uint8_t* uyvy,
                                                  const uint8_t* alpha, int32_t stride) {
  return encode_frame(ctx, frame_kind::progressive, out, capacity, uyvy, alpha, stride);
}

int32_t kestrel_legacy_encoder_encode_interleaved(kestrel_legacy_encoder_t* ctx, uint8_t* out,
                                                  int32_t capacity, const uint8_t* uyvy,
                                                  const uint8_t* alpha, int32_t stride) {
  return encode_frame(ctx, frame_kind::interleaved, out, capacity, uyvy, alpha, stride);
}

int32_t kestrel_legacy_encoder_encode_field(kestrel_legacy_encoder_t* ctx, uint8_t* out,
                                            int32_t capacity, const uint8_t* uyvy,
                                            const uint8_t* alpha, int32_t stride,
                                            bool second_field) {
  return encode_frame(ctx, second_field ? frame_kind::second_field : frame_kind::first_field,
                      out, capacity, uyvy, alpha, stride);
}

int32_t kestrel_legacy_encoder_encode_extended(kestrel_legacy_encoder_t*, uint8_t*, int32_t,
                                               const uint8_t*, const uint8_t*, int32_t, bool) {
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
    kestrel_legacy_encoder_set_target_size(ctx,
                                           static_cast<int32_t>(std::min<int64_t>(target, INT32_MAX)));
  }
}

}  // namespace Processing::ZAV::Codecs
