// What a receive handle decides once, at creation, and every receiver and decoding stage below it
// reads: the colour-format code's layouts and pass-through classes, the pass-through mask, the
// bandwidth choice, the quality request, the two frame allocators and the monitor.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "common/monitor.h"
#include "core/config_store.h"
#include "core/logger.h"
#include "discovery/finder.h"
#include "recv/frame_allocator.h"
#include "wire/video_format.h"

namespace zav::reference::recv {

// Bits of the pass-through mask: a set bit hands that compressed kind to the application as it
// arrived instead of decoding it.
enum passthrough_bits : uint32_t {
  passthrough_kestrel = 0x01,
  passthrough_h264 = 0x02,
  passthrough_h264_alpha = 0x04,
  passthrough_hevc = 0x08,
  passthrough_hevc_alpha = 0x10,
  passthrough_aac = 0x20,
  passthrough_opus = 0x40,
  passthrough_protected = 0x80,
};

// The receiver parameters one colour-format code stands for.
struct color_format_params {
  int32_t layout_no_alpha;
  int32_t layout_alpha;
  bool keep_decoder_depth;
  bool fields_separately;
  int32_t video_passthrough_class;  // 0 decode all, 1 decode nothing, 2..6 the mask decides
  int32_t audio_passthrough_class;  // 0 decode all, else the mask decides for AAC and Opus
};

// The parameters of an accepted code; nothing for any other (306 included).
std::optional<color_format_params> color_format_params_for(int32_t color_format);

// The pass-through mask of the two classes and the handle's own codec pass-through settings
// ("zav.codec.*.passthrough", read from the handle's settings and the defaults only).
uint32_t passthrough_mask_for(int32_t video_class, int32_t audio_class,
                              const Processing::ZAV::Config::config_store* store);

// The quality request element with its counter.
std::string quality_request_text(bool low, uint64_t timestamp);

// Owned by the top-level receive handle; delegate handles share their parent's.
struct receiver_settings {
  video_frame_allocator video_allocator;
  audio_frame_allocator audio_allocator;
  std::shared_ptr<Processing::ZAV::Config::logger> logger;
  std::unique_ptr<Processing::ZAV::Config::config_store> config;
  Processing::ZAV::Config::config_object_list apps;
  int32_t video_passthrough_class = 0;
  int32_t audio_passthrough_class = 0;
  uint32_t passthrough_mask = 0;
  // "zav.codec.ksq.new_format_passthrough" of the handle's own settings: Kestrel streams coded
  // with the newer tools may reach the application compressed.
  bool ksq_new_format_passthrough = false;
  bool metadata_only = false;
  bool audio_only = false;
  bool quality_control = true;
  bool stream_control = true;
  // Guards the three quality fields.
  std::shared_mutex quality_lock;
  bool quality_low = false;
  uint64_t quality_timestamp = 0;
  std::string quality_text;
  // The receiver's monitored properties, for the receive advertisers; the top-level handle and
  // its native receiver write them.
  std::unique_ptr<zav::common::receiver::monitor> monitor;
  // The handle's own finder for sources given by name (declared last: it goes first). Null when
  // it could not be made; names then never resolve.
  std::unique_ptr<mdns::finder> finder;
};

}  // namespace zav::reference::recv
