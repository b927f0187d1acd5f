// The Kestrel decoder: turns one compressed Kestrel frame into pictures in caller-supplied planes.
//
// Output depth 0 writes packed 8-bit UYVY to plane 0 and, when plane 2 is given, 8-bit alpha.
// Output depth 16 writes 16-bit luma to plane 0, interleaved 16-bit Cb/Cr to plane 1 and, when
// plane 2 is given, 16-bit alpha; 16-bit samples are the 11-bit reconstruction shifted left by 5.
// Types without alpha fill a given alpha plane with opaque values. The 4:4:4 types are written
// as 4:2:2, each output chroma sample the rounded mean of the two it covers.
//
// Each pass is split into pieces (the four slices of the regular form, or the row chunks of the
// extended form) that the context's three "ksqd" workers and the calling thread take in turn and
// decode in parallel.
//
// Frames come from the network: every length and offset in them is checked against the frame's
// size, and no read leaves the frame. A damaged frame makes the decode return false; the parts of
// the picture that decoded before the damage are written, the rest keep their previous contents.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Processing::ZAV::Codecs {

struct kestrel_row_decoder_t;
struct kestrel_decoder_workers;

// The AC decoder's form for one piece of a pass (see kestrel_decoder.cpp), from the escapes it
// counted there in an earlier frame. Each piece is decoded by one worker in a frame, and frames
// one after another, so a piece's record needs no lock.
struct kestrel_piece_form_t {
  uint8_t escapes_in_run = 0;
  uint8_t frames = 0;  // decoded in that form since the count
};
constexpr int kestrel_decoder_max_pieces = 128;

struct kestrel_decoder_t {
  int16_t weights[64];           // dequantisation weights for cached_quality
  uint8_t cached_quality = 0;
  int32_t type = 0;              // 0, 2, 4, 7 or 9
  int32_t width = 0;             // pixels
  int32_t height = 0;            // picture lines (twice the field height for single fields)
  int32_t depth = 0;             // 0 or 16, set by every decode call
  uint8_t whole_frame = 1;       // 0: a pass is one field whose rows cover 32 picture lines
  uint8_t extended = 0;          // the frame being decoded is in the extended form
  uint8_t short_dc = 0;          // from the extended header
  kestrel_row_decoder_t* row_decoders[4] = {};
  kestrel_piece_form_t piece_forms[2][kestrel_decoder_max_pieces] = {};  // by pass and piece
  kestrel_decoder_workers* workers = nullptr;
};

// The decoder is always built in.
bool kestrel_decoder_available();

// The high-bit-depth flag of a compressed frame: bit 2 of byte 6 of an extended header, else bit
// 2 of the trailer's flags byte when the frame ends with the trailer tag, else false.
bool kestrel_is_high_bit_depth(const uint8_t* frame, size_t size);

// The fewest bytes a well-formed frame of this geometry can take: `passes` passes (2 for a
// regular-form interleaved frame, else 1) of `pass_height` lines. Regular form: its header, four
// slice lengths a pass and at least 6 bits for every block of every whole macroblock (the
// shortest DC size code and the end-of-block code). Extended form: its header and a row chunk
// of a length field and at least 5 bits per 31 macroblocks (a skip run) for every macroblock row.
// A frame shorter than this could not have come from an encoder and is refused before anything
// is sized from its announced picture. 0 for a type the format does not define.
uint64_t kestrel_min_frame_size(int32_t type, int32_t width, int32_t pass_height, int32_t passes,
                                bool extended);

// Fills the context for one stream. Refuses (false, nothing to destroy) a type digit other than
// 0, 2, 4, 7 and 9, and sizes outside 1..65535. whole_frame is false for a decoder of single
// fields, whose height is then twice the field height.
bool kestrel_decoder_create(kestrel_decoder_t* ctx, int32_t type, int32_t width, int32_t height,
                            bool whole_frame);
// Stops the workers and frees what create allocated. Safe on a context that create refused.
void kestrel_decoder_destroy(kestrel_decoder_t* ctx);

// Decodes every pass of a frame of `size` bytes: one pass for a progressive or extended-form
// frame, else field 0 into the even and field 1 into the odd lines. depth is 0 or 16; plane 1 is
// needed for depth 16; plane 2 may be null. Returns false for a damaged frame or bad arguments.
bool kestrel_decoder_decode(kestrel_decoder_t* ctx, const uint8_t* frame, size_t size,
                            uint8_t* plane0, int32_t stride0, uint8_t* plane1, int32_t stride1,
                            uint8_t* plane2, int32_t stride2, int32_t depth);
// Decodes one pass (0 or 1) of a frame into the given planes.
bool kestrel_decoder_decode_pass(kestrel_decoder_t* ctx, const uint8_t* frame, size_t size,
                                 uint8_t* plane0, int32_t stride0, uint8_t* plane1,
                                 int32_t stride1, uint8_t* plane2, int32_t stride2,
                                 int32_t pass_index, int32_t depth);

}  // namespace Processing::ZAV::Codecs
