/*
 * Turns received video messages into frames for the application. Each message's type header is
 * read and checked by the gate. The message is then either decoded into a buffer from the
 * application's video allocator, or handed out undecoded when its FourCC is in an enabled
 * pass-through class. The decoder is rebuilt whenever set_decoder_preferences changes the codec
 * flags or the preference list; a shared lock on the decode path and a unique lock in the setter
 * order these two. Unless fields are delivered separately, output_picture holds a field-0 frame in
 * pending_ and weaves the matching field 1 into it, delivering one interleaved frame. A picture
 * that gets no buffer is decoded into a reusable scratch buffer and not delivered.
 */
#include "recv/video_decode_stage.h"

#include <cstring>
#include <mutex>
#include <new>

#include "core/clock.h"
#include "recv/frame_handout.h"
#include "wire/type_headers.h"

namespace zav::reference::recv {

using codecs::make_fourcc;
using codecs::video_desc_t;

namespace {

// Sets the top bit of each of the four bytes, which gives a FourCC its protected form.
constexpr uint32_t protect(uint32_t code) {
  return code | 0x80808080u;
}

// FourCCs that carry alpha (the wire header has no alpha flag).
bool fourcc_has_alpha(uint32_t f) {
  // Exact match only: any FourCC not listed here, including other protected forms, is taken to
  // have no alpha.
  static constexpr uint32_t codes[] = {
      make_fourcc("ZAV3"), make_fourcc("KSQ3"),          make_fourcc("ksq3"),
      make_fourcc("ZAV7"), make_fourcc("KSQ7"),          make_fourcc("ksq7"),
      make_fourcc("KSQB"), make_fourcc("KSQD"),          make_fourcc("A264"),
      make_fourcc("AEVC"), protect(make_fourcc("A264")), protect(make_fourcc("AEVC"))};
  for (uint32_t c : codes) {
    if (f == c) return true;
  }
  return false;
}

// The pass-through class flag of a FourCC, with passthrough_protected added for a protected
// form; 0 for a FourCC in no class.
uint32_t passthrough_class_bits(uint32_t f) {
  // Bit 7 set in all of the three low bytes marks a protected code; the top byte is tested
  // separately below.
  const bool is_protected = (f & 0x00808080u) == 0x00808080u;
  const uint32_t plain = f & 0x7F7F7F7Fu;
  // For the KSQ test only the three low bytes count, with their bit 7 cleared when protected, and
  // they are compared with the same bytes of "KSQ " and "ksq ".
  const uint32_t first3 = (is_protected ? (f & 0x007F7F7Fu) : f) & 0x00FFFFFFu;
  const uint32_t extra = is_protected ? uint32_t(passthrough_protected) : 0u;
  if (first3 == (make_fourcc("KSQ ") & 0x00FFFFFFu) ||
      first3 == (make_fourcc("ksq ") & 0x00FFFFFFu)) {
    return passthrough_kestrel | extra;
  }
  // The long-GOP classes are protected only with bit 7 set in every byte.
  if (is_protected && (f & 0x80000000u) == 0) return 0;
  switch (plain) {
    case make_fourcc("H264"):
    case make_fourcc("h264"):
      return passthrough_h264 | extra;
    case make_fourcc("A264"):
    case make_fourcc("a264"):
      return passthrough_h264_alpha | extra;
    case make_fourcc("HEVC"):
    case make_fourcc("hevc"):
      return passthrough_hevc | extra;
    case make_fourcc("AEVC"):
    case make_fourcc("aevc"):
      return passthrough_hevc_alpha | extra;
    default:
      return 0;
  }
}

bool in_enabled_class(uint32_t fourcc, uint32_t mask) {
  const uint32_t bits = passthrough_class_bits(fourcc);
  // Every bit of the class, protected bit included, must be enabled in the mask. A protected H264
  // needs both passthrough_h264 and passthrough_protected, and a FourCC in no class never
  // qualifies.
  return bits != 0 && (bits & mask) == bits;
}

// The proxy-stream form of a full-quality code ("KSQ2" -> "ksq2"), protected forms included.
uint32_t proxy_form(uint32_t f) {
  static constexpr uint32_t full_codes[] = {
      make_fourcc("KSQ0"), make_fourcc("KSQ2"), make_fourcc("KSQ7"), make_fourcc("A264"),
      make_fourcc("H264"), make_fourcc("AEVC"), make_fourcc("HEVC")};
  for (uint32_t full : full_codes) {
    uint32_t proxy = full;
    // Adds 0x20 to each upper-case byte and leaves digits alone.
    for (int shift = 0; shift < 32; shift += 8) {
      const uint32_t c = (full >> shift) & 0xFF;
      if (c >= 'A' && c <= 'Z') proxy |= 0x20u << shift;  // the letters in lower case
    }
    if (f == full) return proxy;
    // A protected input maps to the protected proxy, so the top bits survive the lower-casing.
    if (f == protect(full)) return protect(proxy);
  }
  // Codes not in the list, including those already in proxy form, come back unchanged.
  return f;
}

bool is_long_gop_packet(uint32_t f) {
  // A code counts as protected here only with bit 7 set in all four bytes; otherwise it is
  // compared as it is.
  const uint32_t plain = (f & 0x80808080u) == 0x80808080u ? (f & 0x7F7F7F7Fu) : f;
  return plain == make_fourcc("H264") || plain == make_fourcc("A264") ||
         plain == make_fourcc("HEVC") || plain == make_fourcc("AEVC");
}

// The application's field mode for a wire frame format; -1 for a value outside 0..3.
int32_t field_mode_of(int32_t frame_format) {
  switch (frame_format) {
    case codecs::frame_format_progressive:
      return ZAVLIB_FRAME_FORMAT_PROGRESSIVE;
    case codecs::frame_format_field_0:
      return ZAVLIB_FRAME_FORMAT_FIELD_0;
    case codecs::frame_format_field_1:
      return ZAVLIB_FRAME_FORMAT_FIELD_1;
    case codecs::frame_format_interleaved:
      return ZAVLIB_FRAME_FORMAT_INTERLEAVED;
    default:
      return -1;
  }
}

// The largest picture drained into the scratch buffer when the allocator gives no buffer: an 8K
// picture with alpha fits; a larger one is skipped without being decoded.
constexpr uint64_t max_scratch_bytes = uint64_t{256} << 20;

// Rejects zero, negative and over-limit sizes before any buffer size is derived from them.
bool valid_dimensions(int32_t width, int32_t height) {
  return width > 0 && height > 0 && width <= frame_limits::max_video_dimension &&
         height <= frame_limits::max_video_dimension;
}

}  // namespace

int64_t video_frame_duration_100ns(int32_t rate_numerator, int32_t rate_denominator) {
  return frame_duration_100ns(rate_denominator, rate_numerator);
}

video_decode_stage::video_decode_stage(receiver_settings& settings, int32_t layout_no_alpha,
                                       int32_t layout_alpha, bool keep_decoder_depth,
                                       bool fields_separately)
    : settings_(settings),
      layout_no_alpha_(layout_no_alpha),
      layout_alpha_(layout_alpha),
      keep_decoder_depth_(keep_decoder_depth),
      fields_separately_(fields_separately),
      new_format_passthrough_(settings.ksq_new_format_passthrough) {
  current_.set_defaults();
}

video_decode_stage::~video_decode_stage() {
  release_pending();
}

void video_decode_stage::release(ZAVlib_video_frame_v2_t& frame) {
  give_back_frame(settings_.video_allocator, frame);
}

void video_decode_stage::release_pending() {
  // Cleared after the buffer is given back, so pending_.data is null and output_picture's matching
  // test fails.
  release(pending_);
  pending_ = {};
}

bool video_decode_stage::should_decode(uint32_t fourcc) const {
  // Setting 0 decodes everything. Setting 1 sends everything to pass_through, which still drops
  // FourCCs outside the enabled classes. Any other value decodes only what is outside the enabled
  // classes.
  switch (settings_.video_passthrough_class) {
    case 0:
      return true;
    case 1:
      return false;
    default:
      return !in_enabled_class(fourcc, settings_.passthrough_mask);
  }
}

bool video_decode_stage::decode_packet(const wire_message& message,
                                       ZAVlib_video_frame_v2_t& frame) {
  video_type_header header;
  if (!read_video_type_header(message, header)) return false;
  // Only a single-part message is handled, and payload points straight into it without a copy.
  if (message.part_count() != 1) return false;
  uint8_t* payload = const_cast<uint8_t*>(message.part_data(0));
  const uint32_t size = message.part_size(0);

  video_desc_t in;
  in.set_defaults();
  in.data_size_in_bytes = size;
  in.fourcc = header.fourcc;
  in.has_alpha = fourcc_has_alpha(header.fourcc) ? 1 : 0;
  // A frame format outside 0..3 keeps the default set by set_defaults.
  if (header.frame_format >= 0 && header.frame_format <= 3) in.frame_format = header.frame_format;
  in.width = header.width;
  in.height = header.height;
  in.frame_rate_n = header.rate_numerator;
  in.frame_rate_d = header.rate_denominator;
  in.aspect_ratio = header.aspect_ratio;
  in.extra = header.quality_timestamp;
  if (header.quality == 0) in.stream_kind = 0;
  in.timecode = header.timecode;
  // Without a sender timestamp the local clock at arrival is used, and sender metadata is taken
  // only along with a timestamp.
  if (header.has_timestamp) {
    in.timestamp = header.timestamp;
    if (header.metadata && *header.metadata) in.metadata = header.metadata;
  } else {
    in.timestamp = Utilities::Thread::now_100ns();
  }

  // A refused packet sets keyframe_needed_, which stays set until the gate accepts a packet again.
  if (!gate_.accept(in, payload, size)) {
    keyframe_needed_ = true;
    return false;
  }
  keyframe_needed_ = false;
  if (!valid_dimensions(in.width, in.height)) return false;

  // The decoder is dropped on pass-through, so going back to decoding builds a new one.
  if (!should_decode(in.fourcc)) {
    decoder_.reset();
    return pass_through(message, header, frame);
  }

  {
    // Held shared while reading the flags and list that set_decoder_preferences changes under its
    // unique lock.
    std::shared_lock guard(preference_lock_);
    // Rebuilt when there is no decoder, when the codec flags differ, or when the preference
    // generation has moved on.
    if (!decoder_ || decoder_codec_flags_ != requested_codec_flags_ ||
        decoder_generation_ != preference_generation_) {
      decoder_.reset();
      decoder_ = std::make_unique<video_decoder>(requested_codec_flags_, preferences_);
      decoder_codec_flags_ = requested_codec_flags_;
      decoder_generation_ = preference_generation_;
    }
  }

  video_desc_t out;
  out.set_defaults();
  // On false nothing is delivered, and current_ keeps the previous picture's description.
  if (!decoder_->process_frame(out, in, payload, size)) return false;
  // The decoder names each picture's own timing and metadata: with latency, another frame's.
  current_ = out;
  return next_frame(in.fourcc, frame);
}

bool video_decode_stage::pass_through(const wire_message& message, const video_type_header& header,
                                      ZAVlib_video_frame_v2_t& frame) {
  // Checked here as well because setting 1 sends every FourCC this way.
  if (!in_enabled_class(header.fourcc, settings_.passthrough_mask)) return false;
  const uint32_t size = message.part_size(0);
  if (size == 0 || size > frame_limits::max_buffer_bytes) return false;
  // A packet of quality 0 is labelled with the proxy code, so H264 becomes h264.
  frame.fourcc = header.quality == 0 ? proxy_form(header.fourcc) : header.fourcc;
  frame.width = header.width;
  frame.height = header.height;
  frame.rate_numerator = header.rate_numerator;
  frame.rate_denominator = header.rate_denominator;
  frame.aspect_ratio = header.aspect_ratio;
  frame.timecode = header.timecode;
  // An unknown frame format leaves field_mode as the caller set it.
  if (const int32_t mode = field_mode_of(header.frame_format); mode >= 0) frame.field_mode = mode;
  // For a packet, stride_or_size carries the byte count rather than a line step.
  frame.stride_or_size = int32_t(size);
  return hand_out_packet(settings_.video_allocator, frame, header.has_timestamp, header.timestamp,
                         header.metadata, message.part_data(0), size);
}

bool video_decode_stage::next_frame(uint32_t message_fourcc, ZAVlib_video_frame_v2_t& frame) {
  frame.data = nullptr;
  frame.metadata = nullptr;
  // A zeroed description, for example one cleared after a failed output, delivers nothing.
  if (current_.width == 0 || current_.height == 0) return false;
  return output_picture(message_fourcc, current_, frame);
}

void video_decode_stage::describe(ZAVlib_video_frame_v2_t& frame, const video_desc_t& desc,
                                  uint32_t fourcc, int32_t bytes_per_pixel, int32_t height,
                                  int32_t field_mode) {
  // Starts from an empty record so no field of an earlier frame carries over.
  frame = {};
  frame.width = desc.width;
  frame.height = height;
  frame.fourcc = fourcc;
  frame.rate_numerator = desc.frame_rate_n;
  frame.rate_denominator = desc.frame_rate_d;
  frame.aspect_ratio = desc.aspect_ratio;
  frame.field_mode = field_mode;
  frame.timecode = desc.timecode;
  frame.timestamp = desc.timestamp;
  // The line step in bytes: 1920 wide at 4 bytes per pixel gives 7680.
  frame.stride_or_size = bytes_per_pixel * desc.width;
  try {
    frame.metadata = copy_metadata_text(desc.metadata);
  } catch (const std::bad_alloc&) {
    return;  // no buffer either: the picture is drained into the scratch buffer
  }
  settings_.video_allocator.allocate(&frame);
  // A refused allocation gives the record back through release, copied metadata included.
  if (!frame.data) release(frame);
}

uint8_t* video_decode_stage::scratch(uint32_t fourcc, int32_t bytes_per_pixel, int32_t width,
                                     int32_t height) {
  // Computed in 64 bits. For 1920x1080 UYVY the size is 3840 x 1080 = 4,147,200; UYVA adds 1080
  // half lines of 1920 bytes, giving 6,220,800. P216 doubles the size and PA16 triples it.
  const uint64_t line = uint64_t(bytes_per_pixel) * uint64_t(width);
  uint64_t size = line * uint64_t(height);
  if (fourcc == make_fourcc("UYVA")) size += uint64_t(height) * (line / 2);
  if (fourcc == make_fourcc("P216")) size *= 2;
  if (fourcc == make_fourcc("PA16")) size *= 3;
  // A picture the allocator refused is not made here either: a peer announcing huge dimensions
  // for a few bytes of payload must not make this stage zero-fill gigabytes.
  if (size > max_scratch_bytes || size > frame_limits::max_buffer_bytes) return nullptr;
  return scratch_of_size(size);
}

uint8_t* video_decode_stage::scratch_of_size(uint64_t size) {
  // The buffer only grows; its old content is not kept.
  if (scratch_.size() < size) {
    try {
      // Cleared first so resize has nothing to copy, and shrink_to_fit asks for the old block to
      // go before the larger one is requested.
      scratch_.clear();
      scratch_.shrink_to_fit();
      scratch_.resize(size);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  return scratch_.data();
}

bool video_decode_stage::output_picture(uint32_t message_fourcc, video_desc_t& desc,
                                        ZAVlib_video_frame_v2_t& frame) {
  // 1. The layout the picture is delivered in.
  uint32_t target = 0;
  // Stays at 2 bytes per pixel except for the RGB-type layouts, which set 4.
  int32_t bpp = 2;
  const bool alpha = desc.has_alpha != 0;
  // With keep_decoder_depth_, a long-GOP packet keeps the decoder's family instead of the
  // configured layout: NV12 output is delivered as UYVY (UYVA with alpha), and P216 output stays
  // P216 (PA16 with alpha).
  if (keep_decoder_depth_ && is_long_gop_packet(message_fourcc) &&
      (desc.fourcc == make_fourcc("NV12") || desc.fourcc == make_fourcc("UYVY") ||
       desc.fourcc == make_fourcc("UYVA"))) {
    target = alpha ? make_fourcc("UYVA") : make_fourcc("UYVY");
  } else if (keep_decoder_depth_ && is_long_gop_packet(message_fourcc) &&
             (desc.fourcc == make_fourcc("P216") || desc.fourcc == make_fourcc("PA16"))) {
    target = alpha ? make_fourcc("PA16") : make_fourcc("P216");
  } else {
    switch (alpha ? layout_alpha_ : layout_no_alpha_) {
      case colorspace_uyvy:
        target = alpha ? make_fourcc("UYVA") : make_fourcc("UYVY");
        break;
      case colorspace_bgra:
      case colorspace_bgrx:
        target = alpha ? make_fourcc("BGRA") : make_fourcc("BGRX");
        bpp = 4;
        break;
      case colorspace_rgba:
      case colorspace_rgbx:
        target = alpha ? make_fourcc("RGBA") : make_fourcc("RGBX");
        bpp = 4;
        break;
      case colorspace_p216:
        target = alpha ? make_fourcc("PA16") : make_fourcc("P216");
        break;
      // A configured layout outside these values delivers nothing.
      default:
        return false;
    }
  }
  if (!valid_dimensions(desc.width, desc.height)) return false;

  video_desc_t requested = desc;
  requested.fourcc = target;
  uint8_t* dst = nullptr;
  int64_t step = 0;
  // The frame whose buffer the decoder writes: the record itself, or the pending first field.
  ZAVlib_video_frame_v2_t* filled = &frame;

  // With fields delivered separately, each picture gets its own frame with its own field mode, and
  // pending_ is only emptied.
  if (fields_separately_) {
    release_pending();
    describe(frame, desc, target, bpp, desc.height, field_mode_of(desc.frame_format));
    dst = const_cast<uint8_t*>(frame.data);
    step = frame.stride_or_size;
  } else if (desc.frame_format == codecs::frame_format_field_1) {
    // A field 1 is woven only into a pending field 0 of the same width, twice its height, and the
    // same rate, aspect and layout. Otherwise pending_ is released and this field is decoded into
    // scratch only.
    const bool matches = pending_.data && pending_.width == desc.width &&
                         int64_t(pending_.height) == int64_t(2) * desc.height &&
                         pending_.rate_numerator == desc.frame_rate_n &&
                         pending_.rate_denominator == desc.frame_rate_d &&
                         pending_.aspect_ratio == desc.aspect_ratio && pending_.fourcc == target;
    if (matches) {
      frame = pending_;
      pending_ = {};
      // The woven frame keeps field 0's metadata and takes field 1's only when field 0 had none; a
      // failed copy keeps what is there.
      if (!frame.metadata || !*frame.metadata) {
        try {
          char* text = copy_metadata_text(desc.metadata);
          delete[] frame.metadata;
          frame.metadata = text;
        } catch (const std::bad_alloc&) {
        }
      }
      // A field-0 timestamp of INT64_MAX is replaced by field 1's.
      if (frame.timestamp == INT64_MAX) frame.timestamp = desc.timestamp;
      // The alpha plane of a woven UYVA frame has half the line step of its picture, which a
      // decoder writing one field cannot follow: that field goes through the scratch buffer.
      if (target == make_fourcc("UYVA")) return weave_uyva_second_field(desc, requested, frame);
      // Field 1 starts one line down and skips every other line: with stride 3840 it writes at
      // offset 3840 with step 7680.
      dst = const_cast<uint8_t*>(frame.data) + frame.stride_or_size;
      step = int64_t(2) * frame.stride_or_size;
    } else {
      release_pending();
    }
  } else {
    release_pending();
    if (desc.frame_format == codecs::frame_format_field_0) {
      // Field 0 allocates the whole interleaved frame, twice the field's height, and fills its
      // even lines. The frame waits in pending_, and nothing is delivered for this field.
      describe(pending_, desc, target, bpp, desc.height * 2, ZAVLIB_FRAME_FORMAT_INTERLEAVED);
      filled = &pending_;
      dst = const_cast<uint8_t*>(pending_.data);
      step = int64_t(2) * pending_.stride_or_size;
    } else {
      describe(frame, desc, target, bpp, desc.height, field_mode_of(desc.frame_format));
      dst = const_cast<uint8_t*>(frame.data);
      step = frame.stride_or_size;
    }
  }

  // 5. Without a buffer the picture is still drained from the decoder.
  if (!dst) {
    filled = nullptr;
    // One plain picture in the target layout, with a step of one line.
    dst = scratch(target, bpp, desc.width, desc.height);
    step = int64_t(bpp) * desc.width;
    if (!dst) {
      // desc is current_, passed by reference, so clearing it makes next_frame deliver nothing
      // until the decoder describes a new picture.
      desc = {};
      return false;
    }
  }

  // 6. Decode into the destination.
  if (!decoder_ || !decoder_->output_frame(desc, requested, dst, step)) {
    desc = {};
    // A frame whose picture could not be produced is given back, not delivered.
    if (filled) release(*filled);
    return false;
  }
  // True only when the caller's record got a buffer; a field 0 held in pending_ or a picture
  // drained into scratch returns false.
  return frame.data != nullptr;
}

bool video_decode_stage::weave_uyva_second_field(video_desc_t& desc, const video_desc_t& requested,
                                                 ZAVlib_video_frame_v2_t& frame) {
  const int64_t stride = frame.stride_or_size;
  const int32_t lines = desc.height;
  // Scratch holds one field: its lines at full stride, followed by its alpha at half stride. With
  // stride 3840 and 540 lines that is 2,073,600 plus 1,036,800 bytes.
  uint8_t* field = scratch_of_size(uint64_t(stride) * lines + uint64_t(stride / 2) * lines);
  if (!field || !decoder_ || !decoder_->output_frame(desc, requested, field, stride)) {
    desc = {};
    release(frame);
    return false;
  }
  uint8_t* picture = const_cast<uint8_t*>(frame.data);
  // The frame's alpha plane follows its full-height picture; frame.height is already the woven
  // height, twice lines.
  uint8_t* alpha = picture + stride * frame.height;
  const uint8_t* field_alpha = field + stride * lines;
  for (int32_t k = 0; k < lines; ++k) {
    std::memcpy(picture + (2 * k + 1) * stride, field + k * stride, size_t(stride));
    std::memcpy(alpha + (2 * k + 1) * (stride / 2), field_alpha + k * (stride / 2),
                size_t(stride / 2));
  }
  return true;
}

void video_decode_stage::fill_timestamp(ZAVlib_video_frame_v2_t& frame) {
  // The duration comes from the frame's own rate; the stage's last incoming and last delivered
  // timestamps are passed along with it.
  fill_repeated_timestamp(frame.timestamp,
                          video_frame_duration_100ns(frame.rate_numerator, frame.rate_denominator),
                          last_incoming_timestamp_, last_delivered_timestamp_);
}

void video_decode_stage::set_decoder_preferences(uint64_t codec_flags,
                                                 const codecs::gpu_preference_list& list) {
  std::unique_lock guard(preference_lock_);
  requested_codec_flags_ = codec_flags;
  // Only names and modes are compared, so an equal list keeps the generation and the decoder; a
  // change of codec flags alone is caught by decode_packet's flag comparison.
  bool same = list.size() == preferences_.size();
  for (size_t i = 0; same && i < list.size(); ++i) {
    same = list[i].name == preferences_[i].name && list[i].mode == preferences_[i].mode;
  }
  if (!same) {
    preferences_ = list;
    // Moving the generation is what makes decode_packet rebuild the decoder with the new list.
    ++preference_generation_;
  }
}

}  // namespace zav::reference::recv
