// Peer discovery documents: what the server prints and what a client reads back.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <random>

#include "discovery/discovery_document.h"

namespace zav::reference::mdns {
namespace {

// Builds a record with the given name, port and groups; the default is the single group "public",
// and passing {} gives a record with no groups, which prints as a self-closing service element.
service_record source(const std::string& name, uint16_t port, std::vector<std::string> groups = {"public"}) {
  service_record r;
  r.name = name;
  r.port = port;
  r.groups = std::move(groups);
  return r;
}

uint32_t peer() {
  in_addr a{};
  inet_pton(AF_INET, "10.0.0.7", &a);
  return a.s_addr;
}

TEST(DiscoveryDocument, Printing) {
  // Even with no records in either list, the root and services elements are still printed.
  EXPECT_EQ(build_service_document({}, {}), "<zav><services></services></zav>");

  service_record routed = source("A & <B>", 5961);
  routed.routing = true;
  // "SAME PORT" in the second list shares port 5961 with a record of the first list and is missing
  // from the expected text, while "OTHER" on 5963 is printed after the first list's records.
  const std::string doc = build_service_document(
      {routed, source("NOGROUP", 5962, {})},
      {source("SAME PORT", 5961), source("OTHER", 5963, {"red", "blue"})});
  // The names are escaped (& < >), routing="true" appears only on the record that set it, and a
  // record with no groups has no groups element.
  EXPECT_EQ(doc,
            "<zav><services>"
            "<service name=\"A &amp; &lt;B&gt;\" port=\"5961\" routing=\"true\"><groups><group>public</group></groups></service>"
            "<service name=\"NOGROUP\" port=\"5962\"/>"
            "<service name=\"OTHER\" port=\"5963\"><groups><group>red</group><group>blue</group></groups></service>"
            "</services></zav>");
}

TEST(DiscoveryDocument, ReadingBackWhatWasPrinted) {
  service_record routed = source("Cam 10", 5961, {"Public"});
  routed.routing = true;
  const std::string doc = build_service_document({routed, source("cam 2", 5962, {"red"})}, {});
  // With false and no groups, no group filter applies and both records come back.
  const auto all = parse_service_document(doc, peer(), false, {});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  // They were printed as Cam 10 then cam 2, but the reader's list starts with cam 2, so reading
  // reorders the records.
  EXPECT_EQ((*all)[0].name, "cam 2");  // source order
  EXPECT_EQ((*all)[1].address, "10.0.0.7:5961");
  EXPECT_EQ((*all)[1].url, "10.0.0.7:5961");
  // The full name is the record name followed by "._zav._tcp"; address and url are both the peer's
  // dotted address, a colon and the port.
  EXPECT_EQ((*all)[1].full_name, "Cam 10._zav._tcp");
  EXPECT_TRUE((*all)[1].routing);
  EXPECT_FALSE((*all)[1].routing_server);

  // "Cam 10" is in the group "Public" and still passes the filter {"public"}, so groups match
  // regardless of case; "cam 2" is only in "red" and is dropped.
  const auto filtered = parse_service_document(doc, peer(), true, {"public"});
  ASSERT_TRUE(filtered);
  ASSERT_EQ(filtered->size(), 1u);
  EXPECT_EQ((*filtered)[0].name, "Cam 10");
}

TEST(DiscoveryDocument, ReadingOddDocuments) {
  struct read_case {
    const char* what;
    std::string text;
    std::optional<std::size_t> services;
  };
  // std::nullopt means the reader refuses the document; a number is how many records it accepts
  // from a document it reads.
  const read_case cases[] = {
      {"empty", "", std::nullopt},
      {"not XML", "hello", std::nullopt},
      {"malformed", "<zav><services>", std::nullopt},
      {"older form", "<zav_service_list><service name=\"a\" port=\"1\"/></zav_service_list>", 1},
      {"other root", "<other><services><service name=\"a\" port=\"1\"/></services></other>", 0},
      {"no services element", "<zav><addresses/></zav>", 0},
      {"name or port missing",
       "<zav><services><service name=\"\" port=\"1\"/><service name=\"a\"/></services></zav>", 0},
      {"port with sign and tail", "<zav><services><service name=\"a\" port=\" +70001x\"/></services></zav>", 1},
      {"port without a number", "<zav><services><service name=\"a\" port=\"x1\"/></services></zav>", 0},
      {"port past 32 bits", "<zav><services><service name=\"a\" port=\"2147483648\"/></services></zav>", 0},
      {"negative port", "<zav><services><service name=\"a\" port=\"-2147483648\"/></services></zav>", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto records = parse_service_document(c.text, peer(), false, {});
    // Whether a result exists is checked first, so the size is only compared for documents the
    // reader accepts.
    ASSERT_EQ(records.has_value(), c.services.has_value());
    if (records) {
      EXPECT_EQ(records->size(), *c.services);
    }
  }
  const auto wrapped = parse_service_document(
      "<zav><services><service name=\"a\" port=\"70001\" routing=\"\" routing_server=\"tr\"/>"
      "</services></zav>",
      peer(), false, {});
  ASSERT_TRUE(wrapped && wrapped->size() == 1);
  // 70001 does not fit 16 bits and is kept as 70001 & 0xFFFF, that is 70001 - 65536 = 4465.
  EXPECT_EQ((*wrapped)[0].port, 70001 & 0xFFFF);
  EXPECT_TRUE((*wrapped)[0].routing) << "an empty value counts as true";
  EXPECT_TRUE((*wrapped)[0].routing_server) << "so does a leading part of true";
}

TEST(DiscoveryDocument, RandomDamageNeverBreaksTheReader) {
  // Documents come from any machine that listens on the port: cut, flipped and spliced copies
  // of a valid one must be read or refused, never crash.
  service_record routed = source("STUDIO (cam)", 5961, {"public", "red"});
  routed.routing_server = true;
  const std::string valid =
      build_service_document({routed, source("B", 5962)}, {source("C & D", 5963, {})});
  // A fixed seed makes every run apply the same edits, so a failing round can be replayed.
  std::mt19937 random(20261212);
  for (int round = 0; round < 3000; ++round) {
    std::string text = valid;
    // Between 1 and 6 edits per round.
    const int edits = 1 + static_cast<int>(random() % 6);
    // The loop stops once the text is empty, because random() % text.size() would divide by zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = random() % text.size();
      // Each edit either overwrites one byte, erases up to 15 bytes, splices in a copy of up to 31
      // bytes taken from elsewhere in the text, or cuts the text off at the chosen place.
      switch (random() % 4) {
        case 0: text[at] = static_cast<char>(random()); break;
        case 1: text.erase(at, random() % 16); break;
        case 2: text.insert(at, text.substr(random() % text.size(), random() % 32)); break;
        default: text.resize(at); break;
      }
    }
    // Even rounds read with the group filter, odd rounds without it.
    const auto records = parse_service_document(text, peer(), round % 2 == 0, {"public"});
    if (records) {
      for (const auto& r : *records) {
        // Every record the reader accepts has a name and a url equal to its address, however
        // damaged the text was.
        EXPECT_FALSE(r.name.empty());
        EXPECT_EQ(r.url, r.address);
      }
    }
  }
}

}  // namespace
}  // namespace zav::reference::mdns
