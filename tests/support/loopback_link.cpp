/*
 * Builds a connected send/receive pair on the loopback address. The constructor creates the
 * sender, reads its port from the send context behind the handle, and gives the receiver that
 * port's address, so no discovery is involved. Teardown runs through the two destroy methods,
 * which also guard against destroying a handle twice.
 */
#include "support/loopback_link.h"

#include "send/send_context.h"

namespace zav::test {

loopback_link::loopback_link(const char* source_name, const char* receiver_name) {
  const ZAVlib_send_create_t send_settings = {source_name, nullptr, false, false};
  sender_ = ZAVlib_send_create(&send_settings);
  // When the sender fails, no receiver is made and made() reports the missing send handle.
  if (!sender_) return;
  // The opaque send handle is the library's send context, which is why this cast can read the
  // listening port.
  port_ = reinterpret_cast<zavlib_send_context*>(sender_)->get_port();
  url_ = "127.0.0.1:" + std::to_string(port_);
  // The receiver is given the sender's own source name together with the direct address.
  const ZAVlib_recv_create_v3_t recv_settings = {
      {ZAVlib_send_get_source_name(sender_)->name, url_.c_str()}, 100, 100, true, receiver_name};
  receiver_ = ZAVlib_recv_create_v3(&recv_settings);
}

loopback_link::~loopback_link() {
  destroy_receiver();
  destroy_sender();
}

testing::AssertionResult loopback_link::made() const {
  if (!sender_) return testing::AssertionFailure() << "no send handle";
  if (!receiver_) return testing::AssertionFailure() << "no receive handle for " << url_;
  return testing::AssertionSuccess();
}

void loopback_link::destroy_sender() {
  if (sender_) ZAVlib_send_destroy(sender_);
  // Clearing the handle lets the destructor call this again after a test has already destroyed it.
  sender_ = nullptr;
}

void loopback_link::destroy_receiver() {
  if (receiver_) ZAVlib_recv_destroy(receiver_);
  receiver_ = nullptr;
}

ZAVlib_video_frame_v2_t progressive_uyvy(int width, int height, const uint8_t* picture) {
  ZAVlib_video_frame_v2_t frame{};
  frame.width = width;
  frame.height = height;
  frame.fourcc = ZAVLIB_FOURCC('U', 'Y', 'V', 'Y');
  frame.rate_numerator = 30000;
  frame.rate_denominator = 1001;
  frame.field_mode = ZAVLIB_FRAME_FORMAT_PROGRESSIVE;
  frame.timecode = ZAVLIB_SYNTHESIZE_TIMECODE;
  frame.data = picture;
  // UYVY packs two bytes per pixel, so a 1920-wide line is 3840 bytes.
  frame.stride_or_size = 2 * width;
  return frame;
}

}  // namespace zav::test
