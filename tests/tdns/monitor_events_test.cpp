/*
 * Checks monitor_events, a map from listener to endpoint uuid to property name to value, tagged
 * with an endpoint kind. to_xml writes endpoints in uuid order and properties in name order, and
 * to_xml_for_listener writes one listener's part. read_monitor_events parses text back, returning
 * null when it cannot. merge_all overlays another object, and remove_endpoint drops one endpoint
 * from every listener.
 */
#include "tdns/monitor_events.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace Processing::ZAV::tDNS;
using namespace Processing::ZAV::tDNS::Common::Monitor;

// Fixed ids let the expected XML be written literally; a sorts before b.
const std::string a_text = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string b_text = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

std::shared_ptr<monitor_events> read(std::string text) {
  return read_monitor_events(text.data());
}

TEST(monitor_events, receiver_document_is_ordered_and_reads_back_equal) {
  const uuid a = uuid_from_string(a_text), b = uuid_from_string(b_text);
  ASSERT_TRUE(uuid_less(a, b));
  monitor_events events(endpoint_kind_receiver);
  // b is inserted first with no properties, yet it is written after a and as a self-closing
  // element, so the order comes from uuid_less and not from insertion.
  events.events["L"][b] = {};
  // This value holds both & and a double quote. The expected text shows the writer switching to a
  // single-quoted attribute and escaping only the &.
  events.events["L"][a] = {{"video-codec", "KSQ2"}, {"connection-state", "connected & \"ok\""}};
  const std::string text = events.to_xml();
  EXPECT_EQ(
      "<monitor_events><events_type>receiver</events_type><listener id=\"L\"><receiver id=\"" +
          a_text +
          "\"><property name=\"connection-state\" value='connected &amp; \"ok\"'/>"
          "<property name=\"video-codec\" value=\"KSQ2\"/></receiver><receiver id=\"" +
          b_text + "\"/></listener></monitor_events>",
      text);
  const auto back = read(text);
  ASSERT_NE(nullptr, back);
  EXPECT_EQ(endpoint_kind_receiver, back->kind);
  EXPECT_EQ(events.events, back->events);
  // A leading UTF-8 byte order mark is skipped.
  EXPECT_EQ(events.events, read("\xEF\xBB\xBF" + text)->events);

  EXPECT_EQ("<monitor_events><events_type>source</events_type></monitor_events>",
            monitor_events(endpoint_kind_source).to_xml());
  // A listener that is not present yields only the header.
  EXPECT_EQ("<monitor_events><events_type>receiver</events_type></monitor_events>",
            events.to_xml_for_listener("M"));
  EXPECT_EQ(text, events.to_xml_for_listener("L"));
  // Kind 7 has no type name.
  EXPECT_EQ("", monitor_events(7).events_type());
}

TEST(monitor_events, merge_keeps_what_it_does_not_replace) {
  const uuid a = uuid_from_string(a_text), b = uuid_from_string(b_text);
  monitor_events target(endpoint_kind_receiver);
  target.events["L"][a] = {{"x", "0"}, {"y", "2"}};
  target.events["L"][b] = {};
  monitor_events update(endpoint_kind_source);  // kinds are not compared
  update.events["L"][a] = {{"x", "1"}};
  update.events["M"][b] = {{"z", "3"}};
  // x is replaced, y and the empty b entry stay, and M's data is added.
  target.merge_all(update);
  const monitor_events::property_map expected_a = {{"x", "1"}, {"y", "2"}};
  EXPECT_EQ(expected_a, target.events["L"][a]);
  EXPECT_EQ(1u, target.events["L"].count(b));
  EXPECT_EQ("3", target.events["M"][b]["z"]);

  // M had only b, so it is removed as well, while L keeps a.
  target.remove_endpoint(b);
  EXPECT_EQ(1u, target.events.count("L"));
  EXPECT_EQ(0u, target.events["L"].count(b));
  EXPECT_EQ(0u, target.events.count("M"));  // left without endpoints
}

TEST(monitor_events, reader_kinds_and_skipped_entries) {
  struct row {
    const char* type_element;
    int kind;  // -1: no object
  };
  // A missing events_type means receivers. The type is matched without regard to case, and
  // "receivers" is accepted; an empty or unknown type yields null.
  const row rows[] = {{"", 1},  // no events_type: receivers
                      {"<events_type>SOURCE</events_type>", 0},
                      {"<events_type>receivers</events_type>", 1},
                      {"<events_type></events_type>", -1},
                      {"<events_type>listener</events_type>", -1}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.type_element);
    const auto events =
        read(std::string("<monitor_events>") + r.type_element + "</monitor_events>");
    if (r.kind < 0) {
      EXPECT_EQ(nullptr, events);
    } else {
      ASSERT_NE(nullptr, events);
      EXPECT_EQ(static_cast<endpoint_kind>(r.kind), events->kind);
      EXPECT_TRUE(events->events.empty());
    }
  }
  // Inside listener L, a receiver without an id adds nothing and the id "bad" becomes the zero
  // uuid. A property without a value is dropped, an empty value is kept, and a repeated name keeps
  // its last value. The listener without an id is dropped.
  const auto events = read(
      "<monitor_events><listener id=\"L\"><source id=\"" + a_text + "\"/><receiver id=\"" + a_text +
      "\"><property name=\"p\"/><property name=\"q\" value=\"\"/><property name=\"r\" value=\"1\"/>"
      "<property name=\"r\" value=\"2\"/></receiver><receiver/><receiver id=\"bad\"/></listener>"
      "<listener><receiver id=\"" +
      b_text + "\"/></listener></monitor_events>");
  ASSERT_NE(nullptr, events);
  ASSERT_EQ(1u, events->events.size());
  const auto& endpoints = events->events.at("L");
  ASSERT_EQ(2u, endpoints.size());  // A, and the zero id of "bad"
  const monitor_events::property_map expected = {{"q", ""}, {"r", "2"}};
  EXPECT_EQ(expected, endpoints.at(uuid_from_string(a_text)));
  EXPECT_EQ(1u, endpoints.count(uuid{}));
  // Empty text, unclosed tags, a different root and plain text all give null.
  for (const char* text : {"", "<monitor_events", "<other/>", "text"})
    EXPECT_EQ(nullptr, read(text));
  EXPECT_EQ(nullptr, read_monitor_events(nullptr));
}

}  // namespace
