// The wire message: the unit every sender-receiver connection carries. A 12-byte header (version,
// type, type-header size, payload size; little-endian), a type-specific header and a payload.
// One message is built per frame and then queued on every connection that takes it, so it is
// reference-counted, its object and payload live in recycled pool blocks, and connections read it
// through a scatter list that points into it: sending copies no payload bytes.
//
// A message is built by one thread and then published; nobody changes it afterwards. Per-connection
// differences travel beside it (see gather_message).
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/block_pool.h"

namespace zav::reference {

using Processing::ZAV::Plugins::Lib::memory::block_pool;

enum message_type : uint16_t {
  message_type_video = 0,
  message_type_audio = 1,
  message_type_metadata = 2,
};

// The header exactly as it travels; kept in this form inside the message so that its bytes go out
// as they stand.
struct __attribute__((packed)) wire_header {
  uint16_t version;  // bits 0-14; bit 15 is written as 0
  uint16_t type;
  uint32_t type_header_size;
  uint32_t payload_size;
};
static_assert(sizeof(wire_header) == 12);
static_assert(std::endian::native == std::endian::little,
              "the wire header is kept in its little-endian wire form");

constexpr uint32_t wire_header_size = 12;

// Bytes a message with this header occupies on the wire.
inline uint64_t wire_size(const wire_header& h) {
  return uint64_t{wire_header_size} + h.type_header_size + h.payload_size;
}

// The version a builder's 0 stands for: video 7, audio 5, metadata 3; 0 for other types.
uint16_t default_version(uint16_t type);
// The type-header size a builder's 0 stands for: video 57 (48 below version 3), audio 33 (24 at
// version 1), metadata 8; 0 for other types.
uint32_t default_type_header_size(uint16_t type, uint16_t version);

// Memory the message does not own; kept alive by the message's owner reference.
struct payload_part {
  const uint8_t* data;
  uint32_t size;
};

// One piece of a gathered message.
struct scatter_piece {
  const uint8_t* data;
  size_t size;
};
using scatter_list = std::vector<scatter_piece>;

// The time one message covers, in seconds, as numerator / denominator.
struct frame_duration_t {
  uint32_t numerator = 1;
  uint32_t denominator = 0;
};

class wire_message {
 public:
  // The builders take the object block from message_pool(). They return null when the message
  // cannot be built: a type other than 0, 1 or 2, sizes whose sum does not fit in 32 bits, or an
  // external part with bytes but no memory. Memory exhaustion throws std::bad_alloc (the object
  // block is given back first). Every message starts with flags 1, 0, 1, 0, 0, 0, 0, frame
  // duration {1, 0} and one reference; a version or type-header size of 0 is the type's default.

  // Payload in its own heap buffer with room for payload_size + slack bytes (metadata builders).
  static wire_message* wire_message_owned(uint16_t type, uint16_t version,
                                          uint32_t type_header_size, uint32_t payload_size,
                                          uint32_t slack);
  // Payload in one block of `pool` with room for payload_size bytes (the encoders).
  static wire_message* wire_message_pooled(uint16_t type, uint16_t version,
                                           uint32_t type_header_size, uint32_t payload_size,
                                           block_pool* pool);
  // Payload made of the caller's parts; `owner` keeps their memory alive until the last release.
  // Empty parts are dropped, so the parts always cover exactly the payload size.
  static wire_message* wire_message_external(uint16_t type, uint16_t version,
                                             uint32_t type_header_size,
                                             std::span<const payload_part> parts,
                                             std::shared_ptr<const void> owner);
  // A received message: version, type and type-header size from the header, an own buffer with
  // room for the header's payload size + slack. The payload starts empty (payload size 0) and
  // grows as it is read in.
  static wire_message* wire_message_from_header(const wire_header& header, uint32_t slack);

  wire_message(const wire_message&) = delete;
  wire_message& operator=(const wire_message&) = delete;

  void add_ref() { references_.fetch_add(1, std::memory_order_relaxed); }
  // The last release destroys the message and returns its blocks to their pools.
  void release();

