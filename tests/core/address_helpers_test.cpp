/*
 * Checks the network text and random helpers: CIDR and subnet-list parsing, strict port and
 * host:port parsing, stream endpoint parsing with IPv6 scope suffixes, random port and address
 * draws from a seeded generator, and the stream identifier hash. Table rows pin the edge cases,
 * such as prefix lengths above 32, trailing characters, overflowing numbers, and length_error when
 * more distinct values are asked for than exist. A round of random text checks that peer-supplied
 * endpoint text always yields some endpoint, and a separate FNV-1a over a hand-built padded byte
 * layout checks make_stream_id, including that it draws from the generator exactly once.
 */
#include "core/address_helpers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <cstring>
#include <random>

namespace {

using namespace Processing::ZAV::Plugins::Lib::network;

// The helpers return addresses in network byte order, so ntohl comes before asio formats the
// value; bytes 10,0,0,1 in memory print as 10.0.0.1.
std::string dotted(uint32_t network_order) { return asio::ip::address_v4(ntohl(network_order)).to_string(); }

TEST(address_helpers, parse_cidr_cases) {
  struct row {
    const char* text;
    bool ok;
    const char* address;
    const char* mask;
  };
  // No slash gives a /32 mask; a prefix above 32 acts as 32; the digits after the slash are read
  // up to the first non-digit, but at least one is needed; an overflowing prefix, a host name and
  // leading blanks are all rejected.
  const row rows[] = {
      {"192.168.1.0/24", true, "192.168.1.0", "255.255.255.0"},
      {"10.0.0.1", true, "10.0.0.1", "255.255.255.255"},
      {"10.0.0.0/0", true, "10.0.0.0", "0.0.0.0"},
      {"10.0.0.0/1", true, "10.0.0.0", "128.0.0.0"},
      {"10.0.0.0/31", true, "10.0.0.0", "255.255.255.254"},
      {"10.0.0.0/32", true, "10.0.0.0", "255.255.255.255"},
      {"10.0.0.0/40", true, "10.0.0.0", "255.255.255.255"},
      {"10.0.0.0/8junk", true, "10.0.0.0", "255.0.0.0"},  // trailing characters are ignored
      {"10.0.0.0/x", false, "", ""},
      {"10.0.0.0/", false, "", ""},
      {"10.0.0.0/99999999999999999999999", false, "", ""},
      {"somehost/8", false, "", ""},
      {"", false, "", ""},
      {" 10.0.0.1", false, "", ""},
  };
  // Rejected rows are checked only for their result, not for whatever they left in the outputs.
  for (const auto& r : rows) {
    uint32_t address = 0, mask = 0;
    ASSERT_EQ(r.ok, parse_cidr(r.text, address, mask)) << r.text;
    if (!r.ok) continue;
    EXPECT_EQ(r.address, dotted(address)) << r.text;
    EXPECT_EQ(r.mask, dotted(mask)) << r.text;
  }
}

// Items are split on commas; empty and unparsable items are dropped without error and the rest
// keep their order.
TEST(address_helpers, parse_subnet_list_skips_bad_items) {
  auto texts = [](const std::vector<subnet_t>& subnets) {
    std::vector<std::string> out;
    for (const auto& s : subnets) out.push_back(s.address.to_string() + "/" + s.netmask.to_string());
    return out;
  };
  EXPECT_EQ((std::vector<std::string>{"10.0.0.0/255.0.0.0", "192.168.0.0/255.255.0.0"}),
            texts(parse_subnet_list("10.0.0.0/8,bad,192.168.0.0/16")));
  // No trimming: the blank after the comma spoils the second item.
  EXPECT_EQ(std::vector<std::string>{"10.0.0.0/255.0.0.0"}, texts(parse_subnet_list("10.0.0.0/8, 192.168.0.0/16")));
  // Empty items around the commas are skipped, and a bare address gets the full host mask.
  EXPECT_EQ(std::vector<std::string>{"10.1.2.3/255.255.255.255"}, texts(parse_subnet_list(",,10.1.2.3,")));
  EXPECT_TRUE(parse_subnet_list("").empty());
}

// Anything other than plain decimal digits in 1..65535 gives 0; 4294967297 is 2^32 + 1, which
// would wrap to 1 in 32-bit arithmetic, so the zero shows that the overflow is caught.
TEST(address_helpers, parse_port_accepts_only_plain_1_to_65535) {
  const std::pair<const char*, uint16_t> rows[] = {
      {"1", 1},   {"5960", 5960}, {"65535", 65535}, {"0", 0},    {"65536", 0}, {"65537", 0}, {"-1", 0},
      {"+80", 0}, {" 80", 0},     {"80 ", 0},       {"80x", 0},  {"", 0},      {"x", 0},     {"4294967297", 0},
  };
  for (const auto& [text, port] : rows) EXPECT_EQ(port, parse_port(text)) << '"' << text << '"';
}

TEST(address_helpers, parse_host_port_cases) {
  struct row {
    const char* text;
    bool ok;
    const char* address;
    uint16_t port;
  };
  // Unlike parse_cidr, a host name is resolved here, and localhost gives 127.0.0.1.
  const row rows[] = {
      {"1.2.3.4:5960", true, "1.2.3.4", 5960},
      {"localhost:80", true, "127.0.0.1", 80},
      {"1.2.3.4", false, "", 0},
      {"1.2.3.4:0", false, "", 0},
      {"1.2.3.4:65536", false, "", 0},
      {"1.2.3.4:65537", false, "", 0},  // not port 1
      {"1.2.3.4:-1", false, "", 0},  // not port 65535
      {"1.2.3.4:80abc", false, "", 0},
      {"1.2.3.4:", false, "", 0},
  };
  for (const auto& r : rows) {
    // A mutable copy is passed because parse_host_port writes into the caller's text.
    std::string text = r.text;
    uint32_t address = 0;
    uint16_t port = 0;
    ASSERT_EQ(r.ok, parse_host_port(text, address, port)) << r.text;
    if (!r.ok) continue;
    EXPECT_EQ(r.address, dotted(address)) << r.text;
    EXPECT_EQ(r.port, port) << r.text;
    // The caller's text now ends at the colon when read as C text, and keeps its length.
    EXPECT_EQ(std::strlen(r.text), text.size());
    EXPECT_STREQ(std::string(r.text).substr(0, std::string(r.text).rfind(':')).c_str(), text.c_str());
  }
}

TEST(address_helpers, parse_stream_endpoint_cases) {
  // The link-local row needs a loopback interface named lo; its index is compared with the parsed
  // scope id below.
  const unsigned lo = if_nametoindex("lo");
  ASSERT_NE(0u, lo);
  struct row {
    const char* text;
    const char* address;  // asio's text of the parsed address
    uint32_t port;
    const char* address_text;
  };
  const std::string lo_scoped = "fe80::1%lo";
  const row rows[] = {
      {"239.255.1.2:7000", "239.255.1.2", 7000, "239.255.1.2:7000"},
      {"fe80::1%lo:7000", lo_scoped.c_str(), 7000, "[fe80::1%lo]:7000"},
      {"2001:db8::1%5:80", "2001:db8::1%5", 80, "[2001:db8::1%5]:80"},  // not link-local: number
      {"2001:db8::1:2", "2001:db8::1", 2, "[2001:db8::1]:2"},  // port after the last colon
      {"10.1.1.1", "10.1.1.1", 0, "10.1.1.1:0"},
      {"somehost:80", "0.0.0.0", 80, "0.0.0.0:80"},
      {"[::1]:5959", "0.0.0.0", 5959, "0.0.0.0:5959"},  // brackets are not read
      {"10.1.1.1:99999", "10.1.1.1", 0, "10.1.1.1:0"},  // an invalid port is no port
      {"", "0.0.0.0", 0, "0.0.0.0:0"},
  };
  for (const auto& r : rows) {
    // Stream id 5 is stored both as a number and as decimal text on every row, whatever the
    // address text is.
    const auto endpoint = parse_stream_endpoint_string(r.text, 5);
    EXPECT_EQ(r.address, endpoint.address.to_string()) << r.text;
    EXPECT_EQ(r.port, endpoint.port) << r.text;
    EXPECT_EQ(r.address_text, endpoint.address_text) << r.text;
    EXPECT_EQ(5u, endpoint.stream_id);
    EXPECT_EQ("5", endpoint.id_text);
  }
  EXPECT_EQ(lo, parse_stream_endpoint_string("fe80::1%lo:7000", 0).address.to_v6().scope_id());
  // Only the given length is read.
  EXPECT_EQ("10.0.0.1:7", parse_stream_endpoint("10.0.0.1:7000", 10, 1).address_text);
  // The largest 32-bit id is printed in full as an unsigned number.
  EXPECT_EQ("4294967295", parse_stream_endpoint_string("1.2.3.4:1", 4294967295u).id_text);
}

TEST(address_helpers, random_ports_are_distinct_sorted_and_in_range) {
  // A fixed seed makes every draw in this test repeatable.
  minstd_generator generator(12345);
  EXPECT_TRUE(random_ports(generator, 0).empty());
  for (size_t count : {1u, 3u, 100u}) {
    const auto ports = random_ports(generator, count);
    ASSERT_EQ(count, ports.size());
    EXPECT_TRUE(std::is_sorted(ports.begin(), ports.end()));
    // On a sorted range adjacent_find finds any repeat, so reaching end proves all ports are
    // distinct.
    EXPECT_EQ(ports.end(), std::adjacent_find(ports.begin(), ports.end()));
    for (uint16_t p : ports) EXPECT_GE(p, 1025);
  }
  // Every port there is can still be drawn; one more cannot.
  EXPECT_EQ(64511u, random_ports(generator, 64511).size());
  EXPECT_THROW(random_ports(generator, 64512), std::length_error);
}

TEST(address_helpers, random_addresses_in_subnet_cases) {
  minstd_generator generator(7);
  const auto prefix = asio::ip::make_address("239.255.0.0"), mask = asio::ip::make_address("255.255.0.0");
  EXPECT_TRUE(random_addresses_in_subnet(generator, 0, prefix, mask).empty());
  const auto addresses = random_addresses_in_subnet(generator, 50, prefix, mask);
  ASSERT_EQ(50u, addresses.size());
  for (const auto& a : addresses) EXPECT_EQ(0xEFFF0000u, a.to_v4().to_uint() & 0xFFFF0000u) << a;
  EXPECT_TRUE(std::is_sorted(addresses.begin(), addresses.end()));

  // This mask leaves two host bits, so four addresses exist: four can be drawn and five throw
  // length_error.
  const auto small = asio::ip::make_address("255.255.255.252");
  EXPECT_EQ(4u, random_addresses_in_subnet(generator, 4, prefix, small).size());
  EXPECT_THROW(random_addresses_in_subnet(generator, 5, prefix, small), std::length_error);
  // The prefix is not masked: a host bit set in it halves the distinct addresses, and asking for
  // all of them must end in an error, not loop for ever.
  EXPECT_THROW(random_addresses_in_subnet(generator, 4, asio::ip::make_address("239.255.0.1"), small),
               std::runtime_error);
  // A whole 32-bit range draws fine.
  EXPECT_EQ(3u, random_addresses_in_subnet(generator, 3, asio::ip::make_address("0.0.0.0"),
                                           asio::ip::make_address("0.0.0.0"))
                    .size());
  // The IPv6 prefix cannot be read as IPv4, and asio's bad_address_cast reaches the caller.
  EXPECT_THROW(random_addresses_in_subnet(generator, 1, asio::ip::make_address("ff15::"), mask),
               asio::ip::bad_address_cast);
}

}  // namespace

