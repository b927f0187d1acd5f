// A send handle and a receive handle of this library connected to each other over 127.0.0.1,
// the receiver given the sender's address so that no discovery takes part, and the UYVY picture
// such tests send through them.
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "support/test_env.h"
#include "zav.h"

namespace zav::test {

class loopback_link {
 public:
  // Makes the send handle `source_name` and a receive handle `receiver_name` connected to it, with
  // TMPDIR pointing at a directory of the link's own. Check made() before using the handles.
  loopback_link(const char* source_name, const char* receiver_name);
  // Destroys what is left: the receive handle first, then the send handle.
  ~loopback_link();
  loopback_link(const loopback_link&) = delete;
  loopback_link& operator=(const loopback_link&) = delete;

  testing::AssertionResult made() const;
  ZAVlib_send_instance_t sender() const { return sender_; }
  ZAVlib_recv_instance_t receiver() const { return receiver_; }
  uint16_t port() const { return port_; }
  // "127.0.0.1:<port>", as the receive handle was given it.
  const std::string& url() const { return url_; }

  // For tests that look at one side after the other has gone.
  void destroy_sender();
  void destroy_receiver();

 private:
  scoped_temp_dir dir_;
  scoped_env tmpdir_{"TMPDIR", dir_.path()};
  ZAVlib_send_instance_t sender_ = nullptr;
  ZAVlib_recv_instance_t receiver_ = nullptr;
  uint16_t port_ = 0;
  std::string url_;
};

// A progressive UYVY picture of `width` x `height` at 30000/1001 with a synthesised timecode,
// reading `picture` (2 * width bytes a line).
ZAVlib_video_frame_v2_t progressive_uyvy(int width, int height, const uint8_t* picture);

}  // namespace zav::test
