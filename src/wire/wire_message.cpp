/*
 * Implements the reference-counted wire message. The builders validate the type and sizes, then
 * construct the object in a block from the process-wide message pool. The payload lives in one of
 * three places: a realloc-grown own buffer, one block from a caller's pool, or caller-owned parts
 * kept alive by `owner`. Every payload change rewrites the header's payload size. gather_message
 * pairs a message with one connection's replacements and checks the resulting scatter list against
 * the chosen header. buffer_pack releases only the slots its type uses.
 */
#include "wire/wire_message.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace zav::reference {

namespace {
// This is held in 64 bits so that sums of two 32-bit sizes can be compared without wrapping.
constexpr uint64_t max_u32 = std::numeric_limits<uint32_t>::max();
}

uint16_t default_version(uint16_t type) {
  switch (type) {
    case message_type_video:
      return 7;
    case message_type_audio:
      return 5;
    case message_type_metadata:
      return 3;
    default:
      return 0;
  }
}

uint32_t default_type_header_size(uint16_t type, uint16_t version) {
  // Bit 15 is masked, so a version with that bit set gets the same default size as without it.
  const uint16_t v = version & 0x7fff;
  switch (type) {
    case message_type_video:
      return v >= 3 ? 57 : 48;
    case message_type_audio:
      return v >= 2 ? 33 : 24;
    case message_type_metadata:
      return 8;
    default:
      return 0;
  }
}

block_pool& message_pool() {
  static Processing::ZAV::Plugins::Lib::memory::process_block_pool pool;
  return pool.get();
}

// ---------------------------------------------------------------------------------------------
// byte_buffer

bool wire_message::byte_buffer::reserve(size_t n) {
  // The buffer never shrinks; a request within the capacity succeeds without touching the data.
  if (n <= capacity) return true;
  // realloc of a null pointer allocates. On failure the old block and its bytes stay as they were.
  void* grown = std::realloc(data, n);
  if (!grown) return false;
  data = static_cast<uint8_t*>(grown);
  capacity = n;
  return true;
}

bool wire_message::byte_buffer::resize_zeroed(uint32_t n) {
  if (!reserve(n)) return false;
  // Only bytes beyond the old length are zeroed. Shrinking just lowers the length.
  if (n > length) std::memset(data + length, 0, n - length);
  length = n;
  return true;
}

wire_message::byte_buffer::~byte_buffer() {
  std::free(data);
}

// ---------------------------------------------------------------------------------------------
// construction and release

wire_message::wire_message(uint16_t type, uint16_t version, uint32_t type_header_size,
                           uint32_t payload_size, uint32_t slack, block_pool* pool,
                           std::span<const payload_part> parts, std::shared_ptr<const void> owner)
    : payload_pool_(pool), owner_(std::move(owner)) {
  // A nonzero payload size selects the pooled block or the own buffer. A size of 0 selects the
  // external parts, if there are any.
  if (payload_size != 0) {
    // The room is computed in 64 bits: payload 1000 with slack 64 gives 1064 bytes.
    const uint64_t room = uint64_t{payload_size} + slack;
    if (pool) {
      // A null block here surfaces later through storage_missing.
      pooled_payload_ = static_cast<uint8_t*>(pool->allocate(room, 8));
      pooled_room_ = room;
    } else {
      own_payload_.reserve(room);  // a failure shows as storage_missing
    }
  } else if (!parts.empty()) {
    parts_.reserve(parts.size());
    for (const payload_part& part : parts) {
      // Empty parts are not kept, but the total still counts every size, so dropping them changes
      // nothing.
      if (part.size != 0) parts_.push_back(part);
      external_total_ += part.size;  // the builder checked that the sum fits
    }
  }

  header_.type = type;
  // This is the external total, which is 0 for owned and pooled payloads; those grow later through
  // extend_payload or resize_payload.
  header_.payload_size = external_total_;
  // The version is settled first because the default type-header size depends on it.
  header_.version = version != 0 ? version : default_version(type);
  header_.type_header_size =
      type_header_size != 0 ? type_header_size : default_type_header_size(type, header_.version);
  // The type header is zero-filled. If allocation fails its length stays 0, which storage_missing
  // reports.
  type_header_.resize_zeroed(header_.type_header_size);
}

wire_message::~wire_message() {
  // Only the pooled block needs handing back by hand; the byte buffers free themselves and owner_
  // is dropped by member destruction.
  if (pooled_payload_) payload_pool_->release(pooled_payload_);
}

template <typename... Args>
wire_message* wire_message::build(Args&&... args) {
  block_pool& pool = message_pool();
  void* block = pool.allocate(sizeof(wire_message), alignof(wire_message));
  try {
    // The constructor can throw std::bad_alloc from the parts vector. The block goes back to the
    // pool before the exception propagates.
    return new (block) wire_message(std::forward<Args>(args)...);
  } catch (...) {
    pool.release(block);
    throw;
  }
}

