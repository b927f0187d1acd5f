// Reading the sender's settings from a handle's configuration.
#include <gtest/gtest.h>

#include "core/config_store.h"
#include "send/sender_config.h"

namespace {

using namespace zav::reference::send;
using Processing::ZAV::Config::config_store;

// Builds a store from the JSON text and reads it; groups and routing pass straight through, while
// the last argument stays false.
sender_settings read(const char* json, const char* groups = nullptr, bool routing = false) {
  config_store store(json);
  return read_sender_settings(&store, groups, routing, false);
}

// With routing set the transport keys are not read: every transport flag stays false and the
// multicast TTL stays 0, though the JSON enables all four.
TEST(sender_config, routing_reads_no_transport_key) {
  const sender_settings s = read(
      R"({"zav.tcp.send.enable": true, "zav.unicast.send.enable": true,
          "zav.multicast.send.enable": true, "zav.rudp.send.enable": true})",
      nullptr, true);
  const config_type& c = s.config;
  EXPECT_FALSE(c.tcp_enable || c.tcp_congestion_control || c.unicast_enable ||
               c.unicast_congestion_control || c.rudp_enable || c.multicast_enable ||
               c.multicast_congestion_control);
  EXPECT_EQ(0, c.multicast_ttl);
}

TEST(sender_config, enabled_transports_read_their_congestion_control) {
  const sender_settings s = read(
      R"({"zav.unicast.send.enable": true, "zav.unicast.send.congestion_control": false,
          "zav.tcp.send.congestion_control": false})");
  // TCP is on though the JSON has no key enabling it; multicast, never enabled, leaves its
  // congestion control off as well.
  EXPECT_TRUE(s.config.tcp_enable);
  EXPECT_FALSE(s.config.tcp_congestion_control);
  EXPECT_TRUE(s.config.unicast_enable);
  EXPECT_FALSE(s.config.unicast_congestion_control);
  EXPECT_FALSE(s.config.multicast_enable);
  EXPECT_FALSE(s.config.multicast_congestion_control);
}

TEST(sender_config, multicast_network_falls_back_to_the_defaults_when_unsuitable) {
  struct row {
    const char* prefix;
    const char* mask;
    const char* want_prefix;
    const char* want_mask;
  };
  const row rows[] = {
      {"239.10.20.30", "255.255.255.0", "239.10.20.0", "255.255.255.0"},
      {"10.0.0.0", "255.255.0.0", "239.255.0.0", "255.255.0.0"},       // not multicast
      {"239.10.0.0", "255.0.255.0", "239.255.0.0", "255.255.0.0"},     // not contiguous
      {"239.10.0.0", "0.0.0.0", "239.255.0.0", "255.255.0.0"},
      {"239.10.0.0", "255.255.255.255", "239.255.0.0", "255.255.0.0"},
      {"239.10.0.0", "255.255.255.254", "239.255.0.0", "255.255.0.0"},       // 2 hosts
      {"239.10.0.0", "255.255.255.252", "239.10.0.0", "255.255.255.252"},     // 4 hosts
      {"224.0.0.0", "240.0.0.0", "224.0.0.0", "240.0.0.0"},                   // /4
      {"224.0.0.0", "224.0.0.0", "239.255.0.0", "255.255.0.0"},               // /3 leaves 224/4
      {"ff02::1", "255.255.0.0", "239.255.0.0", "255.255.0.0"},               // IPv6
      {"239.1.0.0", "ffff::", "239.255.0.0", "255.255.0.0"},
      {"bad", "255.255.0.0", "239.255.0.0", "255.255.0.0"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.prefix) + " / " + r.mask);
    const std::string json = std::string(R"({"zav.multicast.send.enable": true, "zav.multicast.send.netprefix": ")") +
                             r.prefix + R"(", "zav.multicast.send.netmask": ")" + r.mask + R"("})";
    const sender_settings s = read(json.c_str());
    EXPECT_EQ(r.want_prefix, s.config.multicast_prefix.to_string());
    EXPECT_EQ(r.want_mask, s.config.multicast_mask.to_string());
    // TTL 1 and congestion control on hold for every row, whatever the network.
    EXPECT_EQ(1, s.config.multicast_ttl);
    EXPECT_TRUE(s.config.multicast_congestion_control);
  }
}

TEST(sender_config, discovery_servers_sorted_with_default_port_and_duplicates_kept) {
  const sender_settings s =
      read(R"({"zav.networks.discovery": "10.0.0.5, 10.0.0.5:5959,10.0.0.2"})");
  ASSERT_EQ(3u, s.config.discovery_servers.size());
  EXPECT_EQ("10.0.0.2", s.config.discovery_servers[0].address().to_string());
  EXPECT_EQ(5959, s.config.discovery_servers[0].port());
  EXPECT_EQ("10.0.0.5", s.config.discovery_servers[1].address().to_string());
  EXPECT_EQ(s.config.discovery_servers[1], s.config.discovery_servers[2]);
}

// An IPv6 address with a port needs brackets, and a bare one takes the default port. A port that
// is not a number keeps the default, one above 65535 gives 0, and empty text gives the unspecified
// address.
TEST(sender_config, server_endpoint_texts) {
  EXPECT_EQ(asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 7000),
            parse_server_endpoint("[::1]:7000", 5959));
  EXPECT_EQ(asio::ip::tcp::endpoint(asio::ip::make_address("fe80::1"), 5959),
            parse_server_endpoint("fe80::1", 5959));
  EXPECT_EQ(5959, parse_server_endpoint("10.1.1.1:x", 5959).port());
  EXPECT_EQ(0, parse_server_endpoint("10.1.1.1:70000", 5959).port());
  EXPECT_TRUE(parse_server_endpoint("", 5959).address().is_unspecified());
}

TEST(sender_config, groups_embedded_and_codec_settings) {
  // A groups argument overrides the configured groups unless it is null or empty.
  EXPECT_EQ("studio", read(R"({"zav.groups.send": "studio"})").groups);
  EXPECT_EQ("mine", read(R"({"zav.groups.send": "studio"})", "mine").groups);
  EXPECT_EQ("studio", read(R"({"zav.groups.send": "studio"})", "").groups);

  const sender_settings s = read(
      R"j({"zav.embedded.send.max_copy_size": -5, "zav.embedded.send.always_copy": true,
          "zav.codec.ksq.quality": 200, "zav.codec.ksq.mode": "4:2:0",
          "zav.send.metadata": "<meta/>", "zav.machinename": "studio (b)"})j");
  // A negative copy size reads as 0, while 4096 further down is taken as is.
  EXPECT_EQ(0u, s.embedded.max_copy_size);
  EXPECT_TRUE(s.embedded.always_copy);
  // A quality of 200 becomes a scale of 2.0, and mode 4:2:0 reads as 1.
  EXPECT_FLOAT_EQ(2.0f, s.codec.quality_scale);
  EXPECT_EQ(1, s.codec.mode);
  EXPECT_EQ("<meta/>", s.config.metadata);
  EXPECT_EQ("studio (b)", s.config.machine_name);
  EXPECT_EQ(4096u, read(R"({"zav.embedded.send.max_copy_size": 4096})").embedded.max_copy_size);
}

}  // namespace
