#include "core/url_text.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "core/url_parser.h"

namespace {

namespace URL = Processing::ZAV::Plugins::Lib::URL;

std::string ntop(const uint8_t address[16]) {
  char text[INET6_ADDRSTRLEN];
  EXPECT_NE(nullptr, inet_ntop(AF_INET6, address, text, sizeof text));
  return text;
}

std::string host_of_literal(const std::string& literal) {
  URL::parser p("s://[" + literal + "]");
  EXPECT_TRUE(p.valid()) << literal << ": " << p.error();
  return p.host();
}

TEST(url_ipv6, normalises_literals) {
  const std::pair<std::string, std::string> rows[] = {
      {"::1", "::1"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"1:0:2:0:3:0:4:5", "1:0:2:0:3:0:4:5"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"::", "::"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"0:0:0:0:0:FFFF:102:304", "::ffff:102:304"},  // no tail written, none added
      {"1:2:3:4:0:0:1.2.3.4", "1:2:3:4::1.2.3.4"},    // the tail stays as written
      {"0:0:0:0:0:0:1.2.3.4", "::1.2.3.4"},
      {"1:0:0:0:0:0:1.2.3.4", "1::1.2.3.4"},
      {"1:0:2:0:3:0:1.2.3.4", "1:0:2:0:3:0:1.2.3.4"},
      {"fe80::0001", "fe80::1"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
  };
  for (const auto& [literal, canonical] : rows) EXPECT_EQ(canonical, host_of_literal(literal));
}

// The parser's notion of a well-formed literal agrees with the C library's, on random strings
// over the literal alphabet (mostly malformed) and on random addresses written in many ways (all
// well-formed). A literal comes out as inet_ntop writes the address, except that a dotted-quad
// tail is kept where the writer put one and not added where the writer wrote hexadecimal.
TEST(url_ipv6, agrees_with_inet_pton_and_inet_ntop) {
  std::mt19937 rng(7);
  const std::string alphabet = "0123456789aAfF::::..";
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1), length(1, 24);
  for (int n = 0; n < 200000; ++n) {
    std::string text;
    for (size_t i = length(rng); i > 0; --i) text += alphabet[pick(rng)];
    uint8_t mine[16], theirs[16];
    const bool ok = URL::parse_ipv6(text, mine);
    ASSERT_EQ(inet_pton(AF_INET6, text.c_str(), theirs) == 1, ok) << text;
    if (ok) {
      ASSERT_EQ(0, std::memcmp(mine, theirs, 16)) << text;
    }
  }

  std::uniform_int_distribution<int> byte(0, 255), coin(0, 3), kind(0, 5);
  char group[8];
  for (int n = 0; n < 20000; ++n) {
    uint8_t address[16] = {};
    for (int g = 0; g < 8; ++g) {
      if (coin(rng) == 0) continue;  // plenty of zero groups and runs
      address[2 * g] = static_cast<uint8_t>(coin(rng) == 0 ? 0 : byte(rng));
      address[2 * g + 1] = static_cast<uint8_t>(byte(rng));
    }
    const int k = kind(rng);
    if (k == 0 || k == 1) {  // IPv4-mapped and IPv4-compatible addresses
      std::memset(address, 0, 12);
      if (k == 0) address[10] = address[11] = 0xff;
    }
    const std::string canonical = ntop(address);
    const bool ntop_dotted = canonical.find('.') != std::string::npos;
    const std::string tail = std::to_string(address[12]) + "." + std::to_string(address[13]) +
                             "." + std::to_string(address[14]) + "." +
                             std::to_string(address[15]);

    // Every group written out, upper case, with leading zeros.
    std::string full;
    for (int g = 0; g < 8; ++g) {
      std::snprintf(group, sizeof group, "%s%04X", g ? ":" : "",
                    address[2 * g] << 8 | address[2 * g + 1]);
      full += group;
    }
    // The last two groups as a dotted quad.
    std::string dotted;
    for (int g = 0; g < 6; ++g) {
      std::snprintf(group, sizeof group, "%x:", address[2 * g] << 8 | address[2 * g + 1]);
      dotted += group;
    }
    dotted += tail;

    // What inet_ntop writes comes back unchanged.
    ASSERT_EQ(canonical, host_of_literal(canonical)) << canonical;
    for (const std::string& text : {full, dotted}) {
      const std::string host = host_of_literal(text);
      uint8_t check[16];
      ASSERT_EQ(1, inet_pton(AF_INET6, host.c_str(), check)) << text << " -> " << host;
      ASSERT_EQ(0, std::memcmp(address, check, 16)) << text << " -> " << host;
      const bool written_dotted = text == dotted;
      if (written_dotted == ntop_dotted) {
        ASSERT_EQ(canonical, host) << text;
      } else if (written_dotted) {
        ASSERT_TRUE(host.ends_with(":" + tail)) << text << " -> " << host;
        ASSERT_EQ(std::string::npos, host.find_first_of("ABCDEF")) << host;
      } else {
        ASSERT_EQ(std::string::npos, host.find('.')) << text << " -> " << host;
      }
    }
  }
}

TEST(url_text, dot_segment_removal) {
  const std::pair<std::string, std::string> rows[] = {
      {"", ""},           {"/a/b/.", "/a/b/"}, {"/a/b/..", "/a"}, {"/..", "/"},
      {"a//b", "a/b"},    {".", ""},           {"/", "/"},        {"a/./b/../../..", ""},
      {"/a/b/", "/a/b/"}, {"../a", "a"},       {"//a", "/a"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(out, URL::remove_dot_segments(in)) << in;
}

TEST(url_text, percent_coding_round_trips_every_byte) {
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  for (uint8_t mask : {uint8_t(0x01), uint8_t(0x05), uint8_t(0x0f), uint8_t(0x1f)}) {
    std::string escaped;
    URL::append_escaped(escaped, all, mask);
    for (unsigned char c : escaped) EXPECT_TRUE(URL::url_classes(c) & (mask | URL::url_percent));
    EXPECT_EQ(all, URL::percent_decode(escaped, false).value_or("failed"));
  }
  EXPECT_EQ(" +", URL::percent_decode("+%2B", true).value_or("failed"));
  EXPECT_EQ("%41", URL::percent_decode("%2541", false).value_or("failed"));
}

}  // namespace
