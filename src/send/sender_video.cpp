// The sender's uncompressed video path: rounding and checks, field split, the full-quality and
// proxy Kestrel variants and their messages.
#include <cstring>

#include "codec/kestrel/kestrel_codec_settings.h"
#include "codec/kestrel/kestrel_decoder.h"
#include "codec/kestrel/kestrel_tables.h"
#include "core/xml_text.h"
#include "pixel/planar/planar_to_uyvy.h"
#include "pixel/rgb_yuv.h"
#include "wire/frame_messages.h"
#include "wire/type_headers.h"
#include "send/sender.h"

namespace zav::reference::send {

namespace {

using namespace Processing::ZAV::Codecs;
using Processing::ZAV::color_info;

// Alpha travels as an extra plane: a second plane for UYVY, a third for P216, so the plane count
// alone decides.
bool has_alpha(int layout, size_t planes) {
  return (layout == colorspace_uyvy && planes >= 2) || (layout == colorspace_p216 && planes >= 3);
}

// The type header and frame duration of a video message for `frame`.
void stamp_video_message(wire_message& message, const video_frame& frame, uint32_t code,
                         int quality, int64_t timecode, int64_t timestamp,
                         std::string_view metadata) {
  video_type_header f;
  f.fourcc = code;
  f.width = frame.width;
  f.height = frame.height;
  f.rate_numerator = frame.rate_numerator;
  f.rate_denominator = frame.rate_denominator;
  f.aspect_ratio = frame.aspect_ratio;
  f.frame_format = frame.field_mode;
  f.quality = quality;
  f.timecode = timecode;
  f.timestamp = timestamp;
  write_video_type_header(message.type_header(), f, metadata);
  // A single field lasts half a frame, so the rate numerator is doubled: a 30000/1001 field gets
  // duration 1001/60000.
  const bool fields =
      frame.field_mode == frame_format_field_0 || frame.field_mode == frame_format_field_1;
  message.frame_duration() = {static_cast<uint32_t>(frame.rate_denominator),
                              static_cast<uint32_t>(frame.rate_numerator) * (fields ? 2u : 1u)};
}

// Flag bytes 4 and 5: what a Kestrel frame needs of its receivers.
void set_kestrel_flags(wire_message& message, const uint8_t* frame, size_t size) {
  const bool short_dc = kestrel_uses_short_dc(frame, size);
  message.flag4() = short_dc || kestrel_has_extended_header(frame, size);
  message.flag5() = short_dc;
}

}  // namespace

bool sender::send_video(video_frame& frame, colorspace_type layout, const char* metadata,
                        color_info* colour, uint32_t* fourcc) {
  if (logger_->is_enabled_for(Processing::ZAV::Config::log_level::trace))
    logger_->log(Processing::ZAV::Config::log_level::trace, "%s: %dx%d @ %d/%d %s", "send_video",
                 frame.width, frame.height, frame.rate_numerator, frame.rate_denominator,
                 frame.field_mode != frame_format_progressive ? "interlaced" : "progressive");
  if (frame.planes.empty()) return false;
  const bool single_field =
      frame.field_mode == frame_format_field_0 || frame.field_mode == frame_format_field_1;
  // Checked before rounding; afterwards the width is forced even, and the height too unless the
  // frame is a single field, where an odd row count is allowed: 1921x1081 progressive becomes
  // 1920x1080, while a 1920x541 field keeps 541.
  if (frame.width > max_picture_side || frame.height > max_picture_side) return false;
  frame.width &= ~1;
  if (!single_field) frame.height &= ~1;
  if (frame.width < 2 || (single_field ? frame.height < 1 : frame.height < 2)) return false;

  // Metadata that is not valid XML is dropped entirely; the colour description is parsed from the
  // kept text into the caller's color_info when one is given, else into a local one.
  const std::string text = metadata && is_valid_xml(metadata) ? std::string(metadata) : std::string();
  color_info local;
  color_info& c = colour ? *colour : local;
  c.parse_xml(text.c_str(), "zav_metadata_group");

  // P216 is sent as given with two or three planes; any other layout except UYVY is converted,
  // after which frame.planes points into conversion_buffer_ and layout is UYVY for the rest of the
  // call.
  if (layout == colorspace_p216) {
    if (frame.planes.size() != 2 && frame.planes.size() != 3) return false;
    for (const video_plane& p : frame.planes)
      if (!p.data || p.stride == 0) return false;
  } else if (layout != colorspace_uyvy) {
    if (!convert_to_uyvy(frame, layout)) return false;
    layout = colorspace_uyvy;
  }

  // An interleaved frame goes out as two fields sharing the caller's pixels: doubling the stride
  // skips every other row, and the second field starts one row down. Example: 1920x1080 UYVY with
  // stride 3840 gives two 1920x540 fields of stride 7680.
  if (frame.field_mode == frame_format_interleaved) {
    video_frame first = frame, second = frame;
    first.field_mode = frame_format_field_0;
    second.field_mode = frame_format_field_1;
    first.height = second.height = frame.height / 2;
    for (size_t i = 0; i < frame.planes.size(); ++i) {
      first.planes[i].stride = second.planes[i].stride = frame.planes[i].stride * 2;
      second.planes[i].data = frame.planes[i].data + frame.planes[i].stride;
    }
    const int64_t duration = frame_duration_100ns(frame.rate_denominator, frame.rate_numerator);
    // The second field is stamped half a frame duration after the first.
    second.timecode += duration / 2;
    send_encoded_video(first, layout, c, text);
    // The second field carries the colour description as re-serialised by to_xml, not the
    // application's text.
    send_encoded_video(second, layout, c, c.to_xml());
  } else if (frame.field_mode >= frame_format_progressive &&
             frame.field_mode <= frame_format_field_1) {
    send_encoded_video(frame, layout, c, text);
  } else {
    // Any other field mode is accepted but nothing is sent, and fourcc is left untouched.
    return true;
  }
  // For an interleaved frame this uses the full frame height with single_field false.
  if (fourcc)
    *fourcc = kestrel_choose_fourcc(frame.width, frame.height, single_field,
                                    has_alpha(layout, frame.planes.size()));
  return true;
}

// Writes UYVY, plus an 8-bit alpha plane for BGRA and RGBA, into conversion_buffer_ and repoints
// frame.planes at it; false for a layout outside the table, a wrong plane count, or a null or
// zero-stride plane.
bool sender::convert_to_uyvy(video_frame& frame, colorspace_type layout) {
  // Indexed by layout value; the range test below keeps the index inside this table.
  static const size_t plane_counts[8] = {0, 1, 1, 1, 1, 3, 3, 2};
  if (layout < colorspace_bgra || layout > colorspace_nv12 ||
      frame.planes.size() != plane_counts[layout])
    return false;
  for (const video_plane& p : frame.planes)
    if (!p.data || p.stride == 0) return false;
  const int32_t w = frame.width, h = frame.height;
  const int64_t uyvy_size = int64_t{2} * w * h;
  const bool alpha = layout == colorspace_bgra || layout == colorspace_rgba;
  // UYVY needs 2 bytes per pixel and alpha 1 more, plus 32 spare bytes: a 1920x1080 BGRA frame
  // needs 4147200 + 2073600 + 32. The buffer only grows, so later frames reuse it.
  const size_t need = static_cast<size_t>(uyvy_size + (alpha ? int64_t{w} * h : 0) + 32);
  if (conversion_buffer_.size() < need) conversion_buffer_.resize(need);
  uint8_t* uyvy = conversion_buffer_.data();
  // The alpha plane starts right after the UYVY picture; for layouts without alpha nothing is
  // written there.
  uint8_t* alpha_plane = uyvy + uyvy_size;
  const video_plane* p = frame.planes.data();
  switch (layout) {
    case colorspace_bgra:
      zav::pixel::convert_bgra_to_uyva_bt709(p[0].data, p[0].stride, uyvy, 2 * w, alpha_plane, w,
                                             w, h, nullptr);
      break;
    case colorspace_bgrx:
      zav::pixel::convert_bgrx_to_uyvy_bt709(p[0].data, p[0].stride, uyvy, 2 * w, w, h);
      break;
    case colorspace_rgba:
      zav::pixel::convert_rgba_to_uyva_bt709(p[0].data, p[0].stride, uyvy, 2 * w, alpha_plane, w,
                                             w, h, nullptr);
      break;
    case colorspace_rgbx:
      zav::pixel::convert_rgbx_to_uyvy_bt709(p[0].data, p[0].stride, uyvy, 2 * w, w, h);
      break;
    case colorspace_i420:
      zav::pixel::convert_i420_to_uyvy(p[0].data, p[0].stride, p[1].data, p[1].stride, p[2].data,
                                       p[2].stride, uyvy, 2 * w, w, h);
      break;
    case colorspace_yv12:  // Y, V, U as they lie in memory
      zav::pixel::convert_i420_to_uyvy(p[0].data, p[0].stride, p[2].data, p[2].stride, p[1].data,
                                       p[1].stride, uyvy, 2 * w, w, h);
      break;
    case colorspace_nv12:
      zav::pixel::convert_nv12_to_uyvy(p[0].data, p[0].stride, p[1].data, p[1].stride, uyvy,
                                       2 * w, w, h);
      break;
    default:
      break;
  }
  // A 4:2:0 source of odd height (a single field) leaves the last row unwritten: it repeats the
  // row above, or is mid grey when there is none. The width is even here.
  if ((layout == colorspace_i420 || layout == colorspace_yv12 || layout == colorspace_nv12) &&
      (h % 2) == 1) {
    // Start of the last UYVY row, at 2*w bytes per row.
    uint8_t* last = uyvy + int64_t{2} * w * (h - 1);
    if (h >= 2) {
      std::memcpy(last, last - 2 * int64_t{w}, static_cast<size_t>(2 * w));
    } else {
      for (int32_t x = 0; x < w; ++x) {
        last[2 * x] = 128;
        last[2 * x + 1] = 16;
      }
    }
  }
  // The caller's frame now describes the converted picture, valid until the next conversion reuses
  // the buffer; the stride is 2*w for UYVY and w for alpha.
  frame.planes = {{uyvy, 2 * w}};
  if (alpha) frame.planes.push_back({alpha_plane, w});
  return true;
}

// Worker entry point: runs the proxy encode and leaves the message in the record for
// send_encoded_video to collect after its wait.
void sender::proxy_job(Utilities::Thread::worker_thread*, void* self, void* record) {
  auto* s = static_cast<sender*>(self);
  auto* r = static_cast<proxy_job_record*>(record);
  r->result = s->encode_proxy_variant(*r->frame, r->layout, *r->colour, *r->metadata, true);
}

void sender::send_encoded_video(const video_frame& frame, int layout, const color_info& colour,
                                const std::string& metadata) {
  // The proxy is coded only while some receiver takes low quality, on "zavs:lowQ" beside the
  // full-quality encode; otherwise the full-quality message serves in its place, as it does for
  // pictures that need no proxy.
  const bool encode = server_ && server_->low_quality_wanted();
  // The record lives on this stack frame and the worker writes its result, so the result is read
  // only after worker_thread_wait below.
  proxy_job_record record;
  record.metadata = &metadata;
  record.colour = &colour;
  record.frame = &frame;
  record.layout = layout;
  if (encode)
    Utilities::Thread::worker_thread_post(proxy_worker_, &sender::proxy_job, this, &record);
  // The full-quality encode runs here while the worker codes the proxy; each quality has its own
  // encoder, guarded by that encoder's mutex, and its own block pool.
  wire_message* full = encode_variant(frame, 1, layout, colour, metadata);
  // The wait covers the placeholder pictures too, which the worker codes as the sender starts:
  // once a frame has gone out they are done, even when no proxy was posted (the process may end
  // right after, with the worker still running otherwise).
  Utilities::Thread::worker_thread_wait(proxy_worker_);
  wire_message* proxy = nullptr;
  // Records whether a proxy picture was made for this frame, which decides below whether anything
  // is kept for a later resend.
  bool scaled = encode;
  if (encode) {
    proxy = record.result;
  } else if (server_ && server_->low_quality_wanted()) {
    // A receiver that took low quality while the frame was coded gets the variant all the same.
    proxy = encode_proxy_variant(frame, layout, colour, metadata, true);
    scaled = true;
  }
  if (!proxy && full) {
    // The same message fills both slot 0 and slot 2, so it takes a second reference.
    full->add_ref();
    proxy = full;
  }
  // Without a proxy, a resend may still want one (a receiver that switches to low quality while
  // the sender pauses). For a progressive frame it is made then from the full-quality message, so
  // nothing is scaled now; that is kept before the frame goes out, so that a resend of this frame
  // finds it.
  const bool single_field =
      frame.field_mode == frame_format_field_0 || frame.field_mode == frame_format_field_1;
  if (!scaled && full && !single_field) keep_deferred_proxy(frame, layout, colour, metadata, full);
  if (full || proxy) {
    // Slot 0 holds the full-quality message and slot 2 the proxy; send_compressed_video also uses
    // slots 1 and 3 for non-key frames.
    buffer_pack pack(message_type_video, true);
    pack.slots[0] = full;
    pack.slots[2] = proxy;
    if (server_) server_->send(pack, nullptr);
  }
  // A single field keeps its scaled picture instead. It is made once the field has gone out, so
  // that it costs the frame no time and finds the picture in the cache where the encoder left
  // it. Until it is made, a resend codes the field before's, or sends the full-quality message
  // as the proxy when there is none.
  if (!scaled && full && single_field) encode_proxy_variant(frame, layout, colour, metadata, false);
}

// Codes one Kestrel variant of a UYVY or P216 picture into a pooled message: quality 1 uses the
// full-quality pool and encoder, any other value the proxy ones. Returns the message, or null on
// any failure.
wire_message* sender::encode_variant(const video_frame& frame, int quality, int layout,
                                     const color_info& colour, const std::string& metadata) {
  if (layout != colorspace_uyvy && layout != colorspace_p216) return nullptr;
  const bool alpha = has_alpha(layout, frame.planes.size());
  const bool fields =
      frame.field_mode == frame_format_field_0 || frame.field_mode == frame_format_field_1;
  // The payload is reserved at the encoder's worst-case size for this picture and trimmed to the
  // real size after coding.
  const int32_t capacity = kestrel_max_compressed_size(frame.width, frame.height, alpha);
  // Metadata above 1 << 24 bytes (16 MiB) is refused, as is a picture whose size the encoder
  // cannot bound.
  if (capacity <= 0 || metadata.size() > (1u << 24)) return nullptr;
  block_pool& pool = quality == 1 ? full_pool_ : proxy_pool_;
  wire_message_ref message = wire_message_ref::adopt(wire_message::wire_message_pooled(
      message_type_video, 0, static_cast<uint32_t>(video_type_header_fixed + 1 + metadata.size()),
      static_cast<uint32_t>(capacity), &pool));
  if (!message || message->storage_missing()) return nullptr;

  // The code is picked from size, field mode and alpha, then adjusted by the codec's mode setting;
  // the header and the encoder both use the adjusted value.
  const uint32_t code = kestrel_apply_mode_setting(
      codec_, kestrel_choose_fourcc(frame.width, frame.height, fields, alpha));
  stamp_video_message(*message, frame, code, quality, frame.timecode, frame.timestamp, metadata);
  message->flag0() = 1;
  message->flag1() = 0;
  message->flag2() = 1;
  // flag3 marks HDR colour, taken from the parsed colour description.
  message->flag3() = colour.is_hdr() ? 1 : 0;

  kestrel_stream_encoder& encoder = quality == 1 ? full_encoder_ : proxy_encoder_;
  // Held through configure and encode, because this encoder is also reached from the worker, the
  // field path and the resend path.
  std::lock_guard lock(encoder.mutex);
  encoder.configure(layout, alpha, frame.width, frame.height, frame.rate_numerator,
                    frame.rate_denominator, frame.field_mode, lowest_video_version_, code,
                    &codec_.quality_scale);
  // Output of the legacy encoder is described with header version 1 and a 48-byte type header
  // instead.
  if (encoder.uses_legacy_encoder()) {
    message->header()->version = 1;
    message->header()->type_header_size = 48;
  }
  uint8_t* out = message->extend_payload(static_cast<uint32_t>(capacity));
  if (!out) return nullptr;
  int32_t size = 0;
  if (layout == colorspace_uyvy) {
    const video_plane* a = frame.planes.size() >= 2 ? &frame.planes[1] : nullptr;
    size = encoder.encode_uyvy(frame.planes[0].data, frame.planes[0].stride,
                               a ? a->data : nullptr, a ? a->stride : 0, frame.field_mode, out,
                               capacity);
  } else {
    const video_plane* a = frame.planes.size() >= 3 ? &frame.planes[2] : nullptr;
    size = encoder.encode_p216(reinterpret_cast<const uint16_t*>(frame.planes[0].data),
                               frame.planes[0].stride,
                               reinterpret_cast<const uint16_t*>(frame.planes[1].data),
                               frame.planes[1].stride,
                               a ? reinterpret_cast<const uint16_t*>(a->data) : nullptr,
                               a ? a->stride : 0, frame.field_mode, out, capacity);
  }
  if (size <= 0) return nullptr;
  // Trims the payload from the reserved capacity to the bytes written, before the flags are read
  // from it.
  message->resize_payload(static_cast<uint32_t>(size));
  set_kestrel_flags(*message, out, static_cast<size_t>(size));
  // detach hands the message's reference to the caller.
  return message.detach();
}

// Clears any kept picture or kept full-quality message first, even when scaling then fails.
wire_message* sender::encode_proxy_variant(const video_frame& frame, int layout,
                                           const color_info& colour, const std::string& metadata,
                                           bool encode) {
  std::lock_guard lock(proxy_mutex_);
  deferred_.valid = false;
  deferred_.full.reset();
  return encode_proxy_variant_locked(frame, layout, colour, metadata, encode);
}

wire_message* sender::encode_proxy_variant_locked(const video_frame& frame, int layout,
                                                  const color_info& colour,
                                                  const std::string& metadata, bool encode) {
  video_frame proxy;
  // Null when this size needs no proxy or the layout is unsupported; deferred_ then stays cleared.
  if (!scale_proxy(frame, layout, proxy_buffer_, proxy)) return nullptr;
  if (!encode) {
    // The scaled pixels stay in proxy_buffer_, which deferred_.frame points into, so the next
    // scale into that buffer overwrites them; encode_deferred_proxy codes them under proxy_mutex_.
    deferred_.frame = proxy;
    deferred_.scaled = true;
    deferred_.layout = layout;
    deferred_.alpha = has_alpha(layout, frame.planes.size());
    deferred_.colour = colour;
    deferred_.metadata = metadata;
    deferred_.valid = true;
    return nullptr;
  }
  return encode_variant(proxy, 0, layout, colour, metadata);
}

// Scales frame into buffer at the size proxy_size picks and describes the result in proxy, always
// progressive; false when no proxy is needed or the layout is neither UYVY nor P216.
bool sender::scale_proxy(const video_frame& frame, int layout, std::vector<uint8_t>& buffer,
                         video_frame& proxy) {
  const proxy_size_t size = proxy_size(frame.width, frame.height, frame.field_mode);
  if (!size.needed) return false;
  const int64_t w = size.width, h = size.height;
  proxy = frame;
  proxy.width = size.width;
  proxy.height = size.height;
  proxy.field_mode = frame_format_progressive;
  // A field scaled to a whole picture runs at field rate: 30000/1001 fields give a 60000/1001
  // proxy.
  if (frame.field_mode == frame_format_field_0 || frame.field_mode == frame_format_field_1)
    proxy.rate_numerator *= 2;
  const bool alpha = has_alpha(layout, frame.planes.size());
  if (layout == colorspace_uyvy) {
    // UYVY takes 2 bytes per pixel plus 1 for alpha, so 3*w*h, e.g. 691200 bytes (+32) for a
    // 640x360 proxy; alpha follows the picture at offset 2*w*h.
    const size_t need = static_cast<size_t>(3 * w * h + 32);
    if (buffer.size() < need) buffer.resize(need);
    uint8_t* base = buffer.data();
    scale_uyvy(frame.planes[0].data, frame.planes[0].stride, frame.width, frame.height, base,
               static_cast<int32_t>(2 * w), size.width, size.height);
    proxy.planes = {{base, static_cast<int32_t>(2 * w)}};
    if (alpha) {
      scale_plane8(frame.planes[1].data, frame.planes[1].stride, frame.width, frame.height,
                   base + 2 * w * h, static_cast<int32_t>(w), size.width, size.height);
      proxy.planes.push_back({base + 2 * w * h, static_cast<int32_t>(w)});
    }
  } else if (layout == colorspace_p216) {
    // P216 holds 16-bit samples: luma takes 2*w*h bytes, interleaved 4:2:2 chroma another 2*w*h,
    // and alpha a third, so 6*w*h in all, every plane with stride 2*w.
    const size_t need = static_cast<size_t>(6 * w * h + 32);
    if (buffer.size() < need) buffer.resize(need);
    uint8_t* base = buffer.data();
    const int32_t stride = static_cast<int32_t>(2 * w);
    scale_plane16(frame.planes[0].data, frame.planes[0].stride, frame.width, frame.height, base,
                  stride, size.width, size.height);
    scale_cbcr16(frame.planes[1].data, frame.planes[1].stride, frame.width, frame.height,
                 base + 2 * w * h, stride, size.width, size.height);
    proxy.planes = {{base, stride}, {base + 2 * w * h, stride}};
    if (alpha) {
      scale_plane16(frame.planes[2].data, frame.planes[2].stride, frame.width, frame.height,
                    base + 4 * w * h, stride, size.width, size.height);
      proxy.planes.push_back({base + 4 * w * h, stride});
    }
  } else {
    return false;
  }
  return true;
}

// Keeps the frame's description without pixels, plus a reference to its full-quality message, so
// encode_deferred_proxy can rebuild the proxy from that message. Anything kept earlier is dropped,
// even when nothing new is kept.
void sender::keep_deferred_proxy(const video_frame& frame, int layout, const color_info& colour,
                                 const std::string& metadata, wire_message* full) {
  std::lock_guard lock(proxy_mutex_);
  deferred_.valid = false;
  deferred_.full.reset();
  if (!proxy_size(frame.width, frame.height, frame.field_mode).needed) return;
  if (layout != colorspace_uyvy && layout != colorspace_p216) return;
  deferred_.frame = frame;
  deferred_.frame.planes.clear();
  deferred_.scaled = false;
  // deferred_ takes its own reference; the caller keeps the reference it passed in.
  full->add_ref();
  deferred_.full = wire_message_ref::adopt(full);
  deferred_.layout = layout;
  deferred_.alpha = has_alpha(layout, frame.planes.size());
  deferred_.colour = colour;
  deferred_.metadata = metadata;
  deferred_.valid = true;
}

// Builds a proxy for a resend from what keep_deferred_proxy or a single field's scaling left
// behind; null means the full-quality message keeps serving as the proxy.
wire_message* sender::encode_deferred_proxy(const wire_message* full) {
  deferred_proxy kept;
  {
    std::lock_guard lock(proxy_mutex_);
    if (!deferred_.valid) return nullptr;
    if (deferred_.scaled) {
      // A single field's proxy picture waits in the proxy buffer, which the next field's
      // scaling takes: it is coded under the lock (a small picture, no decode).
      deferred_.valid = false;
      return encode_variant(deferred_.frame, 0, deferred_.layout, deferred_.colour,
                            deferred_.metadata);
    }
    // The kept picture belongs to another frame than the message standing in: that message
    // keeps serving as the proxy.
    if (!full || deferred_.full.get() != full) return nullptr;
    // Moved out under the lock; the member is then reset explicitly instead of relying on its
    // moved-from state.
    kept = std::move(deferred_);
    deferred_.valid = false;
    deferred_.full.reset();
  }

  // The proxy is scaled from the full-quality picture as a receiver decodes it, not from the
  // picture the application gave: same size, format and rate, with the full-quality variant's
  // coding noise in its pixels. Anything unexpected leaves the full-quality message serving.
  // Decoded and scaled in buffers of "zavs:resend" alone, so that the frames submitted meanwhile
  // do not wait; only the proxy encoder is shared, for the encode of a small picture.
  const wire_message& message = *kept.full;
  video_type_header header;
  // Only a single-part message whose header matches the kept frame's size and is progressive gets
  // decoded.
  if (!read_video_type_header(message, header) || message.part_count() != 1) return nullptr;
  const video_frame& f = kept.frame;
  const int type = kestrel_type_from_fourcc(header.fourcc);
  if (type < 0 || header.width != f.width || header.height != f.height ||
      header.frame_format != frame_format_progressive)
    return nullptr;
  const int64_t w = f.width, h = f.height;
  const bool sixteen = kept.layout == colorspace_p216;
  const size_t need = static_cast<size_t>((sixteen ? 6 : 3) * w * h + 32);
  // Sized as in scale_proxy, for the full picture; the buffer only grows.
  if (resend_picture_.size() < need) resend_picture_.resize(need);
  uint8_t* base = resend_picture_.data();
  const auto stride = static_cast<int32_t>(2 * w);
  video_frame source = f;
  kestrel_decoder_t decoder;
  // A decoder is created for each resend and destroyed right after the decode, whether or not the
  // decode succeeded.
  if (!kestrel_decoder_create(&decoder, type, f.width, f.height, true)) return nullptr;
  bool ok;
  if (sixteen) {
    // 16-bit output: luma at base, chroma at 2*w*h and alpha at 4*w*h, each with stride 2*w, the
    // layout scale_proxy reads.
    uint8_t* alpha = kept.alpha ? base + 4 * w * h : nullptr;
    ok = kestrel_decoder_decode(&decoder, message.part_data(0), message.part_size(0), base,
                                stride, base + 2 * w * h, stride, alpha, alpha ? stride : 0, 16);
    source.planes = {{base, stride}, {base + 2 * w * h, stride}};
    if (alpha) source.planes.push_back({alpha, stride});
  } else {
    // 8-bit output: UYVY at base with stride 2*w, and alpha right after it with stride w.
    uint8_t* alpha = kept.alpha ? base + 2 * w * h : nullptr;
    const auto alpha_stride = static_cast<int32_t>(w);
    ok = kestrel_decoder_decode(&decoder, message.part_data(0), message.part_size(0), base,
                                stride, nullptr, 0, alpha, alpha ? alpha_stride : 0, 0);
    source.planes = {{base, stride}};
    if (alpha) source.planes.push_back({alpha, alpha_stride});
  }
  kestrel_decoder_destroy(&decoder);
  if (!ok) return nullptr;
  video_frame proxy;
  // Scaled into resend_proxy_, not proxy_buffer_, so a field picture kept there is not
  // overwritten.
  if (!scale_proxy(source, kept.layout, resend_proxy_, proxy)) return nullptr;
  return encode_variant(proxy, 0, kept.layout, kept.colour, kept.metadata);
}

// ---------------------------------------------------------------------------------------------
// application-compressed video

bool sender::send_compressed_video(uint32_t code, const video_frame* high,
                                   compressed_owner high_owner, const video_frame* low,
                                   compressed_owner low_owner, bool allow_reference,
                                   const char* metadata, color_info* colour) {
  // Switching to compressed input stops resends of an uncompressed frame; for a non-Kestrel code
  // the server is also told to send its placeholders once.
  if (server_) {
    // Compressed input is in use: no uncompressed frame is kept for later receivers.
    server_->stop_resending();
    if (!is_kestrel_family(code)) server_->send_placeholders_once();
  }
  if (logger_->is_enabled_for(Processing::ZAV::Config::log_level::trace)) {
    for (const video_frame* f : {high, low})
      if (f)
        logger_->log(Processing::ZAV::Config::log_level::trace, "%s: %dx%d @ %d/%d %s",
                     "send_compressed_video", f->width, f->height, f->rate_numerator,
                     f->rate_denominator, f->field_mode != 0 ? "interlaced" : "progressive");
  }
  const bool high_parts = high && !high->planes.empty();
  const bool low_parts = low && !low->planes.empty();
  // With high given, at least one of the two frames needs planes; without high, low must have
  // them. A high frame with empty planes beside a usable low one passes, and its slot stays empty
  // because build_compressed_message refuses it.
  if (high ? !high_parts && !low_parts : !low_parts) return false;

  const std::string text = metadata && is_valid_xml(metadata) ? std::string(metadata) : std::string();
  color_info local;
  color_info& c = colour ? *colour : local;
  // HDR is flagged only when the metadata parses and describes HDR colour.
  const uint8_t hdr = c.parse_xml(text.c_str(), "zav_metadata_group") && c.is_hdr() ? 1 : 0;

  const bool h26x = is_h264_family(code) || is_hevc_family(code);
  buffer_pack pack(message_type_video, true);
  auto add = [&](const video_frame* frame, compressed_owner& owner, int quality) {
    if (!frame) return;
    // The key-frame bit of the application's packet header (flags word at offset 32).
    bool key = true;
    if (h26x) {
      const video_plane& first = frame->planes.empty() ? video_plane{} : frame->planes[0];
      // Reading the flags byte needs more than 32 bytes in the first part; otherwise the frame
      // counts as non-key. Codes outside the H.264 and HEVC families always count as key.
      key = first.data && first.stride > 32 && (first.data[32] & 1) != 0;
    }
    // Slots: 0 full key, 1 full non-key, 2 proxy key, 3 proxy non-key.
    const int slot = (quality == 1 ? 0 : 2) + (key ? 0 : 1);
    // The owner is moved in, so each frame's keep-alive either stays with its message or is reset
    // inside the call.
    pack.slots[slot] = build_compressed_message(*frame, code, quality, frame->timecode,
                                                frame->timestamp, std::move(owner),
                                                allow_reference, text, h26x ? 1 : 0, key ? 1 : 0,
                                                hdr);
  };
  add(high, high_owner, 1);
  add(low, low_owner, 0);
  // Sends only when at least one message was built; returns true even when none was.
  if (server_ && pack.has_message()) server_->send(pack, nullptr);
  return true;
}

// Wraps the application's packets as one payload part per plane, with the stride as the part's
// byte length, either by reference or by copy.
wire_message* sender::build_compressed_message(const video_frame& frame, uint32_t code,
                                               int quality, int64_t timecode, int64_t timestamp,
                                               compressed_owner owner, bool allow_reference,
                                               std::string_view metadata, uint8_t flag1,
                                               uint8_t flag2, uint8_t flag3) {
  if (frame.planes.empty() || metadata.size() > (1u << 24)) return nullptr;
  std::vector<payload_part> parts;
  parts.reserve(frame.planes.size());
  uint64_t total = 0;
  for (const video_plane& p : frame.planes) {
    if (!p.data || p.stride <= 0) return nullptr;
    parts.push_back({p.data, static_cast<uint32_t>(p.stride)});
    total += static_cast<uint32_t>(p.stride);
  }
  // The total payload must stay at least 4096 bytes below the 32-bit maximum.
  if (total > 0xFFFFFFFFu - 4096) return nullptr;
  const auto payload_size = static_cast<uint32_t>(total);
  const auto type_header_size =
      static_cast<uint32_t>(video_type_header_fixed + 1 + metadata.size());

  wire_message_ref message;
  // The packets are referenced, with the owner's keep_alive held by the message, only when copying
  // is not forced, the caller allows it, the payload exceeds max_copy_size and the owner has data;
  // with max_copy_size 0, any non-empty payload meets the size test.
  if (!embedded_.always_copy && allow_reference && payload_size > embedded_.max_copy_size &&
      owner.data) {
    message = wire_message_ref::adopt(wire_message::wire_message_external(
        message_type_video, 0, type_header_size, parts, std::move(owner.keep_alive)));
  } else {
    // Copy path: the owner is reset and the parts are appended to a pooled message of the matching
    // quality.
    owner = {};
    block_pool& pool = quality == 1 ? full_pool_ : proxy_pool_;
    message = wire_message_ref::adopt(wire_message::wire_message_pooled(
        message_type_video, 0, type_header_size, payload_size, &pool));
    if (message && !message->storage_missing()) {
      // A failed append returns null without sending a partial payload.
      for (const payload_part& p : parts)
        if (!message->append_payload(p.data, p.size)) return nullptr;
    }
  }
  if (!message || message->storage_missing()) return nullptr;

  stamp_video_message(*message, frame, code, quality, timecode, timestamp, metadata);
  message->flag1() = flag1;
  message->flag2() = flag2;
  message->flag3() = flag3;
  // flag6 is set for codes that is_protected_fourcc accepts; for Kestrel codes, flags 4 and 5 are
  // read from the first part only.
  message->flag6() = is_protected_fourcc(code) ? 1 : 0;
  if (is_kestrel_family(code))
    set_kestrel_flags(*message, parts[0].data, parts[0].size);
  return message.detach();
}

}  // namespace zav::reference::send
