// Texts a plug-in delivers to the plug-in-backed receiver: any bytes as a metadata frame, with a
// description that may claim another length than the one lent, through the recording-reply and
// capability readers and the text queue, then captured back. The captured text must be
// terminated within what was lent.
//
// Input: one byte choosing the element prefix ("<vlm_record", "<zav_capabilities" or none), a
// byte that changes the described length, then the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "recv/receiver_plugin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zav::reference::recv::receiver_plugin;
  if (size < 2) return 0;
  static const char* const prefixes[] = {"<vlm_record", "<zav_capabilities", ""};
  std::string text = prefixes[data[0] % 3];
  text.append(reinterpret_cast<const char*>(data + 2), size - 2);

  zav::reference::recv::receiver_settings settings;
  const bool streams[3] = {true, true, true};
  // Without a url no plug-in is asked: the callbacks work all the same.
  receiver_plugin receiver("fuzz", nullptr, 0, nullptr, &settings, streams);
  metadata_desc_t desc{0, uint32_t(text.size()), 0};
  char* buffer = nullptr;
  void* frame = receiver.alloc_metadata(&desc, &buffer);
  if (!buffer) return 0;
  std::memcpy(buffer, text.data(), text.size());
  desc.length = uint32_t(text.size()) + (data[1] & 0x7F) - 0x40;
  receiver.on_metadata(frame, false, &desc);

  ZAVlib_metadata_frame_t captured{};
  while (receiver.capture_v3(nullptr, nullptr, &captured, 0) == ZAVLIB_FRAME_TYPE_STATUS_CHANGE) {
  }
  if (captured.data) {
    if (std::strlen(captured.data) > text.size()) std::abort();
    delete[] captured.data;
  }
  char* web = receiver.get_web_control();
  receiver_plugin::free_string(web);
  ZAVlib_recv_recording_times_t times{};
  receiver.recording_get_times(&times);
  return 0;
}
