/*
 * Checks the lookups that pull one element's text, one identifier or a list of identifiers out of
 * a message: only the first top-level element and its subtree are searched, a listener id counts
 * only at 63 characters, and text that does not parse gives an empty string, zero id or empty list
 * instead of an error, while constructing xml_parsed_text directly throws.
 */
#include "tdns/xml_lookup.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace Processing::ZAV::tDNS;

const std::string id_a = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string id_b = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Lengths 62, 64 and 0 give the empty string; only the 63-character id comes back.
TEST(xml_lookup, listener_id_must_be_63_characters) {
  for (size_t length : {62u, 63u, 64u, 0u}) {
    SCOPED_TRACE(length);
    const std::string id(length, 'x');
    const std::string message = "<compatible><listener_id>" + id + "</listener_id></compatible>";
    EXPECT_EQ(length == 63 ? id : "", xml_element_text("listener_id", message.c_str()));
  }
}

TEST(xml_lookup, only_the_first_top_level_element_is_searched) {
  const std::string message =
      "<a><b/></a><c><listener_id>" + std::string(63, 'y') + "</listener_id></c>";
  // <a><b/></a> is the first top-level element, so the listener_id under the later <c> is never
  // reached.
  EXPECT_EQ("", xml_element_text("listener_id", message.c_str()));
  const std::string uuid_message = "<a/><remove><receiver_id>" + id_a + "</receiver_id></remove>";
  EXPECT_EQ(uuid{}, xml_element_uuid("receiver_id", uuid_message.c_str()));
  // The top element itself counts, and a byte-order mark is skipped.
  const std::string top = "\xEF\xBB\xBF<receiver_id>" + id_a + "</receiver_id>";
  EXPECT_EQ(uuid_from_string(id_a), xml_element_uuid("receiver_id", top.c_str()));
}

TEST(xml_lookup, uuid_lists_keep_order_and_zero_for_malformed_ids) {
  const std::string message = "<remove_receivers><receiver_id>" + id_a +
                              "</receiver_id><x><receiver_id>bad</receiver_id></x>" +
                              "<receiver_id>" + id_b + "</receiver_id></remove_receivers>";
  // Every receiver_id in the subtree counts, the one nested in <x> too, in document order; the
  // malformed one keeps its place as the zero id instead of being dropped, giving three entries.
  const auto ids = xml_element_uuids("receiver_id", message.c_str());
  ASSERT_EQ(3u, ids.size());
  EXPECT_EQ(uuid_from_string(id_a), ids[0]);
  EXPECT_EQ(uuid{}, ids[1]);
  EXPECT_EQ(uuid_from_string(id_b), ids[2]);
}

TEST(xml_lookup, text_that_is_not_xml_gives_the_empty_result) {
  // The last text is only the first two bytes of a byte-order mark.
  for (const char* text : {"not xml", "", "<a><b></a", "<a x=>", "\xEF\xBB"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ("", xml_element_text("a", text));
    EXPECT_EQ(uuid{}, xml_element_uuid("a", text));
    EXPECT_TRUE(xml_element_uuids("a", text).empty());
  }
  EXPECT_EQ("", xml_element_text("a", nullptr));
  // The lookup functions absorb the parser's failure, but constructing xml_parsed_text itself lets
  // rapidxml::parse_error through.
  EXPECT_THROW(xml_parsed_text("expected <"), rapidxml::parse_error);
}

// The start node itself can match and its descendants are searched, but nothing beside or above
// it.
TEST(xml_lookup, find_element_searches_the_subtree_only) {
  xml_parsed_text parsed("<root><a><b/></a><c/></root>");
  xml::node* root = parsed.document->first_node();
  EXPECT_EQ(root, xml_find_element(root, "root"));
  ASSERT_NE(nullptr, xml_find_element(root, "b"));
  xml::node* a = root->first_node();
  EXPECT_EQ(nullptr, xml_find_element(a, "c"));  // a sibling of the start is not searched
  EXPECT_EQ(nullptr, xml_find_element(nullptr, "a"));
}

}  // namespace
