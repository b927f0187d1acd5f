// The Kestrel slice encoder: compresses one picture pass (a progressive frame or one field) into
// a Kestrel frame, on worker threads that the caller supplies or on the calling thread.
//
// It owns the frame-level decisions: header and trailer, the division into slices or bands, the
// quantiser from the quality, the short-DC switch, the one-shot size correction and the quality
// control against a target size. Every encode writes within the output capacity it is given: a
// frame that would not fit is coded again at a coarser quality, and when even the coarsest does
// not fit the encode returns 0 and the output holds nothing usable.
//
// One context is used by one thread at a time. Every function given a null context does nothing
// (and returns 0).
#pragma once

#include <cstdint>

#include "codec/kestrel/kestrel_picture.h"
#include "codec/kestrel/kestrel_slice.h"
#include "codec/kestrel/kestrel_vlc_tables.h"

namespace Utilities::Thread {
struct worker_thread;
}

namespace Processing::ZAV::Codecs {

constexpr int kestrel_max_slices = 64;
// The extended form on workers cuts a pass into at most this many groups of rows.
constexpr int kestrel_max_pieces = 128;

struct kestrel_slice_job_t {
  const kestrel_picture_t* picture;
  uint8_t* buffer;    // 16-byte aligned, owned by the context
  uint64_t capacity;  // bytes
  uint32_t length;    // bytes written by the last run
  bool overflow;      // the last run did not fit
};

// One group of consecutive macroblock rows of an extended-form pass that any thread may code:
// rows are coded independently, so the output is the same however the pass is cut.
struct kestrel_piece_t {
  int32_t y_start, y_end;  // lines
  uint8_t* buffer;         // inside the context's piece memory
  uint64_t capacity;       // bytes
  uint32_t length;         // bytes written by the last run
  bool overflow;           // the last run did not fit its buffer
};

struct kestrel_piece_run;  // what the threads of one run share

struct kestrel_encoder_t {
  int32_t skip_block;
  int32_t short_dc_allowed;
  int32_t short_dc_active;
  int32_t slice_count;
  int32_t quality;  // current legal quality, 0 before the first valid one
  int32_t width;
  int32_t height;  // the pass height
  Utilities::Thread::worker_thread* const* workers;  // the caller's, or null
  kestrel_slice_t slices[kestrel_max_slices];
  kestrel_slice_job_t jobs[kestrel_max_slices];
  kestrel_quantiser_t reciprocal;  // Q15 quantiser multipliers, raster order and scan order
  int32_t max_size;     // bytes per pass, 0: no limit
  int32_t target_size;  // bytes per pass, 0: no quality control
  int32_t upper[5];
  int32_t lower[5];
  int32_t history_count;
  int32_t history[4];
  int32_t pending_quality;  // 0: none
  int32_t high_bit_depth;
  const kestrel_vlc_tables_t* tables;
  // Set up by init for the argument checks of the encoders.
  int32_t layout;
  int32_t type;
  int32_t worker_count;  // entries of `workers`
  // Extended form on workers: the pass in pieces that the workers and the calling thread take
  // in turn, each coded with the taking thread's slice (0 pieces: the slices run as bands).
  int32_t piece_count;
  kestrel_piece_t pieces[kestrel_max_pieces];
  uint8_t* piece_memory;
  kestrel_piece_run* piece_run;
};

// A slice longer than its 24-bit length field cannot be represented: the regular form's slice
// buffers need no more than this, however large the picture.
constexpr uint64_t kestrel_max_regular_slice_bytes = (uint64_t{1} << 24) + 8;

// What coding the slices of one pass gave.
struct kestrel_pass_result {
  int64_t size;   // bytes up to the end of the last slice, or what they would have taken
  bool overflow;  // something did not fit: the output is unusable
};

// Codes `count` slices of one pass behind `offset` bytes of `out` (capacity bytes): slice i on
// worker i, when i < worker_count, the worker exists and job i has a buffer, into that buffer,
// then copied in slice order; any other slice on the calling thread, in its turn, straight into
// `out`. Every slice is first rewound for a pass with the given short-DC state.
kestrel_pass_result kestrel_run_slices(kestrel_slice_t* slices, kestrel_slice_job_t* jobs,
                                       int32_t count,
                                       Utilities::Thread::worker_thread* const* workers,
                                       int32_t worker_count, bool short_dc_active,
                                       const kestrel_picture_t& picture, uint8_t* out,
                                       int32_t capacity, int64_t offset);
// Gives job i a 16-byte aligned buffer for the worst case of slice i, at most `limit` bytes (null
// when memory is short; the slice then runs on the calling thread).
void kestrel_alloc_slice_jobs(const kestrel_slice_t* slices, kestrel_slice_job_t* jobs,
                              int32_t count, uint64_t limit);
void kestrel_free_slice_jobs(kestrel_slice_job_t* jobs, int32_t count);

// One zeroed context, or null when memory is short.
kestrel_encoder_t* kestrel_encoder_alloc();
// Frees the slice buffers and the context; returns null.
kestrel_encoder_t* kestrel_encoder_destroy(kestrel_encoder_t* ctx);

// Fixed choices of this build: callers supply four workers and pass flags 8.
constexpr bool kestrel_encoder_wants_threads(int32_t, int32_t) { return true; }
constexpr bool kestrel_encoder_flag3_enabled() { return false; }
constexpr bool kestrel_encoder_flag8_enabled() { return true; }

// Sets the context up for passes of width x height (1..65535 each), a quality of 51..99, layout
// 0, 16 or 17 (and the other fetch layouts), type 0, 2 or 7. thread_count workers from the array
// (which the caller keeps alive) run the slices; with none, the calling thread does. The extended
// form (skip blocks) runs instead on threads of the context's own, as many as thread_count with the
// calling thread, at most four, which all wake with one call for each pass. Returns the slice
// count, or 0 when the arguments are refused (the context then encodes nothing).
int32_t kestrel_encoder_init(kestrel_encoder_t* ctx, int32_t width, int32_t height,
                             int32_t quality, bool skip_block, bool short_dc, int32_t layout,
                             int32_t type, int32_t flags, int32_t thread_count,
                             Utilities::Thread::worker_thread* const* workers);

void kestrel_encoder_set_quality(kestrel_encoder_t* ctx, int32_t quality);
int32_t kestrel_encoder_legal_quality(int32_t q);

// Encoders: the frame's size in bytes, or 0 when nothing usable was written. `capacity` is the
// size of `out`; a frame needs up to 3 bytes of room beyond its size.
int32_t kestrel_encoder_encode_progressive(kestrel_encoder_t* ctx,
                                           const kestrel_picture_t& picture, uint8_t* out,
                                           int32_t capacity);
int32_t kestrel_encoder_encode_field(kestrel_encoder_t* ctx, const kestrel_picture_t& picture,
                                     uint8_t* out, int32_t capacity, bool second_field);
// Both fields of a frame (picture height = twice the pass height) in one regular-form frame.
int32_t kestrel_encoder_encode_interleaved(kestrel_encoder_t* ctx,
                                           const kestrel_picture_t& picture, uint8_t* out,
                                           int32_t capacity);
int32_t kestrel_encoder_encode_frame(kestrel_encoder_t* ctx, const kestrel_picture_t& picture,
                                     uint8_t* out, int32_t capacity, int32_t pass,
                                     bool with_header);

void kestrel_encoder_set_target_size(kestrel_encoder_t* ctx, int32_t bytes_per_pass);
void kestrel_encoder_set_max_size(kestrel_encoder_t* ctx, int32_t bytes_per_pass);

}  // namespace Processing::ZAV::Codecs
