/*
 * Builds and runs the routing handle. create makes a send handle in routing mode, seeds the
 * connection-metadata list with an empty routing element, hands the list to the sender and sends
 * one black frame. change, add_connection_metadata and clear_connection_metadata then edit that
 * list under mutex_ and pass the whole list to the sender each time, saying which entry, if any,
 * goes out at once. Every path keeps the routing element as entry 0.
 */
#include "send/routing.h"

#include <memory>

#include "core/xml_text.h"
#include "send/xml_writer.h"
#include "zav_send.h"

namespace {

// The picture every receiver gets before it follows the route: 16 x 9 UYVY, luma 16 and chroma
// 128 (black), each pixel pair stored as the 16-bit words 0x1080.
constexpr int32_t black_width = 16;
constexpr int32_t black_height = 9;
constexpr int32_t black_stride = 2 * black_width;

void send_black_frame(zavlib_send_context* send) {
  // Bytes alternate chroma 0x80 and luma 0x10 in UYVY order; 16 x 9 pixels at 2 bytes each make
  // 288 bytes.
  std::vector<uint8_t> picture(size_t{black_stride} * black_height);
  for (size_t i = 0; i < picture.size(); i += 2) {
    picture[i] = 0x80;
    picture[i + 1] = 0x10;
  }
  const ZAVlib_video_frame_t frame{black_width,
                                   black_height,
                                   ZAVLIB_FOURCC('U', 'Y', 'V', 'Y'),
                                   30000,
                                   1001,
                                   16.0f / 9.0f,
                                   ZAVLIB_FRAME_FORMAT_PROGRESSIVE,
                                   ZAVLIB_SYNTHESIZE_TIMECODE,
                                   picture.data(),
                                   black_stride};
  // The timecode is left to the library. The inner context is cast to the instance type so that
  // the frame goes through the send API like any caller's frame.
  ZAVlib_send_send_video(reinterpret_cast<ZAVlib_send_instance_t>(send), &frame);
}

}  // namespace

zavlib_routing_context* zavlib_routing_context::create(const ZAVlib_routing_create_t* settings) {
  const ZAVlib_send_create_t send_settings{settings ? settings->name : nullptr,
                                           settings ? settings->groups : nullptr, true, true};
  std::unique_ptr<zavlib_routing_context> context(new zavlib_routing_context);
  // The placeholder element is pushed before the sender exists, so entry 0 is already there when
  // publish_locked first hands the list over.
  context->connection_metadata_.push_back(routing_element(nullptr));
  context->send_ = zavlib_send_context::create(&send_settings, nullptr, true);
  // On failure the unique_ptr deletes the context, and its destructor passes a null send_ to
  // zavlib_send_context::destroy, which returns at once.
  if (!context->send_) return nullptr;
  {
    std::lock_guard lock(context->mutex_);
    // Hands over the list with entry 0, the empty route, marked to go out at once.
    context->publish_locked(0);
  }
  send_black_frame(context->send_);
  return context.release();
}

void zavlib_routing_context::destroy(zavlib_routing_context* context) { delete context; }

zavlib_routing_context::~zavlib_routing_context() { zavlib_send_context::destroy(send_); }

std::string zavlib_routing_context::routing_element(const ZAVlib_source_t* target) {
  if (!target) return zav::reference::send::xml_element("zav_routing", {});
  return zav::reference::send::xml_element(
      "zav_routing", {{"name", target->name ? target->name : ""},
                      {"ip", target->url ? target->url : ""},
                      {"version", "embedded_v4"}});
}

void zavlib_routing_context::publish_locked(int index) {
  if (zav::reference::send::sender* s = send_->get_sender())
    s->set_connection_metadata(connection_metadata_, index);
}

void zavlib_routing_context::change(const ZAVlib_source_t* target) {
  std::string element = routing_element(target);
  std::lock_guard lock(mutex_);
  // The element is built before the lock is taken. Only the first entry is replaced; texts
  // appended after it are kept, and entry 0 is sent again.
  connection_metadata_.front() = std::move(element);
  publish_locked(0);
}

void zavlib_routing_context::add_connection_metadata(const ZAVlib_metadata_frame_t* frame) {
  if (!frame || !frame->data || !is_valid_xml(frame->data)) return;
  std::lock_guard lock(mutex_);
  connection_metadata_.emplace_back(frame->data);
  // The index of the new last entry, so only that text goes to receivers already connected. For
  // example, with the routing element and two added texts, the index is 2.
  publish_locked(static_cast<int>(connection_metadata_.size() - 1));
}

void zavlib_routing_context::clear_connection_metadata() {
  std::lock_guard lock(mutex_);
  // Shrinks the list to the routing element alone; -1 means nothing is sent at once.
  connection_metadata_.resize(1);
  publish_locked(-1);
}
