/*
 * Exercises the framing reader end to end: messages are built, turned by gather_message into the
 * bytes a peer would see, and read back with read_message from a memory_source. The tests cover
 * round trips, header rules for each read_role, caps taken from read_limits, how much the reader
 * asks for before bytes arrive, truncated streams and random input. Most tests end by checking
 * that the message pool's system blocks all sit in its cache, so any message or payload block
 * still held shows as a mismatch.
 */
#include "wire/message_framing.h"

#include "codec/kestrel/kestrel_codec_settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace zav::reference;

// Builds a raw 12-byte header by copying a wire_header's memory, so the fields keep the struct's
// order and the build's byte order; tests then overwrite or pad it to form streams no builder
// would produce.
std::vector<uint8_t> header_bytes(uint16_t version, uint16_t type, uint32_t type_header_size,
                                  uint32_t payload_size) {
  const wire_header h{version, type, type_header_size, payload_size};
  std::vector<uint8_t> bytes(12);
  // Copies exactly 12 bytes, the header size the reader asks for first in the recording tests
  // below.
  std::memcpy(bytes.data(), &h, 12);
  return bytes;
}

// The bytes of a message as it travels.
std::vector<uint8_t> flatten(const wire_message& m) {
  scatter_list list;
  // No replacement blocks are passed, so the message's own header and type header are used; a
  // refused gather leaves the list empty and this returns no bytes.
  EXPECT_TRUE(gather_message(m, {}, list));
  std::vector<uint8_t> bytes;
  // Pieces are joined in list order: header, then type header, then each payload part.
  for (const auto& piece : list) bytes.insert(bytes.end(), piece.data, piece.data + piece.size);
  return bytes;
}

void expect_pool_settled() {
  // Equal counts mean every block taken from the system has come back, so no message object is
  // outstanding.
  EXPECT_EQ(message_pool().system_blocks(), int64_t{message_pool().cached_blocks()});
}

// Three messages of different types share one stream; each must come back in order with its own
// tag byte and payload, and the stream then ends cleanly.
TEST(message_framing, reads_back_what_was_gathered) {
  std::vector<uint8_t> stream;
  for (uint16_t type : {message_type_video, message_type_audio, message_type_metadata}) {
    // Version 0 and type-header size 0 take the builder's defaults for the type; 10 is the payload
    // room and the last 0 the slack.
    wire_message_ref m =
        wire_message_ref::adopt(wire_message::wire_message_owned(type, 0, 0, 10, 0));
    // Tags the first type-header byte with the type, so a message read into the wrong slot fails
    // the check below.
    m->type_header()[0] = static_cast<uint8_t>(0xA0 + type);
    m->append_payload("0123456789", 10);
    const auto bytes = flatten(*m);
    stream.insert(stream.end(), bytes.begin(), bytes.end());
  }
  memory_source source(stream.data(), stream.size());
  for (uint16_t type : {message_type_video, message_type_audio, message_type_metadata}) {
    // from_sender applies the rules a receiver uses on a sender's stream, which accept all three
    // types.
    const read_outcome out = read_message(source, read_role::from_sender);
    ASSERT_EQ(read_status::message, out.status);
    wire_message_ref m = wire_message_ref::adopt(out.message);
    EXPECT_EQ(type, m->type());
    EXPECT_EQ(0xA0 + type, m->type_header()[0]);
    EXPECT_EQ(10u, m->payload_size());
    EXPECT_EQ(0, std::memcmp("0123456789", m->part_data(0), 10));
  }
  // Once the source is exhausted between messages the status is closed, not refused.
  EXPECT_EQ(read_status::closed, read_message(source, read_role::from_sender).status);
  expect_pool_settled();
}