  // The send queues in which the message waits, so that the sender counts what its process holds
  // with each message once, however many connections it waits on: true when the queue is the
  // first to hold it (enter_queue) or the last to let it go (leave_queue). Ordered, so that what
  // the first counted in comes before what the last counts out, and the count never dips below
  // nothing. queue_holders: how many queues hold it now.
  bool enter_queue() { return queues_.fetch_add(1, std::memory_order_acq_rel) == 0; }
  bool leave_queue() { return queues_.fetch_sub(1, std::memory_order_acq_rel) == 1; }
  uint32_t queue_holders() const { return queues_.load(std::memory_order_acquire); }

  // True when the type header has no bytes or the payload has no storage (pooled without a
  // block; own buffer never given room and no external parts).
  bool storage_missing() const;

  // The payload parts: one for a pooled payload, the external parts otherwise, or else one part
  // over the own buffer (even when empty). Beyond the count: null and 0.
  uint32_t part_count() const;
  const uint8_t* part_data(uint32_t i) const;
  uint32_t part_size(uint32_t i) const;
  const uint8_t* external_part_data(uint32_t i) const;
  uint32_t external_part_size(uint32_t i) const;

  // Grows the payload by n bytes; returns the new bytes, or null when they do not fit (beyond
  // the pooled block's room, a size beyond 32 bits, an own buffer that cannot grow, or a
  // message of external parts). Rewrites the header's payload size.
  uint8_t* extend_payload(uint32_t n);
  // extend_payload(n) and a copy of n bytes; false when they do not fit.
  bool append_payload(const void* src, uint32_t n);
  // Sets the used payload length to n (0 leaves everything as it is and returns null); returns
  // the payload's start, or null when n does not fit.
  uint8_t* resize_payload(uint32_t n);
  // Gives an own payload buffer room for n bytes in all, so that extend_payload up to there does
  // not move it; false when it cannot grow, or for a pooled or external payload.
  bool reserve_payload(uint64_t n);

  wire_header* header() { return &header_; }
  const wire_header* header_const() const { return &header_; }
  const wire_header* header() const { return &header_; }
  const uint8_t* header_data() const { return reinterpret_cast<const uint8_t*>(&header_); }
  static constexpr uint32_t header_size() { return wire_header_size; }

  uint8_t* type_header() { return type_header_.data; }
  const uint8_t* type_header_const() const { return type_header_.data; }
  const uint8_t* type_header() const { return type_header_.data; }
  uint32_t type_header_size() const { return type_header_.length; }

  uint16_t type() const { return header_.type; }
  uint32_t payload_size() const { return header_.payload_size; }
  // Bytes on the wire: 12 + type-header size + payload size, as the header says.
  uint64_t wire_size() const;

  frame_duration_t& frame_duration() { return frame_duration_; }
  const frame_duration_t& frame_duration_const() const { return frame_duration_; }

  // 1 unless the message is one of the library's own control elements.
  uint8_t& flag0() { return flags_[0]; }
  // Compressed pass-through frame.
  uint8_t& flag1() { return flags_[1]; }
  // Key frame.
  uint8_t& flag2() { return flags_[2]; }
  // HDR transfer.
  uint8_t& flag3() { return flags_[3]; }
  // Needs a receiver that takes skip blocks.
  uint8_t& flag4() { return flags_[4]; }
  // Needs a receiver that takes the short DC form.
  uint8_t& flag5() { return flags_[5]; }
  // Protected FourCC.
  uint8_t& flag6() { return flags_[6]; }
  uint8_t flag0() const { return flags_[0]; }
  uint8_t flag1() const { return flags_[1]; }
  uint8_t flag2() const { return flags_[2]; }
  uint8_t flag3() const { return flags_[3]; }
  uint8_t flag4() const { return flags_[4]; }
  uint8_t flag5() const { return flags_[5]; }
  uint8_t flag6() const { return flags_[6]; }

 private:
  // A heap byte buffer that reports failure instead of throwing: a message whose buffer could
  // not be had reports storage_missing and is dropped by its builder.
  struct byte_buffer {
    uint8_t* data = nullptr;
    uint32_t length = 0;
    size_t capacity = 0;
    bool reserve(size_t n);
    bool resize_zeroed(uint32_t n);
    ~byte_buffer();
  };

