// The stream adapter between the data transports and the receiver: bytes pushed in as the
// transports push them come out as whole wire messages, tagged with the stream's kind; what
// cannot be a message is refused without harm.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/logger.h"
#include "recv/tcp_udp_stream.h"
#include "wire/message_limits.h"
#include "support/file_text.h"
#include "support/test_env.h"

namespace {

using namespace zav::reference;
using zav::reference::recv::tcp_udp_stream;
using bytes = std::vector<uint8_t>;
namespace cfg = Processing::ZAV::Config;

// One message as the owner saw it: the stream kind it was tagged with, a copy of the 12-byte
// header, and copies of the type header and of part 0, the payload, so the tests can still read
// them after the delivery call has returned.
struct delivered {
  int32_t kind;
  wire_header header;
  bytes type_header;
  bytes payload;
};

// Records every message the stream hands over instead of passing it on. It also gives the stream a
// logger and a source name, which the log test expects as the "STUDIO (Cam) receiving via ..."
// prefix.
class recording_owner : public recv::stream_owner {
 public:
  explicit recording_owner(std::shared_ptr<cfg::logger> log = std::make_shared<cfg::logger>("t"))
      : log_(std::move(log)) {}
  cfg::logger& stream_logger() override { return *log_; }
  const std::string& stream_source_name() const override { return name_; }
  // Only part 0 is copied as the payload. The header is copied whole, so a payload size the stream
  // corrected shows here.
  void on_stream_message(wire_message* m, int32_t kind) override {
    delivered d{kind, *m->header(), {}, {}};
    d.type_header.assign(m->type_header(), m->type_header() + m->type_header_size());
    d.payload.assign(m->part_data(0), m->part_data(0) + m->part_size(0));
    messages.push_back(std::move(d));
  }
  std::vector<delivered> messages;