// Each row pairs a header with a role; the rows show a receiver's stream must carry type 2 with a
// type header of 8 to 1024 bytes and a payload of 1 byte to 16 MiB, while a sender's type header
// must reach a minimum per type (video 48, audio 24, metadata 8).
TEST(message_framing, refuses_headers_that_break_the_rules) {
  // expected defaults to refused, so only rows meant to pass name a status.
  struct row {
    const char* what;
    read_role role;
    std::vector<uint8_t> header;
    read_status expected = read_status::refused;
  };
  const uint32_t mib = 1u << 20;
  // get and post start from a valid header; their first four bytes are then replaced with request
  // text, which lands in the version and type fields.
  std::vector<uint8_t> get = header_bytes(1, 2, 8, 4), post = get;
  std::memcpy(get.data(), "GET ", 4);
  std::memcpy(post.data(), "POST", 4);
  const auto receiver = read_role::from_receiver;
  const auto sender = read_role::from_sender;
  const auto accepted = read_status::message;
  // The bit-15 rows show 0x8000 refused in both roles and 0x8001 accepted, so a version whose low
  // 15 bits are zero is treated as version 0.
  const row rows[] = {
      // What a sender takes from a receiver.
      {"GET", receiver, get},
      {"POST", receiver, post},
      {"version 0", receiver, header_bytes(0, 2, 8, 4)},
      {"version 0 with bit 15", receiver, header_bytes(0x8000, 2, 8, 4)},
      {"video from a receiver", receiver, header_bytes(7, 0, 57, 4)},
      {"audio from a receiver", receiver, header_bytes(5, 1, 33, 4)},
      {"type header 7", receiver, header_bytes(1, 2, 7, 4)},
      {"type header 1025", receiver, header_bytes(1, 2, 1025, 4)},
      {"payload over 16 MiB", receiver, header_bytes(1, 2, 8, 16 * mib + 1)},
      {"empty payload", receiver, header_bytes(1, 2, 8, 0)},
      {"type header 8", receiver, header_bytes(1, 2, 8, 4), accepted},
      {"type header 1024", receiver, header_bytes(1, 2, 1024, 4), accepted},
      // What a receiver takes from a sender.
      {"unknown type", sender, header_bytes(1, 3, 8, 4)},
      {"metadata type header 1025", sender, header_bytes(3, 2, 1025, 4)},
      {"metadata payload over 16 MiB", sender, header_bytes(3, 2, 8, 16 * mib + 1)},
      {"video type header beyond its text", sender, header_bytes(7, 0, 1024 + 16 * mib + 1, 4)},
      {"video payload over its cap", sender, header_bytes(7, 0, 57, max_media_payload + 1)},
      {"audio payload over its cap", sender, header_bytes(5, 1, 33, 0xFFFFFFFFu)},
      // A sender's 0 is not a builder's "use the default": nothing is rebuilt from it.
      {"version 0 from a sender", sender, header_bytes(0, 0, 57, 4)},
      {"metadata version 0 from a sender", sender, header_bytes(0x8000, 2, 8, 4)},
      {"video type header 0", sender, header_bytes(7, 0, 0, 4)},
      {"video type header 47", sender, header_bytes(7, 0, 47, 4)},
      {"audio type header 23", sender, header_bytes(5, 1, 23, 4)},
      {"metadata type header 7", sender, header_bytes(3, 2, 7, 4)},
      {"video type header 48", sender, header_bytes(7, 0, 48, 4), accepted},
      {"audio type header 24", sender, header_bytes(5, 1, 24, 4), accepted},
      {"metadata type header 8", sender, header_bytes(3, 2, 8, 4), accepted},
      {"version with bit 15", sender, header_bytes(0x8001, 2, 8, 4), accepted},
      {"empty video payload", sender, header_bytes(7, 0, 57, 0), accepted},
  };
  for (const row& r : rows) {
    std::vector<uint8_t> stream = r.header;
    // 2000 padding bytes follow each header, so a reader that went past the header on refusal
    // would show it in remaining().
    stream.resize(stream.size() + 2000, 'x');
    memory_source source(stream.data(), stream.size());
    const read_outcome out = read_message(source, r.role);
    EXPECT_EQ(r.expected, out.status) << r.what;
    // Accepted rows hand back a message that must be released before the pool check below.
    if (out.message) out.message->release();
    if (r.expected == read_status::refused) {
      // A refusal always carries a reason string.
      EXPECT_NE(nullptr, out.reason) << r.what;
      EXPECT_EQ(2000u, source.remaining()) << r.what << ": nothing past the header is read";
    }
    // Nothing is held: no message object is outstanding.
    EXPECT_EQ(message_pool().system_blocks(), int64_t{message_pool().cached_blocks()}) << r.what;
  }
  expect_pool_settled();
}