namespace {

// Negotiation texts come from peers: any bytes must give some endpoint, never a crash.
TEST(address_helpers, random_endpoint_texts_never_fail) {
  std::mt19937 rng(6);
  // sizeof - 1 skips the terminating NUL, so only the listed characters are drawn, including the
  // bracket, percent and 0xff bytes; lengths run from 0 to 47.
  const char alphabet[] = "0123456789abcdef:.%[]lo \xff";
  for (int round = 0; round < 5000; ++round) {
    std::string text(rng() % 48, '\0');
    for (auto& c : text) c = alphabet[rng() % (sizeof(alphabet) - 1)];
    // The pointer and an explicit size are passed, so the parser has to stay within the given
    // length.
    const auto endpoint = Processing::ZAV::Plugins::Lib::network::parse_stream_endpoint(text.data(), text.size(), 1);
    EXPECT_LE(endpoint.port, 65535u);
    EXPECT_FALSE(endpoint.address_text.empty());
  }
}

}  // namespace

namespace {

// FNV-1a written out independently, over the byte layout the identifier is defined by.
uint32_t reference_fnv(const std::vector<uint8_t>& bytes) {
  // These are the 32-bit FNV-1a offset basis and prime; each byte is XORed in before the multiply.
  uint32_t hash = 2166136261u;
  for (uint8_t b : bytes) hash = (hash ^ b) * 16777619u;
  return hash;
}

TEST(address_helpers, make_stream_id_hashes_the_padded_layout) {
  using namespace Processing::ZAV::Plugins::Lib::network;
  const uint64_t extra = 0x1122334455667788ull;
  struct row {
    const char *a, *b;
    const void* extra;
    size_t extra_length;
    size_t padded_size;
  };
  // The layout is kind (2 bytes), variant (4), the random draw (4), then a and b without
  // terminators and then the extra bytes, zero-padded to a multiple of 4: "ab" and "c" give 10 + 2
  // + 1 = 13 bytes, padded to 16.
  const row rows[] = {
      {"ab", "c", nullptr, 0, 16},  // 13 bytes: three zero bytes are hashed too
      {"abc", "d", nullptr, 0, 16},  // 14 -> 16
      {"ab", "cd", nullptr, 0, 16},  // 14 -> 16
      {"abcdef", "", nullptr, 0, 16},  // exactly 16: no padding
      {"MACHINE (src)", "recv", &extra, 8, 36},  // 10 + 13 + 4 + 8 = 35 -> 36
      {"x", "", nullptr, 8, 12},  // a length without a pointer adds nothing
      {"x", "", &extra, 0, 12},
  };
  for (const auto& r : rows) {
    // twin has the same seed and draws through the same distribution, so it predicts the one value
    // make_stream_id takes; the final check confirms both generators end at the same point.
    minstd_generator generator(99), twin(99);
    const uint32_t random = std::uniform_int_distribution<uint32_t>(0, UINT32_MAX)(twin);
    const uint16_t kind = 1;
    const uint32_t variant = 0x01020304;
    // Kind is laid out little-endian (1, 0), and variant 0x01020304 as 4, 3, 2, 1.
    std::vector<uint8_t> layout = {static_cast<uint8_t>(kind), 0, 4, 3, 2, 1};
    for (int i = 0; i < 4; ++i) layout.push_back(static_cast<uint8_t>(random >> (8 * i)));
    layout.insert(layout.end(), r.a, r.a + std::strlen(r.a));
    layout.insert(layout.end(), r.b, r.b + std::strlen(r.b));
    // The extra bytes count only when both the pointer and the length are given, matching the last
    // two rows.
    if (r.extra && r.extra_length) {
      const auto* bytes = static_cast<const uint8_t*>(r.extra);
      layout.insert(layout.end(), bytes, bytes + r.extra_length);
    }
    // resize fills the padding with zero bytes, and those zeros are hashed as well.
    layout.resize(r.padded_size, 0);
    EXPECT_EQ(reference_fnv(layout), make_stream_id(generator, r.a, r.b, kind, variant, r.extra, r.extra_length))
        << r.a << "|" << r.b;
    EXPECT_EQ(twin(), generator()) << "one draw from the caller's generator";
  }
}

}  // namespace
