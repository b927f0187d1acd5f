// What the FFmpeg decoders remember of each packet they sent, to give every decoded frame the
// timing and metadata of its own input frame. Frames leave a decoder in presentation order and
// carry the presentation time of the packet that held them (a frame's decoding time is that of
// the packet that released it, another frame's when pictures are reordered), so records are
// matched by presentation time: a frame takes the oldest record with its time, and records with
// an earlier time are dropped, since their frames have gone by. A record stays while later
// frames of the same time may come; at most `max_records` are kept, the oldest going first, so
// a stream whose frames never come out cannot grow the list.
//
// A matched record's metadata text stays where it is until the record is dropped: by a later
// match with a greater time, by the bound, or with the list.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>

namespace Processing::ZAV::Codecs::details {

struct ffmpeg_frame_record {
  int64_t key = 0;  // the packet's presentation time
  int64_t timecode = 0;
  int64_t timestamp = 0;
  std::unique_ptr<char[]> metadata;  // null when the input had none
};

class ffmpeg_frame_records {
 public:
  static constexpr size_t max_records = 64;

  // Appends a record, with a copy of `metadata` when given. May throw std::bad_alloc (the copy is
  // made before the list changes).
  void append(int64_t key, int64_t timecode, int64_t timestamp, const char* metadata) {
    ffmpeg_frame_record r;
    r.key = key;
    r.timecode = timecode;
    r.timestamp = timestamp;
    if (metadata) {
      const size_t n = std::strlen(metadata) + 1;
      r.metadata = std::make_unique<char[]>(n);
      std::memcpy(r.metadata.get(), metadata, n);
    }
    if (records_.size() >= max_records) records_.pop_front();
    records_.push_back(std::move(r));
  }

  // The record of a frame with this presentation time, or null; drops the records of earlier
  // times.
  const ffmpeg_frame_record* match(int64_t pts) {
    std::erase_if(records_, [pts](const ffmpeg_frame_record& r) { return r.key < pts; });
    for (const ffmpeg_frame_record& r : records_)
      if (r.key == pts) return &r;
    return nullptr;
  }

  // Drops the newest record (its packet was refused after all).
  void drop_newest() {
    if (!records_.empty()) records_.pop_back();
  }

  size_t size() const { return records_.size(); }

 private:
  std::deque<ffmpeg_frame_record> records_;
};

}  // namespace Processing::ZAV::Codecs::details
