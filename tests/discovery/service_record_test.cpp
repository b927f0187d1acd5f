// Source records: what counts as a change, and the order sources are listed in.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "discovery/discovery_groups.h"
#include "discovery/service_record.h"

namespace zav::reference::mdns {
namespace {

uint32_t ip(const char* dotted) {
  in_addr a{};
  // The result is in network byte order as inet_pton writes it. The return value is ignored, so
  // text that doesn't parse gives 0.
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

service_record make(const std::string& name, const char* address = "10.0.0.1", uint16_t port = 5961) {
  service_record r;
  r.name = name;
  r.type = "_zav._tcp";
  r.ipv4 = ip(address);
  r.port = port;
  r.groups = {"public"};
  return r;
}

// A text a path would rebuild differently. Built by a function rather than assigned from a short
// literal: g++ 12 at -O3 warns falsely (-Wrestrict) about such assignments inside lambdas.
std::string other_text() { return std::string("elsewhere"); }

// Equality ignores url, address, full_name and metadata. Every other field is compared exactly,
// including case and group order.
TEST(ServiceRecord, EqualityIgnoresOnlyTheTextsAPathRebuilds) {
  const service_record base = make("STUDIO (cam)");
  struct change_case {
    const char* what;
    void (*apply)(service_record&);
    bool equal;
  };
  const change_case cases[] = {
      {"url", [](service_record& r) { r.url = other_text(); }, true},
      {"address", [](service_record& r) { r.address = other_text(); }, true},
      {"full_name", [](service_record& r) { r.full_name = other_text(); }, true},
      {"metadata", [](service_record& r) { r.metadata = "<x/>"; }, true},
      {"name case", [](service_record& r) { r.name = "studio (cam)"; }, false},
      {"type", [](service_record& r) { r.type.clear(); }, false},
      {"ipv4", [](service_record& r) { r.ipv4 = ip("10.0.0.2"); }, false},
      {"port", [](service_record& r) { r.port = 5962; }, false},
      {"group case", [](service_record& r) { r.groups = {"PUBLIC"}; }, false},
      {"group order", [](service_record& r) { r.groups = {"a", "public"}; }, false},
      {"routing", [](service_record& r) { r.routing = true; }, false},
      {"routing_server", [](service_record& r) { r.routing_server = true; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    service_record changed = base;
    c.apply(changed);
    EXPECT_EQ(service_record::equals(base, changed), c.equal);
    EXPECT_EQ(same_records({base}, {changed}), c.equal);
  }
  // Lists of different lengths differ even when every entry matches.
  EXPECT_FALSE(same_records({base}, {base, base}));
}

TEST(ServiceRecord, SourceOrder) {
  struct order_case {
    service_record first, second;
  };
  const order_case cases[] = {
      {make("cam 2"), make("Cam 10")},
      {make("Cam 010", "10.0.0.1"), make("cam 10", "10.0.0.2")},  // names equal: address decides
      {make("a", "10.0.0.1"), make("a", "10.0.0.2")},
      {make("a", "10.0.1.1"), make("a", "10.0.0.2")},  // the last octet weighs most
      {make("a", "10.0.0.1", 5961), make("a", "10.0.0.1", 5962)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first.name + " / " + c.second.name);
    EXPECT_TRUE(source_less(c.first, c.second));
    EXPECT_FALSE(source_less(c.second, c.first));
    // The pair is given reversed, so the sort must swap it.
    std::vector<service_record> list{c.second, c.first};
    sort_service_records(list);
    EXPECT_EQ(list[0].ipv4, c.first.ipv4);
    EXPECT_EQ(list[0].name, c.first.name);
    EXPECT_EQ(list[0].port, c.first.port);
  }
}

TEST(ServiceRecord, AddressTextAndCopy) {
  service_record r = make("a", "192.168.1.20", 5961);
  r.address = address_text(r.ipv4, r.port);
  EXPECT_EQ(r.address, "192.168.1.20:5961");
  EXPECT_EQ(Processing::ZAV::Plugins::Lib::network::copy_source_address(r), r.address);
}

TEST(DiscoveryGroups, SplitAndOverlap) {
  // Empty input falls back to the default, and an empty default yields no groups. "a, b" loses the
  // space after the comma.
  EXPECT_EQ(split_groups_of_string("", "public"), std::vector<std::string>{"public"});
  EXPECT_TRUE(split_groups_of_string("", "").empty());
  EXPECT_EQ(split_groups_of_string("a, b", ""), (std::vector<std::string>{"a", "b"}));
  // Group names match ignoring case but only as whole names, and an empty side never overlaps.
  EXPECT_TRUE(groups_overlap({"PUBLIC"}, {"x", "public"}));
  EXPECT_FALSE(groups_overlap({"public"}, {"publi"}));
  EXPECT_FALSE(groups_overlap({}, {"public"}));
  EXPECT_FALSE(groups_overlap({"public"}, {}));
}

}  // namespace
}  // namespace zav::reference::mdns
