/*
 * Runs raw video frames through a Kestrel encoder and holds the coded result until the caller
 * collects it. Each process_frame call rereads the frame's XML settings, resolves the code (KSQ0,
 * KSQ2, KSQ3, KSQ7 or automatic) and quality, and builds a key of layout, geometry, framing, code
 * and quality; a key that differs from the encoder's rebuilds it and drops the conversion buffers.
 * UYVY, UYVA, P216 and PA16 input is used in place, other layouts are converted to UYVY with an
 * optional alpha plane. output_frame copies the coded payload once and clears it.
 */
#include "codec/kestrel_compress_port.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "codec/kestrel/kestrel_codec_settings.h"
#include "core/strings.h"
#include "core/worker_thread.h"
#include "core/xml_parse.h"
#include "pixel/ayuv.h"
#include "pixel/planar/planar_to_uyvy.h"
#include "pixel/rgb_yuv.h"
#include "pixel/uyvy_repack.h"

namespace Processing::ZAV::Codecs {

namespace {

using Plugins::Lib::strings::equals_nocase;

// The code takes each code's top byte as its fourth character: parse_settings rebuilds the name
// from it and rebuild_encoder reads it as the type digit.
constexpr uint32_t ksq0 = make_fourcc("KSQ0");
constexpr uint32_t ksq2 = make_fourcc("KSQ2");
constexpr uint32_t ksq3 = make_fourcc("KSQ3");
constexpr uint32_t ksq7 = make_fourcc("KSQ7");

constexpr uint32_t uyvy = make_fourcc("UYVY");
constexpr uint32_t uyva = make_fourcc("UYVA");
constexpr uint32_t p216 = make_fourcc("P216");
constexpr uint32_t pa16 = make_fourcc("PA16");
constexpr uint32_t bgra = make_fourcc("BGRA");
constexpr uint32_t ayuv = make_fourcc("AYUV");
constexpr uint32_t bgrx = make_fourcc("BGRX");
constexpr uint32_t bgr_premul = make_fourcc("BGR ");
constexpr uint32_t nv12 = make_fourcc("NV12");
constexpr uint32_t yv12 = make_fourcc("YV12");
constexpr uint32_t yuy2 = make_fourcc("YUY2");

constexpr uint32_t input_layouts[] = {
    bgr_premul, nv12, yv12, yuy2, p216, pa16, bgra, uyva, ayuv, bgrx, uyvy,
};

// Layouts that carry an alpha plane or alpha bytes: only they can feed an encoder with alpha.
bool layout_carries_alpha(uint32_t fourcc) {
  // BGRX and the premultiplied 'BGR ' source are converted without an alpha plane.
  return fourcc == uyva || fourcc == pa16 || fourcc == bgra || fourcc == ayuv;
}

std::string_view attribute(const rapidxml::xml_node<char>* element, const char* name,
                           bool& present) {
  // An absent attribute reads as empty with present false, which decimal then rejects.
  const auto* a = element->first_attribute(name);
  present = a != nullptr;
  return a ? std::string_view(a->value(), a->value_size()) : std::string_view();
}

bool decimal(std::string_view text, int32_t& value) {
  const char* end = text.data() + text.size();
  // The whole text must be digits with at most a leading minus: a '+', a space, trailing
  // characters or a value outside int32 all fail.
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end && !text.empty();
}

}  // namespace

int32_t kestrel_port_auto_bitrate(int32_t width, int32_t height, int32_t fps, bool boost) {
  struct point {
    int64_t rate;  // pixels per second
    float mbit;
  };
  static constexpr point points[] = {
      {0, 5},
      {6912000, 15},
      {10368000, 50},
      {62208000, 90},
      {497664000, 200},
      {1990656000, 500},
      {7962624000, 700},
      {std::numeric_limits<int64_t>::max(), 700},
  };
  constexpr size_t last = std::size(points) - 1;
  // Pixels per second, clamped at 0 so a negative product lands in the first segment.
  const int64_t e = std::max<int64_t>(0, int64_t{width} * height * fps);
  size_t i = 0;
  while (i + 1 < last && e > points[i + 1].rate) ++i;
  const point a = points[i], b = points[i + 1];
  const float ratio = static_cast<float>(e - a.rate) / static_cast<float>(b.rate - a.rate);
  // Linear interpolation in Mbit/s: 1920 x 1080 at 25 fps gives e = 51 840 000, between 10 368 000
  // and 62 208 000, ratio 0.8 and x = 50 + 40 x 0.8 = 82.
  float x = std::fmaf(b.mbit - a.mbit, ratio, a.mbit);
  if (boost) x *= 1.25f;
  // Every rate gets one factor of 1.25 and boost a second, so the 1080p25 example returns about
  // 102 500 000 bits per second, or 128 125 000 with boost.
  x *= 1.25f;
  return static_cast<int32_t>(std::fmaf(x, 1000000.0f, 0.5f));
}

bool kestrel_compress_input_supported(uint32_t fourcc) {
  return std::find(std::begin(input_layouts), std::end(input_layouts), fourcc) !=
         std::end(input_layouts);
}

}  // namespace Processing::ZAV::Codecs

