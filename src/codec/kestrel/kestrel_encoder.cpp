#include "codec/kestrel/kestrel_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "codec/kestrel/kestrel_rate_control.h"
#include "codec/kestrel/kestrel_tables.h"
#include "core/worker_thread.h"

namespace Processing::ZAV::Codecs {

namespace {

using Utilities::Thread::worker_thread;

constexpr int32_t lowest_quality = 52;
// The bit writer counts positions in 32 bits: this bounds the band buffers, however large the
// picture.
constexpr uint64_t max_band_bytes = uint64_t{1} << 28;

using pass_result = kestrel_pass_result;

bool regular_form(const kestrel_encoder_t* ctx) { return ctx->skip_block == 0; }

uint8_t flags_byte(const kestrel_encoder_t* ctx) {
  return static_cast<uint8_t>((ctx->short_dc_active ? kestrel_trailer_short_dc : 0) |
                              (ctx->high_bit_depth ? kestrel_trailer_high_bit_depth : 0));
}

void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put24(uint8_t* p, uint32_t v) {
  put16(p, v);
  p[2] = static_cast<uint8_t>(v >> 16);
}
uint32_t get24(const uint8_t* p) {
  return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16;
}

// Writes the header for the current quality; returns its size, 0 when it does not fit.
int32_t write_header(const kestrel_encoder_t* ctx, uint8_t* out, int32_t capacity,
                     uint32_t pass_field) {
  if (regular_form(ctx)) {
    if (capacity < static_cast<int32_t>(kestrel_regular_header_size)) return 0;
    out[0] = static_cast<uint8_t>(ctx->quality);
    put24(out + 1, pass_field);
    return kestrel_regular_header_size;
  }
  if (capacity < static_cast<int32_t>(kestrel_extended_header_size)) return 0;
  out[0] = static_cast<uint8_t>(ctx->quality + 100);
  put16(out + 1, static_cast<uint32_t>(ctx->width));
  put16(out + 3, static_cast<uint32_t>(ctx->height));
  out[5] = static_cast<uint8_t>(ctx->type << 4);
  out[6] = flags_byte(ctx);
  out[7] = 0;
  return kestrel_extended_header_size;
}

bool write_trailer(const kestrel_encoder_t* ctx, uint8_t* out, int64_t at, int32_t capacity) {
  if (at + static_cast<int64_t>(kestrel_trailer_size) > capacity) return false;
  uint8_t* t = out + at;
  put16(t + kestrel_trailer_width_offset, static_cast<uint32_t>(ctx->width));
  put16(t + kestrel_trailer_pass_height_offset, static_cast<uint32_t>(ctx->height));
  t[kestrel_trailer_flags_offset] = flags_byte(ctx);
  put16(t + kestrel_trailer_tag_offset, kestrel_trailer_tag & 0xFFFF);
  put16(t + kestrel_trailer_tag_offset + 2, kestrel_trailer_tag >> 16);
  return true;
}

pass_result run_slices(kestrel_encoder_t* ctx, const kestrel_picture_t& picture, uint8_t* out,
                       int32_t capacity, int64_t offset) {
  return kestrel_run_slices(ctx->slices, ctx->jobs, ctx->slice_count, ctx->workers,
                            ctx->worker_count, ctx->short_dc_active != 0, picture, out, capacity,
                            offset);
}

// Header and slices of one pass at the current quality.
pass_result encode_pass(kestrel_encoder_t* ctx, const kestrel_picture_t& picture, uint8_t* out,
                        int32_t capacity, uint32_t pass_field) {
  const int32_t header = write_header(ctx, out, capacity, pass_field);
  if (header == 0) return {0, true};
  return run_slices(ctx, picture, out, capacity, header);
}

// Lowers the quality as far as shrinking `size` by an eighth per step takes to reach `limit`,
// never below 52, and at least one legal step when `force` is set. True when it changed.
bool lower_quality_for(kestrel_encoder_t* ctx, int64_t size, int64_t limit, bool force) {
  const int32_t before = ctx->quality;
  int32_t q = ctx->quality;
  do {
    size -= size / 8;
    --q;
  } while (size > limit && q > lowest_quality);
  q = std::max(q, lowest_quality);
  kestrel_encoder_set_quality(ctx, q);
  while (ctx->quality != q && q > lowest_quality) {
    --q;
    kestrel_encoder_set_quality(ctx, q);
  }
  if (force && ctx->quality == before && before > lowest_quality) {
    for (q = before - 1; q >= lowest_quality && ctx->quality == before; --q)
      kestrel_encoder_set_quality(ctx, q);
  }
  return ctx->quality != before;
}

void quality_control(kestrel_encoder_t* ctx, int64_t size64) {
  const int32_t s = static_cast<int32_t>(std::min<int64_t>(size64, INT32_MAX));
  const int64_t a = kestrel_record_pass_size(ctx->history, ctx->history_count, s);
  if (ctx->target_size != 0) {
    const int32_t q = ctx->quality;
    if (s > ctx->upper[0] || s < ctx->lower[0]) {
      int step = 0;  // negative: down
      for (int k = 4; k >= 0 && step == 0; --k) {
        if (s > ctx->upper[k])
          step = -(k + 1);
        else if (s < ctx->lower[k] || k == 0)
          step = k + 1;
      }
      if (step < 0)
        ctx->pending_quality = q + step;
      else if (q + step <= 97)
        ctx->pending_quality = q + step;
      else
        ctx->pending_quality = a < ctx->target_size ? 98 : 97;
    } else if (a > ctx->upper[0] && s > ctx->target_size) {
      ctx->pending_quality = q - 1;
    } else if (a < ctx->lower[0] && s < ctx->target_size && q != 98) {
      ctx->pending_quality = q + 1;
    }
  }
  ctx->pending_quality = kestrel_legal_pending_quality(ctx->pending_quality, ctx->quality);
}

bool picture_usable(kestrel_encoder_t* ctx, const kestrel_picture_t& picture) {
  if (picture.width != ctx->width || picture.height != ctx->height) return false;
  if (!picture.plane[0]) return false;
  const int32_t layout = ctx->layout;
  if (layout == kestrel_layout_p216 && !picture.plane[1]) return false;
  if (ctx->type == 7 && !picture.plane[layout == kestrel_layout_p216 ? 2 : 1]) return false;
  if ((layout == kestrel_layout_nv12 || layout == kestrel_layout_i422) && !picture.plane[1])
    return false;
  if (layout == kestrel_layout_i422 && !picture.plane[2]) return false;
  return true;
}

// Extended form: moves the band boundaries so that the next frame's slices take about equal
// time, from the coded sizes of this frame's rows (`rows` bytes behind the header). A row costs
// its bytes plus the transform of its macroblocks, which every row pays. Rows are coded
// independently, so the bands change nothing in the output.
void rebalance_bands(kestrel_encoder_t* ctx, const uint8_t* rows, int64_t bytes) {
  const int32_t count = ctx->slice_count;
  if (ctx->max_band_rows == 0 || count < 2) return;
  const int32_t row_count = (ctx->height + 15) / 16;
  constexpr int max_rows = (65535 + 15) / 16;
  uint32_t lengths[max_rows];
  int64_t at = 0;
  for (int r = 0; r < row_count; ++r) {
    if (bytes - at < 3) return;
    lengths[r] = get24(rows + at);
    if (lengths[r] < 3 || lengths[r] > bytes - at) return;
    at += lengths[r];
  }
  int first[kestrel_max_slices + 1];
  const uint64_t row_cost = uint64_t{3} * static_cast<uint64_t>(ctx->width);
  kestrel_balance_rows(row_count, count, ctx->max_band_rows, first,
                       [&](int r) -> uint64_t { return lengths[r] + row_cost; });
  for (int i = 0; i < count; ++i) {
    ctx->slices[i].y_start = 16 * first[i];
    ctx->slices[i].y_end = std::min(ctx->height, 16 * first[i + 1]);
  }
}

void free_buffers(kestrel_encoder_t* ctx) {
  kestrel_free_slice_jobs(ctx->jobs, kestrel_max_slices);
}

void encode_slice_job(worker_thread*, void* slice, void* job) {
  auto& j = *static_cast<kestrel_slice_job_t*>(job);
  kestrel_bit_writer_t writer;
  writer.init(j.buffer, static_cast<uint32_t>(std::min<uint64_t>(j.capacity, max_band_bytes)));
  j.length = kestrel_slice_encode(*static_cast<kestrel_slice_t*>(slice), *j.picture, writer);
  j.overflow = writer.overflowed();
}

}  // namespace

kestrel_pass_result kestrel_run_slices(kestrel_slice_t* slices, kestrel_slice_job_t* jobs,
                                       int32_t count, worker_thread* const* workers,
                                       int32_t worker_count, bool short_dc_active,
                                       const kestrel_picture_t& picture, uint8_t* out,
                                       int32_t capacity, int64_t offset) {
  bool threaded[kestrel_max_slices] = {};
  count = std::min(count, kestrel_max_slices);
  // The last slice that would go to a worker runs here instead, into its buffer, while the
  // workers run theirs: the calling thread would only wait otherwise.
  int own = -1;
  for (int i = 0; i < count; ++i) {
    kestrel_slice_begin(slices[i], short_dc_active);
    kestrel_slice_job_t& job = jobs[i];
    job.picture = &picture;
    job.length = 0;
    job.overflow = false;
    if (i < worker_count && workers[i] && job.buffer) {
      threaded[i] = true;
      if (own >= 0)
        Utilities::Thread::worker_thread_post(workers[own], encode_slice_job, &slices[own],
                                              &jobs[own]);
      own = i;
    }
  }
  if (own >= 0) encode_slice_job(nullptr, &slices[own], &jobs[own]);
  kestrel_pass_result result{offset, false};
  for (int i = 0; i < count; ++i) {
    kestrel_slice_job_t& job = jobs[i];
    if (threaded[i]) {
      Utilities::Thread::worker_thread_wait(workers[i]);
      if (!job.overflow && result.size + job.length <= capacity && !result.overflow)
        std::memcpy(out + result.size, job.buffer, job.length);
      else
        result.overflow = true;
    } else {
      // Past the end nothing is stored, but the size is still counted so that the caller can
      // choose a coarser quality.
      const int64_t room = result.size < capacity ? capacity - result.size : 0;
      uint8_t nowhere[1];
      kestrel_slice_job_t direct = job;
      direct.buffer = room > 0 ? out + result.size : nowhere;
      direct.capacity = static_cast<uint64_t>(room);
      encode_slice_job(nullptr, &slices[i], &direct);
      job.length = direct.length;
      job.overflow = direct.overflow;
    }
    result.overflow |= job.overflow;
    result.size += job.length;
  }
  return result;
}

void kestrel_alloc_slice_jobs(const kestrel_slice_t* slices, kestrel_slice_job_t* jobs,
                              int32_t count, uint64_t limit) {
  for (int i = 0; i < count; ++i) {
    std::free(jobs[i].buffer);
    const uint64_t cap = std::min(kestrel_slice_max_bytes(slices[i]), limit);
    const uint64_t rounded = (cap + 15) & ~uint64_t{15};
    jobs[i].buffer = static_cast<uint8_t*>(std::aligned_alloc(16, rounded));
    jobs[i].capacity = jobs[i].buffer ? rounded : 0;
  }
}

void kestrel_free_slice_jobs(kestrel_slice_job_t* jobs, int32_t count) {
  for (int i = 0; i < count; ++i) {
    std::free(jobs[i].buffer);
    jobs[i].buffer = nullptr;
    jobs[i].capacity = 0;
  }
}

int32_t kestrel_encoder_legal_quality(int32_t q) {
  return kestrel_legal_quality(static_cast<uint8_t>(q));
}

kestrel_encoder_t* kestrel_encoder_alloc() {
  void* memory = ::operator new(sizeof(kestrel_encoder_t),
                                std::align_val_t{alignof(kestrel_encoder_t)}, std::nothrow);
  if (!memory) return nullptr;
  std::memset(memory, 0, sizeof(kestrel_encoder_t));
  return static_cast<kestrel_encoder_t*>(memory);
}

kestrel_encoder_t* kestrel_encoder_destroy(kestrel_encoder_t* ctx) {
  if (!ctx) return nullptr;
  free_buffers(ctx);
  ::operator delete(ctx, std::align_val_t{alignof(kestrel_encoder_t)});
  return nullptr;
}

void kestrel_encoder_set_quality(kestrel_encoder_t* ctx, int32_t q) {
  if (!ctx) return;
  if (q >= 51 && q <= 99) {
    const int32_t legal = kestrel_encoder_legal_quality(q);
    if (legal != ctx->quality) {
      ctx->quality = legal;
      kestrel_quantiser_reciprocals(legal, ctx->reciprocal);
    }
  }
  if (ctx->short_dc_allowed) {
    if (ctx->quality > 91)
      ctx->short_dc_active = 0;
    else if (ctx->quality < 89)
      ctx->short_dc_active = 1;
  } else {
    ctx->short_dc_active = 0;
  }
  ctx->reciprocal[0] = ctx->short_dc_active ? 4096 : 32767;
}

int32_t kestrel_encoder_init(kestrel_encoder_t* ctx, int32_t width, int32_t height,
                             int32_t quality, bool skip_block, bool short_dc, int32_t layout,
                             int32_t type, int32_t flags, int32_t thread_count,
                             Utilities::Thread::worker_thread* const* workers) {
  if (!ctx) return 0;
  free_buffers(ctx);
  ctx->slice_count = 0;
  if (width < 1 || width > 65535 || height < 1 || height > 65535) return 0;
  if (quality < 51 || quality > 99) return 0;
  if (type != 0 && type != 2 && type != 7) return 0;

  const bool with_workers = workers != nullptr && thread_count >= 1;
  ctx->layout = layout;
  ctx->type = type;
  ctx->worker_count = with_workers ? std::min(thread_count, kestrel_max_slices) : 0;

  int32_t count = with_workers ? std::min(thread_count, skip_block ? kestrel_max_slices : 4)
                               : (skip_block ? 1 : 4);
  ctx->workers = with_workers ? workers : nullptr;
  ctx->width = width;
  ctx->height = height;
  ctx->skip_block = skip_block ? 1 : 0;
  // Short DC is signalled only in the extended header: decoders reconstruct every regular-form
  // frame with full-precision DC, so without skip blocks it stays off whatever was asked.
  ctx->short_dc_allowed = ctx->short_dc_active = short_dc && skip_block ? 1 : 0;
  ctx->high_bit_depth = layout == kestrel_layout_p216 ? 1 : 0;
  ctx->quality = 0;
  kestrel_encoder_set_quality(ctx, quality);
  ctx->tables = &kestrel_shared_vlc_tables();

  int32_t band = height;
  if (skip_block && with_workers) {
    band = 16 * ((height + 15) / (16 * count));
    if (band == 0) {
      count = (height + 15) / 16;
      band = 16;
    }
  } else if (!skip_block) {
    count = kestrel_regular_slices;
  }

  for (int i = 0; i < count; ++i) {
    int32_t first, end;
    if (skip_block) {
      first = i * band;
      end = i == count - 1 ? height : std::min(height, (i + 1) * band);
    } else {
      first = kestrel_macroblock_size * i;
      end = height;
    }
    if (!kestrel_slice_setup(ctx->slices[i], ctx->reciprocal, ctx->tables, first, width, end,
                             layout, type, skip_block, ctx->short_dc_active != 0, flags, i))
      return 0;
  }

  ctx->max_band_rows = 0;
  if (with_workers && skip_block && count > 1) {
    // Bands move with the picture's detail (see rebalance_bands), up to twice their first
    // height: the buffers are sized for that.
    const int32_t rows = (height + 15) / 16;
    ctx->max_band_rows = std::min(rows, 2 * ((rows + count - 1) / count));
    auto* sized = new (std::nothrow) kestrel_slice_t[count];
    if (sized) {
      for (int i = 0; i < count; ++i) {
        sized[i] = ctx->slices[i];
        sized[i].y_start = 0;
        sized[i].y_end = std::min(height, 16 * ctx->max_band_rows);
      }
      kestrel_alloc_slice_jobs(sized, ctx->jobs, count, max_band_bytes);
      delete[] sized;
    } else {
      ctx->max_band_rows = 0;
      kestrel_alloc_slice_jobs(ctx->slices, ctx->jobs, count, max_band_bytes);
    }
  } else if (with_workers) {
    kestrel_alloc_slice_jobs(ctx->slices, ctx->jobs, count,
                             skip_block ? max_band_bytes : kestrel_max_regular_slice_bytes);
  }
  ctx->slice_count = count;
  return count;
}

int32_t kestrel_encoder_encode_frame(kestrel_encoder_t* ctx, const kestrel_picture_t& picture,
                                     uint8_t* out, int32_t capacity, int32_t pass,
                                     bool with_header) {
  if (!ctx || ctx->slice_count == 0 || !out || capacity <= 0) return 0;
  if (!picture_usable(ctx, picture)) return 0;
  const bool regular = regular_form(ctx);
  const int64_t trailer = regular ? kestrel_trailer_size : 0;

  if (pass == 1) {
    pass_result r;
    if (with_header) {
      r = encode_pass(ctx, picture, out, capacity, kestrel_single_pass_field);
    } else {
      // Behind the first field, whose size the first pass left in bytes 1 to 3.
      if (!regular || capacity < static_cast<int32_t>(kestrel_regular_header_size)) return 0;
      const int64_t start = get24(out + 1);
      if (start < static_cast<int64_t>(kestrel_regular_header_size) || start >= capacity)
        return 0;
      r = run_slices(ctx, picture, out, capacity, start);
    }
    if (r.overflow) return 0;
    if (!regular) return static_cast<int32_t>(r.size);
    if (!write_trailer(ctx, out, r.size, capacity)) return 0;
    return static_cast<int32_t>(r.size + trailer);
  }

  if (ctx->pending_quality != 0) {
    kestrel_encoder_set_quality(ctx, ctx->pending_quality);
    ctx->pending_quality = 0;
  }
  pass_result r = encode_pass(ctx, picture, out, capacity, 0);

  // One-shot size correction against the caller's limit.
  if (ctx->max_size > 0 && r.size > ctx->max_size &&
      lower_quality_for(ctx, r.size, ctx->max_size, false))
    r = encode_pass(ctx, picture, out, capacity, 0);

  // The output buffer is a hard limit: step down until the frame fits, or give up.
  const int64_t room = static_cast<int64_t>(capacity) - trailer;
  while ((r.overflow || r.size > room) && lower_quality_for(ctx, r.size, room - 16, true))
    r = encode_pass(ctx, picture, out, capacity, 0);

  quality_control(ctx, r.size);
  if (r.overflow || r.size > room) return 0;
  if (!regular) {
    rebalance_bands(ctx, out + kestrel_extended_header_size,
                    r.size - static_cast<int64_t>(kestrel_extended_header_size));
    return static_cast<int32_t>(r.size);
  }
  write_trailer(ctx, out, r.size, capacity);
  const int64_t total = r.size + trailer;
  put24(out + 1, static_cast<uint32_t>(std::min<int64_t>(total, 0xFFFFFF)));
  return static_cast<int32_t>(total);
}

int32_t kestrel_encoder_encode_progressive(kestrel_encoder_t* ctx,
                                           const kestrel_picture_t& picture, uint8_t* out,
                                           int32_t capacity) {
  if (!ctx) return 0;
  // The extended header has no pass field to mark: a progressive frame is its first field.
  if (!regular_form(ctx))
    return kestrel_encoder_encode_frame(ctx, picture, out, capacity, 0, true);
  const int32_t size = kestrel_encoder_encode_frame(ctx, picture, out, capacity, 0, true);
  if (size > 0) put24(out + 1, kestrel_single_pass_field);
  return size;
}

int32_t kestrel_encoder_encode_field(kestrel_encoder_t* ctx, const kestrel_picture_t& picture,
                                     uint8_t* out, int32_t capacity, bool second_field) {
  return kestrel_encoder_encode_frame(ctx, picture, out, capacity, second_field ? 1 : 0, true);
}

int32_t kestrel_encoder_encode_interleaved(kestrel_encoder_t* ctx,
                                           const kestrel_picture_t& picture, uint8_t* out,
                                           int32_t capacity) {
  if (!ctx || !regular_form(ctx) || picture.height < 2 * ctx->height) return 0;
  kestrel_picture_t field[2] = {picture, picture};
  for (int f = 0; f < 2; ++f) {
    field[f].height = ctx->height;
    for (int i = 0; i < 4; ++i) {
      if (f == 1 && field[f].plane[i])
        field[f].plane[i] = static_cast<const uint8_t*>(picture.plane[i]) + picture.stride[i];
      field[f].stride[i] = 2 * picture.stride[i];
    }
  }
  const int32_t first = kestrel_encoder_encode_frame(ctx, field[0], out, capacity, 0, false);
  // The second field's offset must fit the 24-bit pass field.
  if (first <= 0 || first > 0xFFFFFF) return 0;
  return kestrel_encoder_encode_frame(ctx, field[1], out, capacity, 1, false);
}

void kestrel_encoder_set_target_size(kestrel_encoder_t* ctx, int32_t target) {
  if (!ctx) return;
  ctx->target_size = target;
  kestrel_size_bands(target, ctx->max_size, ctx->upper, ctx->lower);
  ctx->history_count = 0;
}

void kestrel_encoder_set_max_size(kestrel_encoder_t* ctx, int32_t max_size) {
  if (!ctx) return;
  ctx->max_size = max_size;
  if (max_size != 0 && ctx->upper[1] != 0 && max_size < ctx->upper[1]) {
    const int64_t target = (static_cast<int64_t>(max_size) - max_size / 4) * 2;
    kestrel_encoder_set_target_size(ctx, static_cast<int32_t>(std::min<int64_t>(target, INT32_MAX)));
  }
}

}  // namespace Processing::ZAV::Codecs