// The media cap follows from the largest frame the library writes: an 8K picture with alpha,
// whose Kestrel frame may take 200 MB (noise at quality 98 already gives about 64 MB).
TEST(message_framing, the_largest_frame_fits_under_the_caps) {
  using Processing::ZAV::Codecs::kestrel_max_compressed_size;
  // The shared constant must equal the codec's bound for a 7680 by 4320 frame with alpha, so a
  // change in either side fails here.
  EXPECT_EQ(uint64_t(kestrel_max_compressed_size(7680, 4320, true)), largest_frame_bytes);
  EXPECT_GE(kestrel_max_compressed_size(7680, 4320, true), 200'000'000);
  const auto largest = static_cast<uint32_t>(largest_frame_bytes);
  for (uint16_t type : {message_type_video, message_type_audio}) {
    // check_header returns a reason only on refusal; nullptr means a sender may declare the
    // largest frame with 4096 bytes of text after the 57-byte fixed part, or a payload at
    // max_media_payload, under the default limits.
    EXPECT_EQ(nullptr, check_header({7, type, 57 + 4096, largest}, read_role::from_sender, {}));
    EXPECT_EQ(nullptr,
              check_header({7, type, 57, max_media_payload}, read_role::from_sender, {}));
  }
}

// Records the size of every read it serves.
class recording_source final : public byte_source {
 public:
  recording_source(const uint8_t* data, size_t size) : inner_(data, size) {}
  bool read_exact(uint8_t* dst, size_t n, bool between_messages) override {
    reads.push_back(n);
    return inner_.read_exact(dst, n, between_messages);
  }
  std::vector<size_t> reads;

 private:
  memory_source inner_;
};

// A header that declares the largest sizes, then a few bytes: the reader asks for (and gives
// room to) no more than it may read ahead of what has arrived, and ends with the stream.
TEST(message_framing, declared_sizes_cost_nothing_until_their_bytes_come) {
  // The reader's largest single request, used as the unit of the expected read lists.
  const size_t mib = read_ahead_bytes;
  const struct {
    uint32_t type_header;
    std::vector<size_t> reads;
  } cases[] = {{57, {12, 57, mib}}, {max_type_header + max_metadata_text, {12, mib}}};
  for (const auto& c : cases) {
    auto stream = header_bytes(7, 0, c.type_header, max_media_payload);
    stream.resize(stream.size() + 100, 'x');
    recording_source source(stream.data(), stream.size());
    EXPECT_EQ(read_status::closed, read_message(source, read_role::from_sender).status);
    EXPECT_EQ(c.reads, source.reads) << c.type_header;
  }
  // A whole message of more than one step: the reads double, and the bytes arrive intact.
  const auto payload_size = static_cast<uint32_t>(5 * read_ahead_bytes + 7);
  wire_message_ref m = wire_message_ref::adopt(
      wire_message::wire_message_owned(message_type_video, 0, 0, payload_size, 0));
  uint8_t* const payload = m->extend_payload(payload_size);
  // A position-dependent byte pattern, so a chunk placed at the wrong offset fails the comparison.
  for (uint32_t i = 0; i < payload_size; ++i) payload[i] = static_cast<uint8_t>(i * 7);
  const auto bytes = flatten(*m);
  recording_source source(bytes.data(), bytes.size());
  const read_outcome out = read_message(source, read_role::from_sender);
  ASSERT_EQ(read_status::message, out.status);
  wire_message_ref read = wire_message_ref::adopt(out.message);
  EXPECT_EQ((std::vector<size_t>{12, 57, mib, mib, 2 * mib, mib + 7}), source.reads);
  ASSERT_EQ(m->payload_size(), read->payload_size());
  EXPECT_EQ(0, std::memcmp(m->part_data(0), read->part_data(0), m->payload_size()));
  // Both references are dropped first, or the pool check would count them as outstanding.
  m.reset();
  read.reset();
  expect_pool_settled();
}

