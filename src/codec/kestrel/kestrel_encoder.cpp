#include "codec/kestrel/kestrel_encoder.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "codec/kestrel/kestrel_decoder_workers.h"
#include "codec/kestrel/kestrel_rate_control.h"
#include "codec/kestrel/kestrel_tables.h"
#include "core/worker_thread.h"
#include "wire/byte_order.h"

namespace Processing::ZAV::Codecs {

namespace {

using Utilities::Thread::worker_thread;
using zav::reference::load_le24;
using zav::reference::store_le;
using zav::reference::store_le24;

// The bit writer counts positions in 32 bits: this bounds the band buffers, however large the
// picture.
constexpr uint64_t max_band_bytes = uint64_t{1} << 28;

using pass_result = kestrel_pass_result;

bool regular_form(const kestrel_encoder_t* ctx) { return ctx->skip_block == 0; }

uint8_t flags_byte(const kestrel_encoder_t* ctx) {
  return static_cast<uint8_t>((ctx->short_dc_active ? kestrel_trailer_short_dc : 0) |
                              (ctx->high_bit_depth ? kestrel_trailer_high_bit_depth : 0));
}

void put16(uint8_t* p, uint32_t v) { store_le<uint16_t>(p, static_cast<uint16_t>(v)); }

// Writes the header for the current quality; returns its size, 0 when it does not fit.
int32_t write_header(const kestrel_encoder_t* ctx, uint8_t* out, int32_t capacity,
                     uint32_t pass_field) {
  if (regular_form(ctx)) {
    if (capacity < static_cast<int32_t>(kestrel_regular_header_size)) return 0;
    out[0] = static_cast<uint8_t>(ctx->quality);
    store_le24(out + 1, pass_field);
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

pass_result run_pieces(kestrel_encoder_t* ctx, const kestrel_picture_t& picture, uint8_t* out,
                       int32_t capacity, int64_t offset);

pass_result run_slices(kestrel_encoder_t* ctx, const kestrel_picture_t& picture, uint8_t* out,
                       int32_t capacity, int64_t offset) {
  if (ctx->piece_count > 0) return run_pieces(ctx, picture, out, capacity, offset);
  return kestrel_run_slices(ctx->slices, ctx->jobs, ctx->slice_count, ctx->workers,
                            ctx->worker_count, ctx->short_dc_active != 0, picture, out, capacity,
                            offset);
}

}  // namespace

// The extended form's threads: a pool of the context's own, woken together for each pass, and the
// pieces each has finished.
struct kestrel_piece_run {
  kestrel_decoder_workers* pool = nullptr;
  std::atomic<uint8_t> done[kestrel_max_pieces] = {};
  ~kestrel_piece_run() { kestrel_decoder_workers_destroy(pool); }
};

namespace {

void code_piece(kestrel_slice_t& slice, kestrel_piece_t& piece, const kestrel_picture_t& picture,
                bool short_dc_active, uint8_t* buffer, uint64_t capacity) {
  slice.y_start = piece.y_start;
  slice.y_end = piece.y_end;
  kestrel_slice_begin(slice, short_dc_active);
  kestrel_bit_writer_t writer;
  writer.init(buffer, static_cast<uint32_t>(std::min(capacity, max_band_bytes)));
  piece.length = kestrel_slice_encode(slice, picture, writer);
  piece.overflow = writer.overflowed();
}

// One extended-form pass on the pool: what its pieces read, and the calling thread's join.
struct piece_pass {
  kestrel_encoder_t* ctx;
  const kestrel_picture_t* picture;
  uint8_t* out;
  int64_t capacity;
  bool short_dc;
  int own;  // the calling thread's slice
  pass_result result;
  int joined;  // pieces joined into `out`

  // Joins piece k behind what is joined. A piece that did not fit its buffer is coded again
  // straight into `out`; past the end nothing is stored, but the size is still counted so that
  // the caller can choose a coarser quality.
  void join(int k) {
    kestrel_piece_t& piece = ctx->pieces[k];
    if (piece.overflow) {
      const int64_t room = result.size < capacity ? capacity - result.size : 0;
      uint8_t nowhere[1];
      code_piece(ctx->slices[own], piece, *picture, short_dc,
                 room > 0 ? out + result.size : nowhere, static_cast<uint64_t>(room));
    } else if (!result.overflow && result.size + piece.length <= capacity) {
      std::memcpy(out + result.size, piece.buffer, piece.length);
    } else {
      result.overflow = true;
    }
    result.overflow |= piece.overflow;
    result.size += piece.length;
  }

  // Joins the pieces done so far in row order.
  void join_done() {
    const int count = ctx->piece_count;
    while (joined < count && ctx->piece_run->done[joined].load(std::memory_order_acquire))
      join(joined++);
  }
};

// Piece k on pool thread `thread`: the workers code with their own slices, the calling thread with
// its own, and it joins what is done after each of its pieces.
void code_pool_piece(void* arg, int k, int thread) {
  auto& pass = *static_cast<piece_pass*>(arg);
  kestrel_encoder_t* ctx = pass.ctx;
  const bool caller = thread == kestrel_decoder_threads - 1;
  kestrel_piece_t& piece = ctx->pieces[k];
  code_piece(ctx->slices[caller ? pass.own : thread], piece, *pass.picture, pass.short_dc,
             piece.buffer, piece.capacity);
  ctx->piece_run->done[k].store(1, std::memory_order_release);
  if (caller) pass.join_done();
}

// Extended form on workers: the pool's threads and the calling thread take the pieces in turn from
// the front, each into its own buffer; the calling thread joins them in row order behind `offset`
// bytes of `out` as soon as they are done, so that little is left to join after the last. The
// output and its size are those of the calling thread alone, whatever the split.
pass_result run_pieces(kestrel_encoder_t* ctx, const kestrel_picture_t& picture, uint8_t* out,
                       int32_t capacity, int64_t offset) {
  kestrel_piece_run& run = *ctx->piece_run;
  const int32_t count = ctx->piece_count;
  const int32_t own = ctx->slice_count - 1;
  const bool short_dc = ctx->short_dc_active != 0;
  const int threads = std::min({ctx->slice_count, kestrel_decoder_threads, count});
  for (int k = 0; k < count; ++k) run.done[k].store(0, std::memory_order_relaxed);
  int32_t saved[kestrel_decoder_threads][2];
  const auto slice_of = [&](int t) -> kestrel_slice_t& {
    return ctx->slices[t == threads - 1 ? own : t];
  };
  for (int t = 0; t < threads; ++t) {
    saved[t][0] = slice_of(t).y_start;
    saved[t][1] = slice_of(t).y_end;
  }
  piece_pass pass{ctx, &picture, out, capacity, short_dc, own, {offset, false}, 0};
  kestrel_decoder_workers_run_in_turn(run.pool, code_pool_piece, &pass, count, threads);
  while (pass.joined < count) pass.join(pass.joined++);
  for (int t = 0; t < threads; ++t) {
    slice_of(t).y_start = saved[t][0];
    slice_of(t).y_end = saved[t][1];
  }
  return pass.result;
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
  } while (size > limit && q > kestrel_lowest_quality);
  q = std::max(q, kestrel_lowest_quality);
  kestrel_encoder_set_quality(ctx, q);
  while (ctx->quality != q && q > kestrel_lowest_quality) {
    --q;
    kestrel_encoder_set_quality(ctx, q);
  }
  if (force && ctx->quality == before && before > kestrel_lowest_quality) {
    for (q = before - 1; q >= kestrel_lowest_quality && ctx->quality == before; --q)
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

void free_buffers(kestrel_encoder_t* ctx) {
  kestrel_free_slice_jobs(ctx->jobs, kestrel_max_slices);
  delete ctx->piece_run;
  ctx->piece_run = nullptr;
  std::free(ctx->piece_memory);
  ctx->piece_memory = nullptr;
  ctx->piece_count = 0;
}

// The most bytes of piece memory a context holds: pieces whose worst case is larger get less,
// and are coded again straight into the output in the rare case that they do not fit.
constexpr uint64_t max_piece_memory = uint64_t{1} << 27;

// Extended form on workers: cuts the pass into groups of rows of about equal height and gives
// each a buffer for its worst case (within max_piece_memory). False when memory is short.
bool setup_pieces(kestrel_encoder_t* ctx, int32_t count) {
  const int32_t rows = (ctx->height + 15) / 16;
  const int32_t pieces = std::min(rows, kestrel_max_pieces);
  if (pieces < 2 || count < 2) return false;
  int first[kestrel_max_pieces + 1];
  kestrel_balance_rows(rows, pieces, (rows + pieces - 1) / pieces, first,
                       [](int) -> uint64_t { return 1; });
  const uint64_t share = (max_piece_memory / static_cast<uint64_t>(pieces)) & ~uint64_t{15};
  uint64_t total = 0;
  for (int k = 0; k < pieces; ++k) {
    kestrel_piece_t& piece = ctx->pieces[k];
    piece = kestrel_piece_t{};
    piece.y_start = 16 * first[k];
    piece.y_end = std::min(ctx->height, 16 * first[k + 1]);
    kestrel_slice_t sized = ctx->slices[0];
    sized.y_start = piece.y_start;
    sized.y_end = piece.y_end;
    piece.capacity = std::min((kestrel_slice_max_bytes(sized) + 15) & ~uint64_t{15}, share);
    total += piece.capacity;
  }
  ctx->piece_memory = static_cast<uint8_t*>(std::aligned_alloc(16, total));
  ctx->piece_run = new (std::nothrow) kestrel_piece_run;
  if (!ctx->piece_memory || !ctx->piece_run) return false;
  ctx->piece_run->pool = kestrel_decoder_workers_create("ksqc");
  if (!ctx->piece_run->pool) return false;
  uint64_t at = 0;
  for (int k = 0; k < pieces; ++k) {
    ctx->pieces[k].buffer = ctx->piece_memory + at;
    at += ctx->pieces[k].capacity;
  }
  ctx->piece_count = pieces;
  return true;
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
      kestrel_quantiser_reciprocals(legal, ctx->reciprocal.natural);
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
  ctx->reciprocal.natural[0] = ctx->short_dc_active ? 4096 : 32767;
  kestrel_quantiser_prepare(ctx->reciprocal, ctx->reciprocal.natural);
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
    if (!kestrel_slice_setup(ctx->slices[i], &ctx->reciprocal, ctx->tables, first, width, end,
                             layout, type, skip_block, ctx->short_dc_active != 0, flags, i))
      return 0;
  }

  if (with_workers && skip_block) {
    if (!setup_pieces(ctx, count)) {
      // Without pieces the bands run on the calling thread, one after another.
      free_buffers(ctx);
    }
  } else if (with_workers) {
    kestrel_alloc_slice_jobs(ctx->slices, ctx->jobs, count, kestrel_max_regular_slice_bytes);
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
      const int64_t start = load_le24(out + 1);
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
    return static_cast<int32_t>(r.size);
  }
  write_trailer(ctx, out, r.size, capacity);
  const int64_t total = r.size + trailer;
  store_le24(out + 1, static_cast<uint32_t>(std::min<int64_t>(total, 0xFFFFFF)));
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
  if (size > 0) store_le24(out + 1, kestrel_single_pass_field);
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