namespace Processing::ZAV::Codecs::details::video_codec_impl::kestrel {

namespace {

// The encoder only gets threads when all four exist.
constexpr int worker_count = 4;
// Quality handed to the encoder in automatic mode, together with the target size process_frame
// sets per frame.
constexpr int32_t automatic_quality_start = 96;

}  // namespace

compress_port::compress_port(const video_desc_t& in, const uint8_t*, size_t, uint64_t) {
  // failed is cleared only when the layout is supported and the settings name a code; otherwise it
  // keeps its initial value and no code is stored.
  if (!kestrel_compress_input_supported(in.fourcc)) return;
  int32_t code = 0, quality = 0;
  if (!parse_settings(in.metadata, code, quality) || code == 0) return;
  code_ = code;
  quality_ = quality;
  failed = false;
}

compress_port::~compress_port() {
  // The encoder goes before the worker threads it may have been given.
  destroy_encoder();
  for (auto*& w : workers_) {
    Utilities::Thread::worker_thread_destroy(w);
    w = nullptr;
  }
}

void compress_port::destroy_encoder() {
  // The destroy call's result replaces the pointer and the key is cleared, so no stale key can
  // match and the next frame rebuilds.
  encoder_ = kestrel_encoder_destroy(encoder_);
  key_ = key_type{};
  // The conversion buffers follow the encoder's geometry.
  std::vector<uint8_t>().swap(uyvy_buffer_);
  std::vector<uint8_t>().swap(alpha_buffer_);
  std::vector<uint8_t>().swap(tail_buffer_);
}

bool compress_port::parse_settings(const char* text, int32_t& fourcc_out, int32_t& quality_out) {
  fourcc_out = 0;
  quality_out = 0;
  if (!text) return false;
  // rapidxml parses in place and writes into the text, so the port's own copy is parsed rather
  // than the frame's metadata.
  settings_text_.assign(text);
  char* xml = settings_text_.data();
  if (std::strncmp(xml, "\xEF\xBB\xBF", 3) == 0) xml += 3;
  try {
    rapidxml::xml_document<char> doc;
    parse_xml_bounded(doc, xml);
    const auto* element = doc.first_node("compress");
    if (!element) return false;

    bool present = false;
    const auto code = attribute(element, "FourCC", present);
    // Matched case-insensitively, so 'ksq7' selects KSQ7; an unknown or absent FourCC leaves 0,
    // which process_frame reads as keep the current code.
    for (const uint32_t known : {ksq0, ksq2, ksq3, ksq7}) {
      const char name[4] = {'K', 'S', 'Q', static_cast<char>(known >> 24)};
      if (equals_nocase(code, std::string_view(name, 4))) fourcc_out = static_cast<int32_t>(known);
    }
    // The bare 'KSQ' asks for the choice process_frame makes per frame.
    if (equals_nocase(code, "KSQ")) fourcc_out = automatic;

    // Anything but a number from 50 to 99 ("auto", its beginnings, nothing) is automatic.
    int32_t q = 0;
    const auto q_text = attribute(element, "Q", present);
    // Q="75" gives 75, while Q="49", Q="100" or Q=" 75" give automatic.
    quality_out = present && decimal(q_text, q) && q >= 50 && q <= 99 ? q : automatic;

    int32_t v = 0;
    // version_ changes only when the attribute parses; version 1 makes process_frame code
    // progressive frames as interleaved.
    if (decimal(attribute(element, "version", present), v)) version_ = v;
    return true;
  } catch (const rapidxml::parse_error&) {
    // A malformed document leaves both outputs 0.
    return false;
  }
}

namespace {

// Payload lines per picture line, in halves, and the shortest line a picture of width w needs
// (whole pixel pairs for the 4:2:2 and 4:2:0 layouts, whole pixels for the four-byte ones).
struct input_geometry {
  // Bytes per picture line in halves of the stride: 2 is one full-stride line (UYVY, YUY2,
  // four-byte layouts), 3 adds half a stride (UYVA alpha, or 4:2:0 chroma: h / 2 lines at full
  // stride for NV12, two half-stride planes for YV12), 4 is P216's two planes, 6 is PA16's three.
  int64_t half_lines;
  int64_t min_row;
};

input_geometry geometry_of(uint32_t fourcc, int64_t w) {
  // w = 5 gives 3 pairs, so UYVY needs 12 bytes a line and NV12 6.
  const int64_t pairs = (w + 1) / 2;
  switch (fourcc) {
    case uyvy:
    case yuy2: return {2, 4 * pairs};
    case uyva: return {3, std::max(4 * pairs, 2 * w)};  // the alpha line at half the stride
    case p216: return {4, 4 * pairs};
    case pa16: return {6, 4 * pairs};
    case nv12:
    case yv12: return {3, 2 * pairs};  // the chroma line of the last pair (half stride for YV12)
    case bgra:
    case bgrx:
    case ayuv:
    case bgr_premul: return {2, 4 * w};
    default: return {0, 0};
  }
}

// A four-byte source to UYVY, and to the alpha plane when the conversion writes one.
using four_byte_conversion = void (*)(const uint8_t* src, int32_t src_stride, uint8_t* uyvy,
                                      int32_t uyvy_stride, uint8_t* alpha, int32_t alpha_stride,
                                      int32_t width, int32_t height);

// The wrappers give the conversions one signature; the BGRX and premultiplied ones ignore the
// alpha arguments.
void bgra_to_uyva(const uint8_t* src, int32_t src_stride, uint8_t* uyvy, int32_t uyvy_stride,
                  uint8_t* alpha, int32_t alpha_stride, int32_t width, int32_t height) {
  zav::pixel::convert_bgra_to_uyva_bt709(src, src_stride, uyvy, uyvy_stride, alpha, alpha_stride,
                                         width, height, nullptr);
}
void ayuv_to_uyva(const uint8_t* src, int32_t src_stride, uint8_t* uyvy, int32_t uyvy_stride,
                  uint8_t* alpha, int32_t alpha_stride, int32_t width, int32_t height) {
  zav::pixel::convert_ayuv_to_uyva(src, src_stride, uyvy, uyvy_stride, alpha, alpha_stride, width,
                                   height, nullptr);
}
void bgrx_to_uyvy(const uint8_t* src, int32_t src_stride, uint8_t* uyvy, int32_t uyvy_stride,
                  uint8_t*, int32_t, int32_t width, int32_t height) {
  zav::pixel::convert_bgrx_to_uyvy_bt709(src, src_stride, uyvy, uyvy_stride, width, height);
}
void bgra_premul_to_uyvy(const uint8_t* src, int32_t src_stride, uint8_t* uyvy,
                         int32_t uyvy_stride, uint8_t*, int32_t, int32_t width, int32_t height) {
  zav::pixel::convert_bgra_to_uyvy_premul_bt709(src, src_stride, uyvy, uyvy_stride, width,
                                                height);
}

four_byte_conversion four_byte_conversion_of(uint32_t fourcc) {
  switch (fourcc) {
    case bgra: return bgra_to_uyva;
    case ayuv: return ayuv_to_uyva;
    case bgrx: return bgrx_to_uyvy;
    case bgr_premul: return bgra_premul_to_uyvy;
    default: return nullptr;
  }
}

// Grows a conversion buffer to `bytes`; the port keeps it until the encoder is rebuilt.
uint8_t* reserve(std::vector<uint8_t>& buffer, int64_t bytes) {
  // Only grows: a smaller frame reuses the buffer.
  if (buffer.size() < static_cast<size_t>(bytes)) buffer.resize(static_cast<size_t>(bytes));
  return buffer.data();
}

}  // namespace

bool compress_port::prepare_input(const video_desc_t& in, const uint8_t* data, size_t size,
                                  planes_type& planes) {
  const int64_t w = in.width, h = in.height;
  const auto g = geometry_of(in.fourcc, w);
  if (g.half_lines == 0 || !data || w < 1 || h < 1) return false;
  // The stride is what the payload gives for the layout's lines.
  const int64_t s = static_cast<int64_t>(size) * 2 / (h * g.half_lines);
  // The stride must hold the shortest line of the layout and fit int32.
  if (s < g.min_row || s > std::numeric_limits<int32_t>::max()) return false;
  const auto stride = static_cast<int32_t>(s);
  // Size of one full-stride plane; later planes start at multiples of it.
  const int64_t plane = s * h;
  planes.plane[0] = data;
  planes.stride[0] = stride;
  switch (in.fourcc) {
    // UYVY is used in place.
    case uyvy: return true;
    case uyva:
      // UYVA's alpha plane follows the picture at half the stride.
      planes.plane[1] = data + plane;
      planes.stride[1] = stride / 2;
      return true;
    case pa16:
      // PA16's alpha plane comes third, after luma and chroma, and the fallthrough sets the chroma
      // plane as for P216.
      planes.plane[2] = data + 2 * plane;
      planes.stride[2] = stride;
      [[fallthrough]];
    case p216:
      planes.plane[1] = data + plane;
      planes.stride[1] = stride;
      return true;
    default: break;
  }

  // Converted input: UYVY of whole pixel pairs (the encoder reads whole pairs), an alpha plane
  // at half its stride.
  const int32_t width = in.width, height = in.height;
  // Width 1919 gives pair_width 1920 and a 3840-byte UYVY line.
  const int32_t pair_width = 2 * ((width + 1) / 2);
  const int32_t uyvy_stride = 2 * pair_width;
  uint8_t* const buffer = reserve(uyvy_buffer_, int64_t{uyvy_stride} * h);
  planes.plane[0] = buffer;
  planes.stride[0] = uyvy_stride;

  if (const auto convert = four_byte_conversion_of(in.fourcc)) {
    // Only BGRA and AYUV produce an alpha plane, at stride pair_width, half the UYVY stride.
    const bool alpha = in.fourcc == bgra || in.fourcc == ayuv;
    uint8_t* const alpha_plane = alpha ? reserve(alpha_buffer_, int64_t{pair_width} * h) : nullptr;
    convert(data, stride, buffer, uyvy_stride, alpha_plane, pair_width, width, height);
    if (width % 2 != 0) {
      // The lone last pixel of each line, which the conversion leaves alone, is converted as a
      // pair of two copies of itself.
      uint8_t* const tail = reserve(tail_buffer_, 8 * h);
      for (int64_t r = 0; r < h; ++r) {
        const uint8_t* last = data + r * s + 4 * (w - 1);
        std::memcpy(tail + 8 * r, last, 4);
        std::memcpy(tail + 8 * r + 4, last, 4);
      }
      convert(tail, 8, buffer + 2 * (width - 1), uyvy_stride,
              alpha_plane ? alpha_plane + (width - 1) : nullptr, pair_width, 2, height);
    }
    if (alpha_plane) {
      planes.plane[1] = alpha_plane;
      planes.stride[1] = pair_width;
    }
    return true;
  }

  // The 4:2:2 and 4:2:0 sources carry whole pairs on every line (see geometry_of).
  if (in.fourcc == yuy2) {
    // YUY2 carries whole pairs on every line, so pair_width pixels are read from each.
    zav::pixel::convert_yuy2_to_uyvy(data, stride, buffer, uyvy_stride, pair_width, height);
    return true;
  }
  if (in.fourcc == nv12) {
    zav::pixel::convert_nv12_to_uyvy(data, stride, data + plane, stride, buffer, uyvy_stride,
                                     pair_width, height);
  } else {  // YV12: V plane, then U plane, both at half the stride
    const uint8_t* v = data + plane;
    // The U plane starts after h / 2 lines of V at half the stride.
    const uint8_t* u = v + (s / 2) * (h / 2);
    zav::pixel::convert_i420_to_uyvy(data, stride, u, stride / 2, v, stride / 2, buffer,
                                     uyvy_stride, pair_width, height);
  }
  if (height % 2 != 0) {
    // An odd last line has no chroma line of its own and is left alone by the conversion: it
    // repeats the line above (black for a picture of one line).
    uint8_t* last = buffer + int64_t{uyvy_stride} * (h - 1);
    if (height > 1) {
      std::memcpy(last, last - uyvy_stride, static_cast<size_t>(uyvy_stride));
    } else {
      for (int32_t i = 0; i < uyvy_stride; i += 2) {
        // 128 for each chroma byte, 16 for each luma byte.
        last[i] = 128;
        last[i + 1] = 16;
      }
    }
  }
  return true;
}

bool compress_port::rebuild_encoder(const key_type& key, bool alpha) {
  // The old encoder goes first and takes the conversion buffers with it; key_ stays cleared unless
  // this build succeeds.
  destroy_encoder();
  // Workers are created only when the encoder wants threads at this size, all missing ones at
  // once; they outlive rebuilds until the destructor.
  if (kestrel_encoder_wants_threads(key.width, static_cast<int32_t>(key.coded_height)) &&
      std::count(std::begin(workers_), std::end(workers_), nullptr) != 0) {
    for (auto*& w : workers_)
      if (!w) w = Utilities::Thread::worker_thread_create(false, "ksqc");
  }
  // Unless all four exist, the encoder is given no workers at all.
  const bool all_workers = std::count(std::begin(workers_), std::end(workers_), nullptr) == 0;

  encoder_ = kestrel_encoder_alloc();
  if (!encoder_) return false;
  // P216 and PA16 use the P216 layout; otherwise the alpha decision of process_frame picks UYVY
  // with or without alpha.
  const int32_t layout = key.input == p216 || key.input == pa16 ? kestrel_layout_p216
                         : alpha                                ? kestrel_layout_uyvy_alpha
                                                                : kestrel_layout_uyvy;
  // The code's fourth character as a digit: KSQ7 gives type 7.
  const int32_t type = static_cast<int32_t>(key.code >> 24) - '0';
  // The sum of 8 and 3 from two switches, so 0, 3, 8 or 11.
  const int32_t flags =
      (kestrel_encoder_flag8_enabled() ? 8 : 0) + (kestrel_encoder_flag3_enabled() ? 3 : 0);
  // The engine's lowest quality is 51, which it codes as 50 would be.
  const int32_t quality =
      key.quality == automatic ? automatic_quality_start : std::max(key.quality, 51);
  // An interleaved frame is coded as two passes of half its height.
  const auto pass_height = static_cast<int32_t>(
      key.interleaved ? key.coded_height / 2 : key.coded_height / (key.fields ? 2 : 1));
  // Zero from init means failure; the half-built encoder is destroyed so the next frame tries
  // again.
  if (kestrel_encoder_init(encoder_, key.width, pass_height, quality, false, false, layout, type,
                           flags, all_workers ? worker_count : 0,
                           all_workers ? workers_ : nullptr) == 0) {
    destroy_encoder();
    return false;
  }
  // Stored only after success, so a failed build never matches a later key.
  key_ = key;
  return true;
}

bool compress_port::process_frame(video_desc_t& out, const video_desc_t& in, uint8_t* data,
                                  size_t size) {
  // Cleared first so that any early return leaves no payload for output_frame.
  out = video_desc_t{};
  length_ = 0;
  if (!kestrel_compress_input_supported(in.fourcc)) return false;

  int32_t code = 0, quality = 0;
  if (parse_settings(in.metadata, code, quality)) {
    if (code != 0) code_ = code;  // an element without a code keeps the one in force
    // Quality comes from every parsed element, so one without a valid Q returns to automatic.
    quality_ = quality;
  }
  // The range test relies on the frame formats being ordered from progressive to interleaved.
  if (in.width < 1 || in.width > 65535 || in.height < 1 || in.height > 65535 ||
      in.frame_format < frame_format_progressive || in.frame_format > frame_format_interleaved)
    return false;

  // Alpha needs both the frame's flag and a layout that carries alpha.
  const bool alpha = in.has_alpha != 0 && layout_carries_alpha(in.fourcc);
  const int64_t lines = coded_height(in);
  uint32_t resolved = static_cast<uint32_t>(code_);
  // Alpha picks KSQ7; otherwise 3840 x 2160 picks KSQ0 and 1920 x 1080 KSQ2.
  if (code_ == automatic) resolved = alpha ? ksq7 : lines > 2159 || in.width > 3839 ? ksq0 : ksq2;

  key_type key;
  key.input = in.fourcc;
  key.width = in.width;
  key.coded_height = lines;
  key.fields = in.frame_format != frame_format_progressive;
  key.interleaved = in.frame_format == frame_format_interleaved ||
                    (in.frame_format == frame_format_progressive && version_ == 1);
  key.code = resolved;
  key.quality = quality_;
  // An interleaved pass is half the height, so at least two lines are needed.
  if (key.interleaved && in.height < 2) return false;
  // Any change of layout, size, framing, code or quality rebuilds; a failed rebuild drops the
  // frame.
  if ((!encoder_ || !(key == key_)) && !rebuild_encoder(key, alpha)) return false;

  // boost holds for KSQ3 and KSQ7: it raises the automatic rate by 1.25, the output capacity to 6
  // bytes a pixel, and sets has_alpha on the output.
  const bool boost = resolved != ksq0 && resolved != ksq2;
  // Second fields skip this and keep the target set for the first field.
  if (quality_ == automatic && in.frame_format != frame_format_field_1) {
    const int32_t fps = kestrel_whole_frames_per_second(in.frame_rate_n, in.frame_rate_d);
    int64_t rate = kestrel_port_auto_bitrate(in.width, static_cast<int32_t>(lines), fps, boost);
    // The target counts bytes per coded pass: a field, or half an interleaved frame.
    if (in.frame_format == frame_format_field_0 || key.interleaved) rate /= 2;
    const int64_t per_second = int64_t{fps} * 8;
    // Bits per second over 8 x fps is bytes per frame: 1080p25 KSQ2 progressive gives 102 500 000
    // / 200 = 512 500 bytes, interleaved 256 250; 0 fps gives target 0.
    const auto target = static_cast<int32_t>(per_second == 0 ? 0 : rate / per_second);
    // Setting a target restarts the size history: only a change does.
    if (target != encoder_->target_size) kestrel_encoder_set_target_size(encoder_, target);
  }

  planes_type planes;
  if (!prepare_input(in, data, size, planes)) return false;

  const int64_t bytes_per_pixel = boost ? 6 : 4;
  // Room for 4 or 6 bytes per pixel over the picture grown by 16 each way, rounded up to 16: 1920
  // x 1080 at 4 gives 4 x 1936 x 1096 = 8 487 424 bytes.
  const int64_t capacity =
      (bytes_per_pixel * (int64_t{in.width} + 16) * (int64_t{in.height} + 16) + 15) / 16 * 16;
  if (capacity > std::numeric_limits<int32_t>::max()) return false;
  // resize keeps the allocation of earlier frames when the size shrinks.
  output_.resize(static_cast<size_t>(capacity));

  kestrel_picture_t picture;
  picture.width = in.width;
  picture.height = in.height;
  for (int i = 0; i < 3; ++i) {
    picture.plane[i] = planes.plane[i];
    picture.stride[i] = planes.stride[i];
  }
  const auto cap = static_cast<int32_t>(capacity);
  int32_t length = 0;
  // Interleaved is tested first because version 1 codes progressive frames that way.
  if (key.interleaved)
    length = kestrel_encoder_encode_interleaved(encoder_, picture, output_.data(), cap);
  else if (in.frame_format == frame_format_progressive)
    length = kestrel_encoder_encode_progressive(encoder_, picture, output_.data(), cap);
  else
    length = kestrel_encoder_encode_field(encoder_, picture, output_.data(), cap,
                                          in.frame_format == frame_format_field_1);
  // Nothing usable was written: the frame is dropped.
  if (length <= 0) return false;
  length_ = static_cast<uint32_t>(length);

  out = in;
  out.fourcc = resolved;
  // has_alpha reports boost, not the input's alpha.
  out.has_alpha = boost ? 1 : 0;
  out.data_size_in_bytes = length_;
  // The settings text belongs to the input frame and is not passed on.
  out.metadata = nullptr;
  return true;
}

bool compress_port::output_frame(video_desc_t& out, const video_desc_t& requested, uint8_t* dst,
                                 int64_t stride) {
  out = video_desc_t{};
  // The request must describe the frame just coded: width, coded height, size and code; the stride
  // is only checked to hold the whole payload.
  if (length_ == 0 || !dst || requested.width != key_.width ||
      coded_height(requested) != key_.coded_height || requested.data_size_in_bytes != length_ ||
      stride < int64_t{length_} || requested.fourcc != key_.code)
    return false;
  std::memcpy(dst, output_.data(), length_);
  // Cleared so each coded frame is handed out once.
  length_ = 0;
  return true;
}

}  // namespace Processing::ZAV::Codecs::details::video_codec_impl::kestrel
