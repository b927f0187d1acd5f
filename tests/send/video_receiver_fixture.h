// A send handle's tests with receivers that take video: each test runs with its own temporary
// directory, so that the names the handles claim do not meet those of other tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "receiver_peer.h"
#include "send/connection.h"
#include "send/send_context.h"
#include "support/eventually.h"
#include "support/test_env.h"
#include "zav.h"

namespace zav::test {

class video_receiver_fixture : public ::testing::Test {
 protected:
  scoped_temp_dir temp;
  scoped_env tmpdir{"TMPDIR", temp.path()};

  // A receiver that speaks the current versions and takes video of one quality.
  static std::unique_ptr<receiver_peer> connect(uint16_t port, const char* quality) {
    auto peer = std::make_unique<receiver_peer>(port);
    peer->send_metadata("<zav_version text=\"3\" video=\"7\" audio=\"5\" sdk=\"6.3.2.0\"/>");
    peer->send_metadata(std::string("<zav_video quality=\"") + quality + "\"/>");
    peer->send_metadata("<zav_enabled_streams video=\"true\" audio=\"false\"/>");
    return peer;
  }

  // Waits until `count` receivers take video at `version`.
  static bool video_receivers(zavlib_send_context* h, int count, int version = 7) {
    return eventually([&] {
      int on = 0;
      h->get_sender()->get_server()->for_each_connection(
          [&](zav::reference::send::connection& c) {
            const auto s = c.state();
            on += s.video_on && s.video_version == version;
          });
      return on == count;
    });
  }

  // The next video message, skipping the others; none when nothing came for `timeout_ms`.
  static std::optional<peer_message> next_video(receiver_peer& peer, int timeout_ms = 10000) {
    for (;;) {
      auto m = peer.read(timeout_ms);
      if (!m || m->type == 0) return m;
    }
  }
};

// A progressive or field UYVY picture of gradients into `picture`, with synthesised timecode.
inline ZAVlib_video_frame_v2_t uyvy_frame(std::vector<uint8_t>& picture, int w, int h,
                                          int field_mode) {
  picture.assign(size_t(2) * w * h, 0);
  for (size_t i = 0; i < picture.size(); ++i)
    picture[i] = static_cast<uint8_t>(i % 2 ? (i / 7) : 128);
  ZAVlib_video_frame_v2_t f{w, h, ZAVLIB_FOURCC('U', 'Y', 'V', 'Y'), 30000, 1001, 0, field_mode,
                            ZAVLIB_SYNTHESIZE_TIMECODE, picture.data(), 0, "<frame/>", 0};
  return f;
}

}  // namespace zav::test
