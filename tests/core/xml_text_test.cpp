/*
 * Checks is_valid_xml, xml_escape and xml_unescape. The cases show that empty, blank or BOM-only
 * text is accepted, that several roots are allowed, and that closing names and entity names go
 * unchecked. They also show that text outside elements or an unfinished element is refused.
 */
#include "core/xml_text.h"

#include <gtest/gtest.h>

namespace {

TEST(xml_text, well_formedness) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"", true},
      {"  \r\n\t ", true},
      {"\xEF\xBB\xBF", true},
      {"\xEF\xBB\xBF<a/>", true},
      {"<a/><b/>", true},
      {"<a x='1' y=\"2\">text<b/></a>", true},
      {"<?xml version=\"1.0\"?><!-- c --><!DOCTYPE a [<!ENTITY e 'x'>]><a><![CDATA[<<]]></a>",
       true},
      {"<a>&bogus;</a>", true},
      {"<a></b>", true},  // closing names are not compared
      {"<a>", false},
      {"plain text", false},
      {"<a/>trailing", false},
      {"<a x=1/>", false},
      {"<a><!-- open", false},
      {"</a>", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.valid, is_valid_xml(c.text)) << c.text;
  EXPECT_FALSE(is_valid_xml(nullptr));
  EXPECT_TRUE(is_valid_xml(std::string("<a/>")));
}

TEST(xml_text, leaves_text_unchanged) {
  std::string text = "<a x=\"&amp;\">&lt;b&gt; </a>";
  const std::string before = text;
  EXPECT_TRUE(is_valid_xml(text));
  EXPECT_EQ(before, text);
}

TEST(xml_text, refuses_deep_nesting_without_crashing) {
  std::string deep;
  while (deep.size() < 1024 * 1024) deep += "<a>";
  // About 350,000 nested "<a>" must be refused without crashing, whether left open or fully
  // closed.
  EXPECT_FALSE(is_valid_xml(deep));
  std::string closed = deep;
  for (std::size_t i = 0; i < deep.size() / 3; ++i) closed += "</a>";
  EXPECT_FALSE(is_valid_xml(closed));
}

TEST(xml_text, escaping_round_trip) {
  EXPECT_EQ("&quot;&amp;&apos;&lt;&gt;", xml_escape("\"&'<>"));
  EXPECT_EQ("\"&'<>", xml_unescape(xml_escape("\"&'<>")));
  const char* texts[] = {"plain", "", "a<b>&c'd\"e", "&amp;lt;"};
  // "&amp;lt;" must come back as itself, so escaping and unescaping each act exactly once.
  for (const char* t : texts) EXPECT_EQ(t, xml_unescape(xml_escape(std::string(t))));
  EXPECT_EQ("", xml_escape(nullptr));
}

TEST(xml_text, unescape_copies_what_it_does_not_know) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"&bogus;", "&bogus;"}, {"&", "&"},         {"a & b", "a & b"},
      {"&amp;lt;", "&lt;"},   {"&#65;", "&#65;"}, {"&LT;", "&LT;"},
      {"&lt", "&lt"},         {"&&gt;", "&>"},    {"x&quot;&apos;", "x\"'"},
  };
  // Only the five lower-case named entities are decoded, once and left to right: in "&&gt;" the
  // first "&" is copied and "&gt;" becomes ">".
  for (const auto& c : cases) EXPECT_EQ(c.expected, xml_unescape(c.text)) << c.text;
  EXPECT_EQ("", xml_unescape(nullptr));
}

}  // namespace
