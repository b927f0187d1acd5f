/*
 * Checks the QUIC wrapper's address type: which texts parse and how they print, that a refused
 * parse leaves the address unchanged, the zero address, host-only comparisons, the raw
 * socket-address layout, name resolution and the default connection options.
 */
#include "transport/quic/address.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using vlm_quic::address_type;

// Parses text into a fresh address, recording a test failure when refused so that later checks
// still run on what it holds.
address_type parsed(const char* text) {
  address_type a;
  EXPECT_TRUE(a.parse(text)) << text;
  return a;
}

TEST(quic_address, parse_table) {
  struct parse_case {
    const char* text;
    bool accepted;
    uint16_t family;
    uint16_t port;  // starting from port 7000
    const char* printed;
  };
  const parse_case cases[] = {
      {"*", true, 0, 7000, "[::]:7000"},
      {"10.0.0.1:5960", true, 2, 5960, "10.0.0.1:5960"},
      {"10.0.0.1", true, 2, 7000, "10.0.0.1:7000"},
      {"[::1]:5960", true, 10, 5960, "[::1]:5960"},
      {"[::1]", false, 0, 0, nullptr},
      {"::1", true, 10, 7000, "[::1]:7000"},
      {"2001:db8::1", true, 10, 7000, "[2001:db8::1]:7000"},
      {"123.123.123.123x:1", false, 0, 0, nullptr},
      {"123.123.123.12:1", true, 2, 1, "123.123.123.12:1"},
      {"fe80::1%eth0", false, 0, 0, nullptr},
      {"[fe80::1%eth0]:1", false, 0, 0, nullptr},
      {"1.2.3.4:65535", true, 2, 65535, "1.2.3.4:65535"},
      {"1.2.3.4:65537", false, 0, 0, nullptr},
      {"1.2.3.4:-1", false, 0, 0, nullptr},
      {"[::1]:70000", false, 0, 0, nullptr},
      {"host.example", false, 0, 0, nullptr},
      {"", false, 0, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    address_type a;
    ASSERT_TRUE(a.parse("10.0.0.1:7000"));
    const address_type before = a;
    EXPECT_EQ(c.accepted, a.parse(c.text));
    if (!c.accepted) {
      // A refused text must leave the whole address as it was before the call.
      EXPECT_EQ(before, a);
      continue;
    }
    EXPECT_EQ(c.family, a.family());
    EXPECT_EQ(c.port, a.port());
    EXPECT_EQ(c.printed, a.to_string());
  }
  // 64 characters between the brackets are too many; 63 are read (and refused as IPv6 text).
  address_type a;
  EXPECT_FALSE(a.parse("[" + std::string(64, '0') + "]:1"));
}

TEST(quic_address, text_forms_and_comparisons) {
  const address_type zero;
  EXPECT_EQ("::", zero.to_string());
  EXPECT_EQ("::", zero.host_text());
  EXPECT_EQ(0, zero.port());
  EXPECT_EQ("10.0.0.1", parsed("10.0.0.1:0").to_string());
  EXPECT_EQ("10.0.0.1", parsed("10.0.0.1:5960").host_text());
  EXPECT_EQ("::1", parsed("[::1]:5960").host_text());

  EXPECT_TRUE(zero.is_any());
  EXPECT_TRUE(parsed("0.0.0.0:5960").is_any());
  EXPECT_TRUE(parsed("[::]:1").is_any());
  EXPECT_FALSE(parsed("10.0.0.1").is_any());
  EXPECT_FALSE(parsed("::1").is_any());

  // Same host, ports 1 and 2: same_host and equal_ignoring_port hold while == fails;
  // address_type(b, 1) is b with port 1, which equals a.
  const address_type a = parsed("10.0.0.1:1"), b = parsed("10.0.0.1:2");
  EXPECT_TRUE(a.same_host(b));
  EXPECT_TRUE(a.equal_ignoring_port(b));
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a != b);
  EXPECT_FALSE(a.same_host(parsed("10.0.0.2:1")));
  EXPECT_EQ(a, address_type(b, 1));

  address_type c = parsed("[::1]:9");
  // assign_host takes a's IPv4 host and family while c keeps its own port 9.
  c.assign_host(a);
  EXPECT_EQ("10.0.0.1:9", c.to_string());
  EXPECT_TRUE(c.is_ipv4());
  EXPECT_TRUE(c.is_valid());

  // The record is the platform's socket address, port in network order at offset 2.
  const address_type v6 = parsed("[2001:db8::1]:5960");
  // Bytes 0 and 1 hold family 10, read low byte first; 5960 is 0x1748, so bytes 2 and 3 are 0x17
  // and 0x48; the 16 address bytes run from offset 8 to 23, from the 0x20 of 2001 to the final
  // 0x01.
  const auto* raw = reinterpret_cast<const uint8_t*>(v6.data());
  EXPECT_EQ(10, raw[0] | raw[1] << 8);
  EXPECT_EQ(0x17, raw[2]);
  EXPECT_EQ(0x48, raw[3]);
  EXPECT_EQ(0x20, raw[8]);
  EXPECT_EQ(0x01, raw[23]);
}

TEST(quic_address, resolve_keeps_the_port) {
  address_type a = parsed("10.0.0.1:5960");
  // resolve replaces the host only; the port stays 5960.
  ASSERT_TRUE(a.resolve("127.0.0.1"));
  EXPECT_EQ("127.0.0.1:5960", a.to_string());
  // A name that does not resolve returns false and keeps the address resolved before it.
  EXPECT_FALSE(a.resolve("no-such-host.invalid"));
  EXPECT_EQ("127.0.0.1:5960", a.to_string());
}

TEST(quic_connection_options, defaults) {
  // defaults() gives encryption on, no send buffering, scheduling 0, no disconnect timeout, no
  // negotiated protocol and the zero address.
  const auto& d = vlm_quic::connection_options_type::defaults();
  EXPECT_TRUE(d.encrypt());
  EXPECT_FALSE(d.send_buffering());
  EXPECT_EQ(0, d.scheduling());
  EXPECT_EQ(0u, d.disconnect_timeout());
  EXPECT_TRUE(d.negotiated_alpn().empty());
  EXPECT_EQ(address_type(), d.remote_address());
  vlm_quic::connection_options_type o;
  // set_negotiated_alpn returns the stored text, and remote_address() is a mutable reference, so
  // set_port changes the options themselves.
  EXPECT_EQ("ZAV_SDK_v5", o.set_negotiated_alpn("ZAV_SDK_v5"));
  o.remote_address().set_port(5);
  EXPECT_EQ(5, o.remote_address().port());
}

}  // namespace