  wire_message(uint16_t type, uint16_t version, uint32_t type_header_size, uint32_t payload_size,
               uint32_t slack, block_pool* pool, std::span<const payload_part> parts,
               std::shared_ptr<const void> owner);
  ~wire_message();

  template <typename... Args>
  static wire_message* build(Args&&... args);

  uint8_t flags_[7] = {1, 0, 1, 0, 0, 0, 0};
  wire_header header_{};
  byte_buffer type_header_;
  byte_buffer own_payload_;
  block_pool* payload_pool_ = nullptr;
  uint8_t* pooled_payload_ = nullptr;
  uint64_t pooled_length_ = 0;
  uint64_t pooled_room_ = 0;
  std::shared_ptr<const void> owner_;
  std::vector<payload_part> parts_;
  uint32_t external_total_ = 0;
  frame_duration_t frame_duration_;
  std::atomic<uint32_t> references_{1};
  std::atomic<uint32_t> queues_{0};
};

// The pool of every message object.
block_pool& message_pool();

// A counted reference to a message: copying adds a reference, destruction releases one.
class wire_message_ref {
 public:
  wire_message_ref() = default;
  // Takes over a reference the caller holds (a builder's, for instance).
  static wire_message_ref adopt(wire_message* m) { return wire_message_ref(m); }
  // Adds a reference of its own.
  static wire_message_ref share(wire_message* m) {
    if (m) m->add_ref();
    return wire_message_ref(m);
  }
  wire_message_ref(const wire_message_ref& other) : message_(other.message_) {
    if (message_) message_->add_ref();
  }
  wire_message_ref(wire_message_ref&& other) noexcept
      : message_(std::exchange(other.message_, nullptr)) {}
  wire_message_ref& operator=(wire_message_ref other) noexcept {
    std::swap(message_, other.message_);
    return *this;
  }
  ~wire_message_ref() { reset(); }

  void reset() {
    if (message_) std::exchange(message_, nullptr)->release();
  }
  // Hands the reference to the caller.
  wire_message* detach() { return std::exchange(message_, nullptr); }
  wire_message* get() const { return message_; }
  wire_message* operator->() const { return message_; }
  wire_message& operator*() const { return *message_; }
  explicit operator bool() const { return message_ != nullptr; }

 private:
  explicit wire_message_ref(wire_message* m) : message_(m) {}
  wire_message* message_ = nullptr;
};

// Blocks that, when not empty, take the place of a message's header or type header on one
// connection (an older receiver gets a lower version and a shorter type header). The payload is
// always the message's own.
struct wire_replacements {
  std::span<const uint8_t> header;
  std::span<const uint8_t> type_header;
};

// The header a connection sends: the replacement when there is one of 12 bytes, else the
// message's own; null for a replacement of any other length.
const wire_header* chosen_header(const wire_message& message, const wire_replacements& r);

// The scatter list of a message as one connection sends it: the header, the type header of the
// chosen header's type-header size, then the payload of its payload size. False, with an empty
// list, when the pieces do not hold what the chosen header declares: sending them would put a
// stream out of step or read beyond a block.
bool gather_message(const wire_message& message, const wire_replacements& r, scatter_list& out);

// The messages built for one frame, handed to the sender's fan-out. Video: slots 0-1 the
// full-quality variant (key frame, other frame), slots 2-3 the low-quality one; audio and metadata
// use slot 0.
struct buffer_pack {
  uint16_t type = 0;
  bool owns = true;
  wire_message* slots[4] = {};

  buffer_pack(uint16_t type, bool owns) : type(type), owns(owns) {}
  buffer_pack(const buffer_pack&) = delete;
  buffer_pack& operator=(const buffer_pack&) = delete;
  // Releases, when it owns them, the slots its type uses.
  ~buffer_pack();

  // Type 0, owning, all slots empty; releases nothing.
  void clear();
  bool has_message() const;
};

}  // namespace zav::reference
