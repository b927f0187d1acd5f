#include "send/placeholder_frames.h"

#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "codec/kestrel/kestrel_codec_settings.h"
#include "codec/kestrel/kestrel_stream_encoder.h"
#include "wire/frame_messages.h"

namespace zav::reference::send {

namespace {

using namespace Processing::ZAV::Codecs;

struct stored_pictures {
  std::vector<uint8_t> bytes[3][2];  // [kind][large]
};

// A flat picture with a band whose shade tells the three kinds apart, drawn into `uyvy`.
void draw_picture(uint8_t* uyvy, int32_t width, int32_t height, int kind) {
  static const uint8_t shades[3] = {60, 130, 200};
  for (int32_t y = 0; y < height; ++y) {
    const bool band = y > height * 2 / 5 && y < height * 3 / 5;
    uint8_t* row = uyvy + size_t(2) * width * y;
    for (int32_t x = 0; x < width; ++x) {
      row[2 * x] = 128;
      row[2 * x + 1] = band ? shades[kind] : 16;
    }
  }
}

const stored_pictures& pictures() {
  static stored_pictures stored;
  static std::once_flag once;
  std::call_once(once, [] {
    // One picture and one output buffer of the larger size serve every picture, neither of them
    // zeroed first: memory touched for the first time is slow to come by (in a virtual machine
    // above all), and each picture keeps only the bytes it coded to (a few kilobytes of a flat
    // picture, against megabytes of room).
    const int32_t capacity = kestrel_max_compressed_size(1920, 1080, false);
    const std::unique_ptr<uint8_t[]> uyvy(new (std::nothrow) uint8_t[size_t(2) * 1920 * 1080]);
    const std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[size_t(capacity)]);
    if (!uyvy || !out) return;
    kestrel_stream_encoder encoder;
    std::lock_guard lock(encoder.mutex);
    for (int large = 0; large < 2; ++large) {
      const int32_t w = large ? 1920 : 640, h = large ? 1080 : 360;
      encoder.configure(0, false, w, h, 30000, 1001, kestrel_progressive, 2,
                        make_fourcc("KSQ2"), nullptr);
      for (int kind = 0; kind < 3; ++kind) {
        draw_picture(uyvy.get(), w, h, kind);
        const int32_t size = encoder.encode_uyvy(uyvy.get(), 2 * w, nullptr, 0,
                                                 kestrel_progressive, out.get(), capacity);
        if (size > 0) stored.bytes[kind][large].assign(out.get(), out.get() + size);
      }
    }
  });
  return stored;
}

}  // namespace

wire_message* make_placeholder(placeholder_kind kind, bool large, const uint8_t* replaced,
                               uint32_t replaced_size) {
  const std::vector<uint8_t>& bytes = pictures().bytes[static_cast<int>(kind)][large ? 1 : 0];
  if (bytes.empty()) return nullptr;
  const payload_part part{bytes.data(), static_cast<uint32_t>(bytes.size())};
  wire_message* m = wire_message::wire_message_external(message_type_video, 0, 0, {&part, 1}, {});
  if (!m) return nullptr;
  video_type_header f;
  f.fourcc = make_fourcc("KSQ2");
  f.width = large ? 1920 : 640;
  f.height = large ? 1080 : 360;
  f.rate_numerator = 30000;
  f.rate_denominator = 1001;
  // The rate fields lie in the part every version carries.
  video_type_header r;
  if (kind != placeholder_kind::compressed_format && replaced_size >= video_type_header_fixed &&
      read_video_type_header(2, replaced, replaced_size, r)) {
    if (r.rate_numerator > 0 && r.rate_denominator > 0) {
      f.rate_numerator = r.rate_numerator;
      f.rate_denominator = r.rate_denominator;
    }
  }
  f.aspect_ratio = 16.0f / 9.0f;
  f.frame_format = frame_format_progressive;
  f.quality = large ? 1 : 0;
  write_video_type_header(m->type_header(), f, "");
  m->flag1() = 0;
  m->flag2() = 1;
  m->frame_duration() = {static_cast<uint32_t>(f.rate_denominator),
                         static_cast<uint32_t>(f.rate_numerator)};
  return m;
}

}  // namespace zav::reference::send