TEST(message_framing, caps_are_settings) {
  read_limits limits;
  limits.max_media_payload = 100;
  // The header declares 101 bytes against a cap of 100; the 200 bytes that follow are never
  // needed, since the refusal comes from the header alone.
  auto stream = header_bytes(7, 0, 57, 101);
  stream.resize(stream.size() + 200);
  memory_source source(stream.data(), stream.size());
  EXPECT_EQ(read_status::refused, read_message(source, read_role::from_sender, limits).status);
}

// Every prefix shorter than the whole message, from empty to one byte short, must read as closed,
// and whatever the reader allocated for a partial message must be given back.
TEST(message_framing, truncated_streams_close_without_leaks) {
  wire_message_ref m =
      wire_message_ref::adopt(wire_message::wire_message_owned(message_type_metadata, 1, 0, 6, 0));
  // The literal plus its implicit NUL is six bytes, so the payload holds the text and two NULs.
  m->append_payload("<x/>\0", 6);
  const auto bytes = flatten(*m);
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    memory_source source(bytes.data(), cut);
    EXPECT_EQ(read_status::closed, read_message(source, read_role::from_receiver).status) << cut;
  }
  m.reset();
  expect_pool_settled();
}

// A fixed seed makes every round repeat exactly on a rerun.
TEST(message_framing, random_bytes_never_crash_the_reader) {
  // Random streams, and valid streams with random bytes changed: every outcome is a message, a
  // clean end or a refusal, and every message read is whole.
  std::mt19937_64 rng(11);
  // Six valid 40-byte messages cycling through types 0, 1 and 2 form the base for the mutated
  // rounds.
  std::vector<uint8_t> valid;
  for (int i = 0; i < 6; ++i) {
    wire_message_ref m = wire_message_ref::adopt(
        wire_message::wire_message_owned(static_cast<uint16_t>(i % 3), 0, 0, 40, 0));
    m->extend_payload(40);
    const auto bytes = flatten(*m);
    valid.insert(valid.end(), bytes.begin(), bytes.end());
  }
  read_limits small;  // small caps keep the randomly declared sizes cheap
  small.max_metadata_text = 4096;
  small.max_metadata_payload = 1u << 16;
  small.max_media_payload = 1u << 16;
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> stream;
    // Even rounds use up to 299 random bytes; odd rounds change one to four bytes of the valid
    // stream and then cut it to a random length, possibly zero.
    if (round % 2 == 0) {
      stream.resize(rng() % 300);
      for (auto& b : stream) b = static_cast<uint8_t>(rng());
    } else {
      stream = valid;
      for (int flips = 1 + static_cast<int>(rng() % 4); flips > 0; --flips) {
        stream[rng() % stream.size()] = static_cast<uint8_t>(rng());
      }
      stream.resize(rng() % (stream.size() + 1));
    }
    // Rounds 0 and 1 of every four read as from a sender, 2 and 3 as from a receiver, so each role
    // sees both kinds of stream.
    const auto role = round % 4 < 2 ? read_role::from_sender : read_role::from_receiver;
    memory_source source(stream.data(), stream.size());
    for (;;) {
      const read_outcome out = read_message(source, role, small);
      if (out.status != read_status::message) break;
      wire_message_ref m = wire_message_ref::adopt(out.message);
      // A message can never claim more wire bytes than the stream held, and a nonempty payload
      // must have storage behind it.
      ASSERT_LE(m->wire_size(), stream.size());
      ASSERT_FALSE(m->storage_missing() && m->payload_size() != 0);
    }
  }
  expect_pool_settled();
}

}  // namespace