void wire_message::release() {
  // The acq_rel ordering makes every other holder's writes visible to the thread that drops the
  // last reference before it destroys the message.
  if (references_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // The object was built with placement new, so it is destroyed explicitly and its block is then
  // returned to the pool.
  this->~wire_message();
  message_pool().release(this);
}

namespace {
bool buildable(uint16_t type) {
  return type <= message_type_metadata;
}
}  // namespace

wire_message* wire_message::wire_message_owned(uint16_t type, uint16_t version,
                                               uint32_t type_header_size, uint32_t payload_size,
                                               uint32_t slack) {
  // The room must fit in 32 bits: a payload of 0xFFFFFFF0 plus slack 32 is refused.
  if (!buildable(type) || uint64_t{payload_size} + slack > max_u32) return nullptr;
  return build(type, version, type_header_size, payload_size, slack, nullptr,
               std::span<const payload_part>{}, std::shared_ptr<const void>{});
}

wire_message* wire_message::wire_message_pooled(uint16_t type, uint16_t version,
                                                uint32_t type_header_size, uint32_t payload_size,
                                                block_pool* pool) {
  // With a null pool the constructor would fall back to an own buffer, so a null pool is refused
  // here.
  if (!buildable(type) || !pool) return nullptr;
  return build(type, version, type_header_size, payload_size, 0u, pool,
               std::span<const payload_part>{}, std::shared_ptr<const void>{});
}

wire_message* wire_message::wire_message_external(uint16_t type, uint16_t version,
                                                  uint32_t type_header_size,
                                                  std::span<const payload_part> parts,
                                                  std::shared_ptr<const void> owner) {
  if (!buildable(type)) return nullptr;
  uint64_t total = 0;
  for (const payload_part& part : parts) {
    // A part with bytes but a null pointer is refused. A null part of size 0 is accepted and later
    // dropped.
    if (part.size != 0 && !part.data) return nullptr;
    total += part.size;
  }
  // Summing in 64 bits keeps the constructor's 32-bit external total from wrapping.
  if (total > max_u32) return nullptr;
  // Passing a payload size of 0 sends the constructor into its parts branch.
  return build(type, version, type_header_size, 0u, 0u, nullptr, parts, std::move(owner));
}

wire_message* wire_message::wire_message_from_header(const wire_header& header, uint32_t slack) {
  const wire_header h = header;  // the packed source may be unaligned
  // The header's payload size becomes room, not length: a header declaring 5000 with slack 64
  // gives 5064 bytes of room and payload_size() 0 until bytes are read in.
  return wire_message_owned(h.type, h.version, h.type_header_size, h.payload_size, slack);
}

// ---------------------------------------------------------------------------------------------
// payload

bool wire_message::storage_missing() const {
  if (type_header_.length == 0) return true;
  if (payload_pool_) return pooled_payload_ == nullptr;
  // No parts and an own buffer with neither length nor capacity means no reservation ever
  // succeeded.
  return parts_.empty() && external_total_ == 0 && own_payload_.length == 0 &&
         own_payload_.capacity == 0;
}

uint32_t wire_message::part_count() const {
  // A pooled payload is always one part, even while its length is 0.
  if (payload_pool_) return 1;
  // Without external parts, the own buffer counts as the single part.
  return parts_.empty() ? 1 : static_cast<uint32_t>(parts_.size());
}

const uint8_t* wire_message::part_data(uint32_t i) const {
  if (payload_pool_) return i == 0 ? pooled_payload_ : nullptr;
  return external_part_data(i);
}

uint32_t wire_message::part_size(uint32_t i) const {
  if (payload_pool_) return i == 0 ? static_cast<uint32_t>(pooled_length_) : 0;
  return external_part_size(i);
}

const uint8_t* wire_message::external_part_data(uint32_t i) const {
  if (!parts_.empty()) return i < parts_.size() ? parts_[i].data : nullptr;
  return i == 0 ? own_payload_.data : nullptr;
}

uint32_t wire_message::external_part_size(uint32_t i) const {
  if (!parts_.empty()) return i < parts_.size() ? parts_[i].size : 0;
  return i == 0 ? own_payload_.length : 0;
}

uint8_t* wire_message::extend_payload(uint32_t n) {
  if (payload_pool_) {
    // A pooled block never grows. Its length and room are 64-bit, so the sum cannot wrap.
    if (!pooled_payload_ || pooled_length_ + n > pooled_room_) return nullptr;
    uint8_t* const added = pooled_payload_ + pooled_length_;
    pooled_length_ += n;
    // Keeping the header in step lets gather_message's total check pass.
    header_.payload_size = static_cast<uint32_t>(pooled_length_);
    return added;
  }
  // The payload of an external message is its parts; bytes added elsewhere would never be sent
  // while the header counted them.
  if (!parts_.empty() || external_total_ != 0) return nullptr;
  const uint64_t length = uint64_t{own_payload_.length} + n;
  // reserve grows to exactly the new length and may move the buffer, which invalidates pointers
  // returned earlier. reserve_payload avoids repeated moves.
  if (length > max_u32 || !own_payload_.reserve(length)) return nullptr;
  uint8_t* const added = own_payload_.data + own_payload_.length;
  own_payload_.length = static_cast<uint32_t>(length);
  header_.payload_size = own_payload_.length;
  return added;
}

bool wire_message::append_payload(const void* src, uint32_t n) {
  uint8_t* const dst = extend_payload(n);
  if (!dst) return false;
  // With n of 0 the copy is skipped, so `src` may then be null.
  if (n != 0) std::memcpy(dst, src, n);
  return true;
}

uint8_t* wire_message::resize_payload(uint32_t n) {
  if (n == 0) return nullptr;
  if (payload_pool_) {
    // The length may move either way within the block's room; the bytes are kept.
    if (!pooled_payload_ || n > pooled_room_) return nullptr;
    pooled_length_ = n;
    header_.payload_size = n;
    return pooled_payload_;
  }
  // Growth through reserve leaves the new bytes uninitialized.
  if (!parts_.empty() || external_total_ != 0 || !own_payload_.reserve(n)) return nullptr;
  own_payload_.length = n;
  header_.payload_size = n;
  return own_payload_.data;
}

bool wire_message::reserve_payload(uint64_t n) {
  if (payload_pool_ || !parts_.empty() || external_total_ != 0) return false;
  // n may reach the 32-bit maximum plus 64 bytes.
  return n <= max_u32 + uint64_t{64} && own_payload_.reserve(static_cast<size_t>(n));
}

uint64_t wire_message::wire_size() const {
  return reference::wire_size(header_);
}

// ---------------------------------------------------------------------------------------------
// gathering

const wire_header* chosen_header(const wire_message& message, const wire_replacements& r) {
  if (r.header.empty()) return message.header();
  if (r.header.size() != wire_header_size) return nullptr;
  // Only exactly 12 bytes are accepted. The packed struct has alignment 1, so any address serves.
  return reinterpret_cast<const wire_header*>(r.header.data());
}

bool gather_message(const wire_message& message, const wire_replacements& r, scatter_list& out) {
  out.clear();
  const wire_header* header = chosen_header(message, r);
  if (!header) return false;
  // The sizes come from the chosen header. A replacement declaring 48 sends only the first 48
  // bytes of a 57-byte type header.
  const uint32_t type_header_size = header->type_header_size;
  const uint32_t payload_size = header->payload_size;

  out.push_back({reinterpret_cast<const uint8_t*>(header), wire_header_size});

  const uint8_t* type_header = message.type_header();
  size_t type_header_room = message.type_header_size();
  if (!r.type_header.empty()) {
    type_header = r.type_header.data();
    type_header_room = r.type_header.size();
  }
  // A declared size beyond the available bytes would read past the block, so the list is emptied
  // and false returned.
  if (type_header_room < type_header_size) {
    out.clear();
    return false;
  }
  if (type_header_size != 0) out.push_back({type_header, type_header_size});

  uint64_t total = 0;
  for (uint32_t i = 0; i < message.part_count(); ++i) {
    const uint8_t* data = message.part_data(i);
    const uint32_t size = message.part_size(i);
    // The loop stops at the first null or empty part, so an empty own buffer or an unfilled pooled
    // block adds no piece.
    if (!data || size == 0) break;
    out.push_back({data, size});
    total += size;
  }
  // For example, a header declaring 100 payload bytes over parts totalling 120 fails here.
  if (total != payload_size) {
    out.clear();
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// buffer_pack

namespace {
// Video uses four slots (two variants, each as key frame and other frame), while audio and
// metadata use one each. Unknown types use none, so nothing is released or found for them.
int slots_used(uint16_t type) {
  switch (type) {
    case message_type_video:
      return 4;
    case message_type_audio:
    case message_type_metadata:
      return 1;
    default:
      return 0;
  }
}
}  // namespace

buffer_pack::~buffer_pack() {
  // A pack that does not own its slots only borrows them and releases nothing.
  if (!owns) return;
  for (int i = 0; i < slots_used(type); ++i) {
    if (slots[i]) slots[i]->release();
  }
}

void buffer_pack::clear() {
  type = 0;
  owns = true;
  // Pointers are dropped without release. With all slots null, type 0's four slots hold nothing
  // for the destructor.
  for (auto& slot : slots) slot = nullptr;
}

bool buffer_pack::has_message() const {
  for (int i = 0; i < slots_used(type); ++i) {
    // Only the slots the type uses are examined; anything left in the others does not count.
    if (slots[i]) return true;
  }
  return false;
}

}  // namespace zav::reference
