// What a sender tells its owner (the send handle): metadata and tally from receivers, the number
// of connections and of receivers per stream, the codec options all receivers accept, and keyframe
// requests. Called on the sender's threads; every default body does nothing.
#pragma once

#include <cstdint>

namespace zav::reference::send {

class callbacks {
 public:
  // A metadata text a receiver sent, with the timecode of its message.
  virtual void on_metadata(const int64_t* timecode, const char* xml) { (void)timecode, (void)xml; }
  // The tally combined over every receiver and the owner's own.
  virtual void on_tally(bool on_program, bool on_preview) { (void)on_program, (void)on_preview; }
  virtual void on_connection_count(int connections) { (void)connections; }
  virtual void on_stream_demand(int low_quality_video, int high_quality_video, int audio) {
    (void)low_quality_video, (void)high_quality_video, (void)audio;
  }
  virtual void on_codec_options(bool skip_block, bool short_dc) { (void)skip_block, (void)short_dc; }
  // 0 the proxy stream, 1 the full stream, 2 both.
  virtual void on_keyframe_request(int variant) { (void)variant; }

 protected:
  virtual ~callbacks() = default;
};

}  // namespace zav::reference::send
