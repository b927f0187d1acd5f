// The legacy Kestrel encoder: writes frames that receivers of video version 1 decode. That is
// the regular form without trailer: a 4-byte header, four interleaved slices per pass, both
// fields of interlaced material in one frame, and four zero bytes after the last slice that the
// frame's size counts.
//
// It takes 8-bit UYVY with an optional 8-bit alpha plane, each with its own stride (version-1
// senders laid the alpha plane out at half the UYVY stride).
// The geometry is counted in frame lines: a macroblock row always spans 32 of them, 16 lines of
// one field or, when progressive pictures are coded in one pass, 16 lines of the picture (the
// context then counts twice the picture height).
//
// A caller-allocated context, zeroed before create, with free functions; it must stay in place
// between create and destroy. One thread drives a context at a time; its four slices run on four
// "ksqc" worker threads that it owns or that the stream encoder lends it. Every function given a
// null context does nothing and returns 0 or false.
#pragma once

#include <cstdint>

#include "codec/kestrel/kestrel_encoder.h"
#include "codec/kestrel/kestrel_slice.h"
#include "codec/kestrel/kestrel_tables.h"

namespace Utilities::Thread {
struct worker_thread;
}

namespace Processing::ZAV::Codecs {

constexpr int kestrel_legacy_workers = kestrel_regular_slices;
// Frame lines of one macroblock row.
constexpr int kestrel_legacy_row_lines = 32;
// What every frame ends with after its last slice.
constexpr int kestrel_legacy_tail_size = 4;

struct kestrel_legacy_encoder_t {
  kestrel_quantiser_t reciprocal;      // Q15 quantiser multipliers (DC full precision), both orders
  uint8_t quality;                     // current legal quality
  int32_t type;                        // Kestrel type digit
  int32_t mode;                        // 0 4:2:0, 2 4:2:2, 4 4:4:4; odd values carry alpha
  int32_t width;
  int32_t frame_lines;  // twice the picture height when single_pass, else the frame height
  bool single_pass;     // progressive pictures coded in one pass
  int32_t max_size;     // bytes per pass, 0: no limit
  int32_t target_size;  // bytes per pass, 0: no quality control
  int32_t upper[5];
  int32_t lower[5];
  int32_t history[4];
  int32_t history_count;
  int32_t pending_quality;  // 0: none; applied by the next first pass
  bool short_dc_allowed;    // kept for the extended header, which this encoder refuses to write
  bool short_dc_active;
  bool threaded;  // true after create: slices go to the workers
  bool owns_workers;
  Utilities::Thread::worker_thread* workers[kestrel_legacy_workers];
  kestrel_slice_job_t jobs[kestrel_legacy_workers];  // per-slice output buffers
  kestrel_slice_t slices[kestrel_legacy_workers];
};

// Sets a zeroed context up: type 0, 2, 4, 7 or 9; width 1..65535; height the picture height
// (single_pass) or the frame height (1..65535, at least 2 for two passes); quality 51..99;
// temporal_mode 0 (the only mode there is). With own_threads four "ksqc" workers are created
// (started by their first slice); without, the slots stay null for the stream encoder's. False,
// with nothing to free beyond what destroy frees, when an argument is refused.
bool kestrel_legacy_encoder_create(kestrel_legacy_encoder_t* ctx, int32_t type, int32_t width,
                                   int32_t height, int32_t quality, int32_t temporal_mode,
                                   bool single_pass, bool own_threads, bool short_dc);
// Frees the slice buffers and destroys the workers held in the context (a lender takes its own
// back first). The caller frees the context.
void kestrel_legacy_encoder_destroy(kestrel_legacy_encoder_t* ctx);

// A quality outside 51..99 is ignored.
void kestrel_legacy_encoder_set_quality(kestrel_legacy_encoder_t* ctx, int32_t quality);
int32_t kestrel_legacy_legal_quality(int32_t q);

// The encoders return the frame's size in bytes, its four closing zero bytes included, or 0 when
// nothing usable was written: bad arguments, an entry that does not match how the context was
// set up, or a frame that does not fit `capacity` bytes even at the coarsest quality. A frame
// needs up to 3 bytes of room beyond its size.
//
// One pass of a progressive picture (single-pass contexts); bytes 1 to 3 hold 4.
int32_t kestrel_legacy_encoder_encode_progressive(kestrel_legacy_encoder_t* ctx, uint8_t* out,
                                                  int32_t capacity, const uint8_t* uyvy,
                                                  int32_t stride, const uint8_t* alpha,
                                                  int32_t alpha_stride);
// Both fields of a frame (two-pass contexts): the even lines, then the odd lines, whose slices
// start at the byte offset that bytes 1 to 3 hold.
int32_t kestrel_legacy_encoder_encode_interleaved(kestrel_legacy_encoder_t* ctx, uint8_t* out,
                                                  int32_t capacity, const uint8_t* uyvy,
                                                  int32_t stride, const uint8_t* alpha,
                                                  int32_t alpha_stride);
// One field given as its own picture (two-pass contexts), with its own header. The first field
// leads the quality control; a second field is coded at the quality the first one left.
int32_t kestrel_legacy_encoder_encode_field(kestrel_legacy_encoder_t* ctx, uint8_t* out,
                                            int32_t capacity, const uint8_t* uyvy, int32_t stride,
                                            const uint8_t* alpha, int32_t alpha_stride,
                                            bool second_field);
// The extended form. This encoder has no coder for its macroblock syntax and would write a
// header without picture data, which no receiver can use: it refuses, returns 0 and writes
// nothing. The stream encoder never selects it.
int32_t kestrel_legacy_encoder_encode_extended(kestrel_legacy_encoder_t* ctx, uint8_t* out,
                                               int32_t capacity, const uint8_t* uyvy,
                                               int32_t stride, const uint8_t* alpha,
                                               int32_t alpha_stride, bool second_field);

// Size targets in bytes per frame; a two-pass context halves them for its passes.
void kestrel_legacy_encoder_set_target_size(kestrel_legacy_encoder_t* ctx, int32_t bytes);
void kestrel_legacy_encoder_set_max_size(kestrel_legacy_encoder_t* ctx, int32_t bytes);

}  // namespace Processing::ZAV::Codecs