 private:
  std::shared_ptr<cfg::logger> log_;
  std::string name_ = "STUDIO (Cam)";
};

// A message as it travels: header, type header, payload, with the header's sizes as given.
bytes message_bytes(uint16_t type, uint32_t type_header_size, uint32_t payload_size,
                    uint32_t declared_payload, uint16_t version = 3) {
  // Builds the 12-byte header in host byte order: version at 0, type at 2, type header size at 4
  // and declared payload size at 8. `declared_payload` may differ from `payload_size`, so a header
  // can lie about what follows. Example: type header 56 and payload 300 give 368 bytes.
  bytes b(12 + type_header_size + payload_size);
  std::memcpy(&b[0], &version, 2);
  std::memcpy(&b[2], &type, 2);
  std::memcpy(&b[4], &type_header_size, 4);
  std::memcpy(&b[8], &declared_payload, 4);
  // The filler is uint8_t(i * 7 + 3), so byte 12 is 87 and byte 13 is 94. Bytes put in the wrong
  // place then show in comparisons.
  for (size_t i = 12; i < b.size(); ++i) b[i] = uint8_t(i * 7 + 3);
  return b;
}

// Pushes the bytes as a transport does: begin, writes of at most `chunk` bytes each repeated
// with the rest until taken, end. False when the stream refused or abandoned the message.
bool push(tcp_udp_stream& s, const bytes& b, size_t chunk, size_t total = SIZE_MAX) {
  // A refused begin returns before any write. A `total` other than SIZE_MAX announces a length
  // unrelated to the bytes.
  if (!s.begin(total == SIZE_MAX ? b.size() : total)) return false;
  for (size_t at = 0; at < b.size();) {
    const size_t offered = std::min(chunk, b.size() - at);
    const size_t taken = s.write(b.data() + at, offered);
    // A write that takes nothing means the stream abandoned the message. `end` is then never
    // called.
    if (taken == 0) return false;
    // A write may take fewer bytes than offered. The loop offers the rest again from where it
    // stopped.
    EXPECT_LE(taken, offered);
    at += taken;
  }
  s.end();
  return true;
}

// Writes the first n bytes of a message begun, repeating as a transport does; the bytes taken.
size_t feed(tcp_udp_stream& s, const bytes& b, size_t n) {
  // `taken` starts at 1 so the loop runs at least once. The loop stops at n bytes or at the first
  // write that takes nothing, so the result can fall short of n.
  size_t at = 0;
  for (size_t taken = 1; at < n && taken != 0; at += taken) taken = s.write(b.data() + at, n - at);
  return at;
}

// The 368-byte message is pushed in writes that split the 12-byte header (1, 5), end exactly on it
// (12), end just past it (13), use an odd size (67) or take it whole. This checks that reassembly
// does not depend on where the writes break.
TEST(tcp_udp_stream, rebuilds_messages_whatever_the_write_sizes) {
  const bytes m = message_bytes(message_type_video, 56, 300, 300);
  for (size_t chunk : {size_t(1), size_t(5), size_t(12), size_t(13), size_t(67), m.size()}) {
    SCOPED_TRACE(chunk);
    recording_owner owner;
    tcp_udp_stream s(tcp_udp_stream::kind_multi_tcp, owner, 32);
    ASSERT_TRUE(push(s, m, chunk));
    ASSERT_TRUE(push(s, m, chunk));  // the stream is ready for the next message
    ASSERT_EQ(2u, owner.messages.size());
    const delivered& d = owner.messages[0];
    EXPECT_EQ(tcp_udp_stream::kind_multi_tcp, d.kind);
    // The delivered header is compared byte for byte with the wire header. Its layout is taken to
    // match the 12 bytes built above.
    EXPECT_EQ(0, std::memcmp(&d.header, m.data(), 12));
    // The type header is bytes 12 to 67 (12 + 56 = 68). The payload is bytes 68 to 367.
    EXPECT_EQ(bytes(m.begin() + 12, m.begin() + 68), d.type_header);
    EXPECT_EQ(bytes(m.begin() + 68, m.end()), d.payload);
  }
}

// The announced total sets the message length. The payload is what remains after the 12-byte
// header and the type header. Example, first row: 12 + 8 + 60 = 80 bytes announced while the
// header claims 100, and 60 bytes are delivered with payload_size 60.
TEST(tcp_udp_stream, an_announced_total_wins_over_the_header_payload_size) {
  struct row {
    const char* name;
    uint32_t type_header, payload, declared;
  };
  const row rows[] = {
      {"header claims more than arrives", 8, 60, 100},
      {"header claims less than arrives", 8, 60, 10},
      {"type header and nothing else", 8, 0, 5},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    recording_owner owner;
    tcp_udp_stream s(tcp_udp_stream::kind_udp_unicast, owner, 0);
    const bytes m = message_bytes(message_type_metadata, r.type_header, r.payload, r.declared);
    ASSERT_TRUE(push(s, m, 16));
    ASSERT_EQ(1u, owner.messages.size());
    // The delivered header's payload_size has been rewritten to match what arrived, whatever the
    // sender declared.
    EXPECT_EQ(r.payload, owner.messages[0].header.payload_size);
    EXPECT_EQ(r.payload, owner.messages[0].payload.size());
    EXPECT_EQ(bytes(m.begin() + 12 + r.type_header, m.end()), owner.messages[0].payload);
  }
}

// Each row is refused either at begin or during the writes. Then a good message must still pass on
// the same stream, which shows it recovered.
TEST(tcp_udp_stream, refuses_what_cannot_be_a_message_and_goes_on) {
  struct row {
    const char* name;
    bytes message;
    size_t total;  // as announced; SIZE_MAX: the bytes' length
    bool begin_refused;
  };
  const bytes good = message_bytes(message_type_audio, 32, 40, 40);
  // On a little-endian host byte 2 is the low byte of the type field. Setting it to 3 gives the
  // type the row calls unknown.
  bytes type_3 = good;
  type_3[2] = 3;
  // The third row builds 512 bytes with a 500-byte type header but announces only 112, so the type
  // header cannot fit. For the 4 GiB row, the type header size field is set to all ones below.
  const row rows[] = {
      {"announced below a header", bytes(11, 1), 11, true},
      {"announced beyond the largest message", {}, size_t(max_message_bytes) + 1, true},
      {"nothing announced", {}, 0, true},
      {"type header runs past the end", message_bytes(message_type_video, 500, 0, 0), 112, false},
      {"type header size of 0", message_bytes(message_type_metadata, 0, 20, 20), SIZE_MAX, false},
      {"type header of 4 GiB", message_bytes(message_type_video, 0, 64, 64), SIZE_MAX, false},
      {"unknown message type", type_3, SIZE_MAX, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    recording_owner owner;
    tcp_udp_stream s(tcp_udp_stream::kind_udp_multicast, owner, 0);
    bytes b = r.message;
    // The field at bytes 4 to 7 becomes 0xffffffff (4294967295). The message itself carries only a
    // 64-byte payload.
    if (std::string(r.name) == "type header of 4 GiB") std::memset(&b[4], 0xff, 4);
    // A `total` of SIZE_MAX stands for the length of the bytes themselves.
    const size_t total = r.total == SIZE_MAX ? b.size() : r.total;
    if (r.begin_refused) {
      EXPECT_FALSE(s.begin(total));
    } else {
      ASSERT_TRUE(s.begin(total));
      size_t at = 0, taken = 1;
      // Writes go on until the stream takes nothing, the bytes run out or the announced total is
      // reached. Each row must end with a write the stream refused.
      while (at < b.size() && at < total && (taken = s.write(b.data() + at, b.size() - at)) != 0)
        at += taken;
      EXPECT_EQ(0u, taken) << "the stream abandons the message";
      // A transport may still call end after the stream abandoned the message. The check below
      // proves no message comes of it.
      s.end();  // even a transport that ends it anyway delivers nothing
    }
    EXPECT_TRUE(owner.messages.empty());
    ASSERT_TRUE(push(s, good, 9));
    ASSERT_EQ(1u, owner.messages.size());
    // The good message is 12 + 32 + 40 = 84 bytes. Taking away 44 bytes of headers leaves its
    // 40-byte payload.
    EXPECT_EQ(good.size() - 44, owner.messages[0].payload.size());
  }
}

// The message is 84 bytes: a 12-byte header, a 32-byte type header and a 40-byte payload.
TEST(tcp_udp_stream, delivers_only_whole_messages) {
  recording_owner owner;
  tcp_udp_stream s(tcp_udp_stream::kind_multi_tcp, owner, 0);
  const bytes m = message_bytes(message_type_audio, 32, 40, 40);

  // A message of a header alone is never made.
  ASSERT_TRUE(push(s, bytes(m.begin(), m.begin() + 12), 12));
  // A begin in the middle abandons the message begun.
  ASSERT_TRUE(s.begin(m.size()));
  // Only 30 of the 84 bytes go in before the next begin. That begin drops them.
  ASSERT_EQ(30u, feed(s, m, 30));
  ASSERT_TRUE(push(s, m, 100));
  // Neither the header-only message nor the cut-off one was delivered. Only the full push counts.
  ASSERT_EQ(1u, owner.messages.size());
  EXPECT_EQ(bytes(m.begin() + 44, m.end()), owner.messages[0].payload);
  // An incomplete end, or one that comes before every byte did, is dropped.
  ASSERT_TRUE(s.begin(m.size()));
  ASSERT_EQ(m.size(), feed(s, m, m.size()));
  // Every byte arrived, but finish(false) still discards the message.
  s.finish(false);
  // The QUIC transport's end of a message cut short, likewise.
  tcp_udp_stream::quic_destination& quic = s;
  ASSERT_TRUE(quic.begin(uint32_t(m.size())));
  ASSERT_EQ(m.size(), feed(s, m, m.size()));
  quic.end(false);
  // Ending after 50 of 84 bytes also delivers nothing. The count stays at the single message from
  // the full push.
  ASSERT_TRUE(s.begin(m.size()));
  ASSERT_EQ(50u, feed(s, m, 50));
  s.end();
  EXPECT_EQ(1u, owner.messages.size());
}

// A fixed seed of 7 makes each failure repeat. Over 3000 rounds of up to 199 random bytes, half of
// those at least 12 long get plausible sizes and a type from 0 to 3. Writes are 1 to 40 bytes.
TEST(tcp_udp_stream, random_bytes_never_hurt) {
  std::mt19937 random(7);
  recording_owner owner;
  tcp_udp_stream s(tcp_udp_stream::kind_udp_unicast, owner, 32);
  for (int round = 0; round < 3000; ++round) {
    bytes b(random() % 200);
    for (uint8_t& v : b) v = uint8_t(random());
    if (b.size() >= 12 && random() % 2) {
      // Plausible sizes, so that the rebuilding goes beyond the header.
      const uint32_t ths = random() % 64, ps = random() % 300;
      const uint16_t type = uint16_t(random() % 4);
      std::memcpy(&b[2], &type, 2);
      std::memcpy(&b[4], &ths, 4);
      std::memcpy(&b[8], &ps, 4);
    }
    // Two rounds in three announce the true length. The others announce a random total below 400.
    const size_t total = random() % 3 ? b.size() : random() % 400;
    // Whether the stream accepted the bytes does not matter here. Only the messages it delivered
    // are checked below.
    push(s, b, 1 + random() % 40, total);
  }
  // Whatever random input produced, a delivered message's header sizes must match the bytes it
  // carries.
  for (const delivered& d : owner.messages) {
    EXPECT_EQ(d.payload.size(), d.header.payload_size);
    EXPECT_EQ(d.type_header.size(), d.header.type_header_size);
  }
}

// Each of the four stream kinds carries three messages and one refused begin. Its "receiving via"
// line must still appear exactly once in the log file.
TEST(tcp_udp_stream, logs_the_transport_once_per_stream) {
  zav::test::scoped_temp_dir dir;
  const std::string path = cfg::log_file_path(dir.path());
  {
    auto log = std::make_shared<cfg::logger>("recv", cfg::log_settings{true, "info", dir.path()});
    recording_owner owner(log);
    const bytes m = message_bytes(message_type_video, 56, 10, 10);
    for (int32_t kind : {tcp_udp_stream::kind_udp_unicast, tcp_udp_stream::kind_udp_multicast,
                         tcp_udp_stream::kind_multi_tcp, tcp_udp_stream::kind_quic}) {
      tcp_udp_stream s(kind, owner, 0);
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(push(s, m, 1000));
      // A 4-byte total is below the 12-byte header, so begin refuses it.
      EXPECT_FALSE(s.begin(size_t{4}));
    }
  }
  // The file is read after the block, once the owner and the last reference to the logger are
  // gone.
  const std::string text = zav::test::read_text(path);
  for (const char* line : {"STUDIO (Cam) receiving via UDP unicast\n",
                           "STUDIO (Cam) receiving via UDP multicast\n",
                           "STUDIO (Cam) receiving via multi-TCP\n",
                           "STUDIO (Cam) receiving via QUIC\n"}) {
    SCOPED_TRACE(line);
    const size_t first = text.find(line);
    ASSERT_NE(std::string::npos, first) << text;
    // Searching again from just past the first match must find nothing, so the line appears only
    // once.
    EXPECT_EQ(std::string::npos, text.find(line, first + 1));
  }
}

TEST(tcp_udp_stream, creation_refuses_what_it_cannot_open) {
  recording_owner owner;
  const asio::ip::address sender = asio::ip::make_address("127.0.0.1");
  // Kind 0 is not a stream kind. Multicast is refused through `create` and is built with
  // `create_multicast` instead.
  EXPECT_EQ(nullptr, tcp_udp_stream::create(0, owner, "5", {}, sender, 0));
  EXPECT_EQ(nullptr, tcp_udp_stream::create(tcp_udp_stream::kind_udp_multicast, owner, "5", {},
                                            sender, 0));
  // Each id here fails as a whole decimal uint32: empty, letters first, negative, 4294967296 (one
  // past the largest uint32) and a trailing space.
  for (const char* id : {"", "x1", "-1", "4294967296", "12 "}) {
    SCOPED_TRACE(id);
    for (int32_t kind : {tcp_udp_stream::kind_udp_unicast, tcp_udp_stream::kind_quic})
      EXPECT_EQ(nullptr, tcp_udp_stream::create(kind, owner, id, {}, sender, 0));
  }

  struct row {
    const char* name;
    const char* address;
    uint32_t port;
    const char* id;
  };
  // A multicast endpoint is refused for an unspecified address, port 0, a port above 65535, an
  // empty or unreadable id, or an address outside the multicast range.
  const row rows[] = {
      {"all-zero IPv4", "0.0.0.0", 5000, "1"},
      {"all-zero IPv6", "::", 5000, "1"},
      {"port 0", "239.255.1.1", 0, "1"},
      {"port beyond 65535", "239.255.1.1", 70000, "1"},
      {"no id", "239.255.1.1", 5000, ""},
      {"unreadable id", "239.255.1.1", 5000, "abc"},
      {"not a group", "127.0.0.1", 5000, "1"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    tcp_udp_stream::stream_endpoint_t e;
    e.address = asio::ip::make_address(r.address);
    e.port = r.port;
    e.id_text = r.id;
    EXPECT_EQ(nullptr, tcp_udp_stream::create_multicast(owner, e, 0));
  }
}

// Two live streams of one kind get distinct, nonzero ports. Once the first is destroyed, the next
// stream created gets its port.
TEST(tcp_udp_stream, a_freed_port_is_tried_first) {
  recording_owner owner;
  const asio::ip::address sender = asio::ip::make_address("127.0.0.1");
  for (int32_t kind : {tcp_udp_stream::kind_multi_tcp, tcp_udp_stream::kind_udp_unicast}) {
    SCOPED_TRACE(kind);
    auto a = tcp_udp_stream::create(kind, owner, "77", {}, sender, 0);
    ASSERT_NE(nullptr, a);
    ASSERT_TRUE(a->has_transport());
    auto b = tcp_udp_stream::create(kind, owner, "78", {}, sender, 0);
    ASSERT_NE(nullptr, b);
    EXPECT_NE(a->port(), b->port());
    EXPECT_NE(0u, a->port());
    const uint32_t freed = a->port();
    // Destroying `a` releases its port before `c` is created.
    a.reset();
    auto c = tcp_udp_stream::create(kind, owner, "79", {}, sender, 0);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(freed, c->port());
  }
}

}  // namespace
