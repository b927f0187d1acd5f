/*
 * Tests how a receiver handles the texts a sender sends it. feed wraps a text in a version-3
 * metadata message and passes it through sender_metadata_state::parse, which reports whether the
 * text is queued for the application and which text it hands back. Capability, version, multicast,
 * routing, failover and recording elements update state that accessors read; take_changed reports
 * a pending change once and then clears it. When the first constructor argument is true, control
 * elements are withheld. read_sender_capabilities and sender_control_element are also checked
 * directly on strings.
 */
#include "recv/sender_metadata_state.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "recv_test_messages.h"

namespace {

using namespace zav::reference;
using namespace zav::reference::recv;

struct parsed {
  bool queued = false;
  std::string text;
};

// With nul false the terminating zero is left off, to show that the text then ends where the
// payload does. The eight zero bytes are the type header. frame.data is copied before it is freed
// with delete[].
parsed feed(sender_metadata_state& s, const std::string& text, bool nul = true) {
  std::vector<uint8_t> payload(text.begin(), text.end());
  if (nul) payload.push_back(0);
  const auto m =
      zav::test::received_message(message_type_metadata, 3, std::vector<uint8_t>(8, 0), payload);
  ZAVlib_metadata_frame_t frame{0, INT64_MAX, nullptr};
  const auto r = s.parse(*m, frame, false);
  parsed p;
  p.queued = r.queue_here;
  if (frame.data) p.text = frame.data;
  delete[] frame.data;
  return p;
}

TEST(sender_metadata_state, capabilities_are_recorded_and_delivered) {
  sender_metadata_state s(true, false, 8);
  EXPECT_TRUE(s.take_changed(true));  // set at construction
  EXPECT_FALSE(s.take_changed(true));
  // Only the word true, in any case, counts: "TRUE" sets ptz, while "t" leaves recording false.
  // The capabilities element is still delivered.
  EXPECT_TRUE(feed(s, "<zav_capabilities vlm_ptz=\"TRUE\" vlm_record=\"t\"/>").queued);
  EXPECT_TRUE(s.ptz_supported());
  EXPECT_FALSE(s.recording_supported());
  EXPECT_FALSE(s.kvm_supported());
  EXPECT_EQ(nullptr, s.web_control());
  EXPECT_TRUE(s.take_changed(true));
  feed(s, "<zav_capabilities web_control=\"http://cam/\"/>");
  // web_control hands out a copy that the caller frees with free().
  char* web = s.web_control();
  ASSERT_NE(nullptr, web);
  EXPECT_STREQ("http://cam/", web);
  std::free(web);
  EXPECT_EQ(nullptr, s.recording_filename());
}

TEST(sender_metadata_state, capabilities_are_read_from_that_element_alone) {
  struct row {
    const char* text;
    std::optional<sender_capabilities> said;
  };
  // "1", "yes" and "true " with a trailing space all read as false. An unparsable text, a
  // different element name or a null pointer gives no result at all.
  const row rows[] = {
      {R"(<zav_capabilities vlm_record="True" vlm_ptz="TRUE" vlm_kvm="true" web_control="w"/>)",
       sender_capabilities{true, true, true, "w"}},
      {R"(<zav_capabilities vlm_record="1" vlm_ptz="yes" vlm_kvm="true "/>)",
       sender_capabilities{}},
      {"<zav_capabilities/>", sender_capabilities{}},
      {"<zav_capabilities", std::nullopt},  // does not parse
      {R"(<zav_capabilitiesx vlm_ptz="true"/>)", std::nullopt},
      {R"(<zav_version vlm_ptz="true"/>)", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text ? r.text : "null");
    const std::optional<sender_capabilities> got = read_sender_capabilities(r.text);
    ASSERT_EQ(r.said.has_value(), got.has_value());
    if (!got) continue;
    EXPECT_EQ(r.said->recording, got->recording);
    EXPECT_EQ(r.said->ptz, got->ptz);
    EXPECT_EQ(r.said->kvm, got->kvm);
    EXPECT_EQ(r.said->web_control, got->web_control);
  }
}

TEST(sender_metadata_state, version_multicast_and_targets_are_kept_not_delivered) {
  sender_metadata_state s(true, false, 8);
  EXPECT_FALSE(feed(s, "<zav_version text=\"4\"/>").queued);
  EXPECT_EQ(4, s.announced_version());
  // "x4" is not a number, so the version stays 4. reset_sender_version brings it back to 1.
  feed(s, "<zav_version text=\"x4\"/>");
  EXPECT_EQ(4, s.announced_version());
  s.reset_sender_version();
  EXPECT_EQ(1, s.announced_version());

  const std::string offer =
      "<zav_multicast_v2><stream type=\"VMCHQ\" address=\"239.255.0.7:7960\" id=\"12\"/>"
      "<stream type=\"other\" address=\"239.255.0.8:7960\" id=\"1\"/></zav_multicast_v2>";
  EXPECT_FALSE(feed(s, offer).queued);
  EXPECT_TRUE(s.multicast_changed());
  // Only the VMCHQ stream fills high, with port 7960 and id 12. The "other" stream matches no
  // slot, so low keeps port 0.
  sender_metadata_state::stream_endpoint_t low, high, audio;
  s.take_multicast_offers(low, high, audio);
  EXPECT_EQ(7960u, high.port);
  EXPECT_EQ(12u, high.stream_id);
  EXPECT_EQ(0u, low.port);
  // The same offer sent again counts as no change.
  feed(s, offer);
  EXPECT_FALSE(s.multicast_changed());

  EXPECT_FALSE(feed(s, "<zav_routing name=\"A (B)\" ip=\"\"/>").queued);
  ASSERT_TRUE(s.routing_changed());
  EXPECT_EQ("A (B)", s.take_routing_target().name);
  // A routing element with no attributes is still a change, to an empty name.
  feed(s, "<zav_routing/>");
  EXPECT_TRUE(s.routing_changed());
  EXPECT_EQ("", s.take_routing_target().name);
  // A failover element without an ip records no change.
  feed(s, "<zav_failover/>");
  EXPECT_FALSE(s.failover_changed());
  feed(s, "<zav_failover ip=\"10.0.0.1:5961\"/>");
  EXPECT_TRUE(s.failover_changed());
  EXPECT_EQ("10.0.0.1:5961", s.take_failover_target().address_text);

  // Values come un-escaped, and a key inside another attribute's value is not that key.
  feed(s, "<zav_routing name=\"R&amp;D ip=1 (&quot;cam&quot;)\" ip=\"10.0.0.2:5962\" version=\"embedded_v4\"/>");
  ASSERT_TRUE(s.routing_changed());
  const auto routed = s.take_routing_target();
  EXPECT_EQ("R&D ip=1 (\"cam\")", routed.name);
  EXPECT_EQ("10.0.0.2:5962", routed.address_text);
  feed(s, "<zav_failover name=\"a&lt;b&gt;\" ip=\"10.0.0.3:5963\"/>");
  ASSERT_TRUE(s.failover_changed());
  const auto backup = s.take_failover_target();
  EXPECT_EQ("a<b>", backup.name);
  EXPECT_EQ("10.0.0.3:5963", backup.address_text);

  // With a third argument of 0, the same routing element records no change.
  sender_metadata_state shallow(true, false, 0);
  feed(shallow, "<zav_routing name=\"A (B)\"/>");
  EXPECT_FALSE(shallow.routing_changed());
}

TEST(sender_metadata_state, recording_replies_and_the_control_filter) {
  sender_metadata_state s(true, false, 8);
  s.take_changed(true);
  // A recording reply is delivered. Attributes it lacks, such as the last timecode, read as 0.
  EXPECT_TRUE(feed(s, "<vlm_recording start_timecode=\"10\" num_frames=\"5\"/>").queued);
  ZAVlib_recv_recording_times_t t{};
  ASSERT_TRUE(s.recording_times(&t));
  EXPECT_EQ(10, t.start_timecode);
  EXPECT_EQ(0, t.last_timecode);
  EXPECT_EQ(5, t.frame_count);
  EXPECT_FALSE(s.take_changed(false));
  // A null output pointer is refused.
  EXPECT_FALSE(s.recording_times(nullptr));
  feed(s, "<vlm_record_started/>");
  EXPECT_TRUE(s.recording_active());
  EXPECT_TRUE(s.take_changed(true));

  // Control elements are withheld, replies and other texts delivered; malformed XML of a known
  // element counts as an unknown text.
  EXPECT_FALSE(feed(s, "<zav_identify name=\"x\"/>").queued);
  EXPECT_TRUE(feed(s, "<zav_tally_echo/>").queued);
  EXPECT_TRUE(feed(s, "<anything/>").queued);
  EXPECT_TRUE(feed(s, "<zav_capabilities").queued);
  // A malformed version element is still not delivered, and the version stays at the 1 set by the
  // reset above.
  EXPECT_FALSE(feed(s, "<zav_version text=").queued);
  EXPECT_EQ(1, s.announced_version());
  // Without a terminator the text ends with the payload.
  EXPECT_EQ("<x/>", feed(s, "<x/>", false).text);
  sender_metadata_state open(false, false, 8);
  EXPECT_TRUE(feed(open, "<zav_identify name=\"x\"/>").queued);
  // vlm_record_start is not treated as a control element, while routing and PTZ elements are.
  EXPECT_FALSE(sender_control_element("<vlm_record_start/>"));
  EXPECT_TRUE(sender_control_element("<zav_routing/>"));
  EXPECT_TRUE(sender_control_element("<vlm_ptz_zoom/>"));
}

}  // namespace
