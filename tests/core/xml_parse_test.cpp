/*
 * Checks check_xml_limits and parse_xml_bounded, which refuse rapidxml input that exceeds a size
 * cap or an element nesting cap and report the refusal as rapidxml::parse_error. The depth cases
 * hide "<" in attribute values, comments, CDATA, processing instructions and the doctype, and
 * expect the count to follow only the levels the parser would open. A seeded random test builds
 * documents of known depth, compares the verdict with that depth, then mutates them to confirm
 * that bounded parsing either succeeds or throws.
 */
#include "core/xml_parse.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Turns the parse_error thrown on a breach into false, so each case compares a plain flag.
bool within_limits(const std::string& text, int flags, const xml_limits& limits) {
  try {
    check_xml_limits(text.c_str(), flags, limits);
    return true;
  } catch (const rapidxml::parse_error&) {
    return false;
  }
}

TEST(xml_parse, counts_element_levels_the_way_the_parser_recurses) {
  // With a cap of two, a third open level, such as <c> inside <b> inside <a>, is refused.
  const xml_limits two{.max_depth = 2};
  const struct {
    const char* text;
    bool within;
  } cases[] = {
      {"<a><b/></a>", true},
      {"<a><b><c/></b></a>", true},  // a self-closing tag opens no level
      {"<a><b><c></c></b></a>", false},
      {"<a><b></b><b></b><b></b></a>", true},  // siblings do not add up
      {"<a></a><a><b></b></a>", true},
      {"<a><b x='<c><d>' y=\"/>\"></b></a>", true},
      {"<a><!-- <b><c><d> --></a>", true},
      {"<a><![CDATA[<b><c><d>]]></a>", true},
      {"<a><?pi <b><c><d> ?></a>", true},
      {"<!DOCTYPE a [<!ELEMENT a ANY> [<b><c><d>]]><a/>", true},
      {"<a><!x <b> ><b><c/></b></a>", true},
      {"<a ><b\t><c\n>", false},
      {"<a><b></b ><b><c>", false},          // a closing tag may end in blanks
      {"<a><b><!-- unclosed <c><d>", true},  // the parser stops inside the comment
      {"x<a><b><c>", true},                  // and at text outside any element
  };
  // A tag that ends in a blank, tab or newline still opens a level, so "<a ><b\t><c\n>" reaches
  // three.
  for (const auto& c : cases)
    EXPECT_EQ(c.within, within_limits(c.text, rapidxml::parse_default, two)) << c.text;
}

TEST(xml_parse, declaration_attributes_are_skipped_like_the_parser_does) {
  const xml_limits one{.max_depth = 1};
  // With declaration nodes the "?>" inside the quoted value does not end the declaration.
  const std::string text = "<?xml version=\"?></a></a>\"?><a><b/></a>";
  // If the quoted "?>" ended the declaration, the two "</a>" after it would be read as markup; as
  // it is, only <a> counts, since <b/> opens no level, giving depth 1.
  EXPECT_TRUE(within_limits(text, rapidxml::parse_declaration_node, one));
  EXPECT_TRUE(within_limits(text, rapidxml::parse_default, one));
}

TEST(xml_parse, size_cap_counts_bytes_before_the_terminator) {
  const xml_limits small{.max_size = 8};
  // "<a></a>" is 7 bytes and "<a> </a>" exactly 8, so both fit the cap of 8; "<a>  </a>" is 9 and
  // is refused.
  EXPECT_TRUE(within_limits("<a></a>", 0, small));
  EXPECT_TRUE(within_limits("<a> </a>", 0, small));
  EXPECT_FALSE(within_limits("<a>  </a>", 0, small));
  EXPECT_THROW(check_xml_limits(nullptr, 0), rapidxml::parse_error);
}

TEST(xml_parse, parses_in_place_and_reports_limits_as_parse_errors) {
  std::string text = "<a x='1'>&lt;t&gt;<b/></a>";
  rapidxml::xml_document<char> doc;
  // Parsing works inside the buffer, so the mutable data of a std::string is passed; entity
  // references are decoded there.
  parse_xml_bounded(doc, text.data());
  ASSERT_NE(nullptr, doc.first_node("a"));
  EXPECT_STREQ("<t>", doc.first_node("a")->value());
  EXPECT_STREQ("1", doc.first_node("a")->first_attribute("x")->value());

  std::string deep;
  for (int i = 0; i < 65; ++i) deep += "<a>";
  for (int i = 0; i < 65; ++i) deep += "</a>";
  try {
    parse_xml_bounded(doc, deep.data());
    FAIL() << "65 levels accepted";
  } catch (const rapidxml::parse_error& e) {
    EXPECT_STREQ("elements nested too deeply", e.what());
  }
  // Dropping the first "<a>" and the last "</a>" (3 + 4 = 7 bytes) leaves 64 levels, which the
  // default cap accepts.
  deep = deep.substr(3, deep.size() - 7);
  EXPECT_NO_THROW(parse_xml_bounded(doc, deep.data()));
}

// Random documents mixing elements with everything that may hide a "<": the walk must find the
// true depth, and whatever passes it must parse (or fail) without harm.
TEST(xml_parse, random_documents_and_mutations) {
  std::mt19937 rng(11);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // Each filler apart from plain text and the entity hides a "<" that must not change the depth;
  // fillers are added only inside an open element.
  const char* fillers[] = {"text", "<!-- <x><y> -->", "<![CDATA[<x>]]>", "<?pi <x>?>",
                           "<e/>", "<e k='<x>'/>",    " &amp; ",         "<!other <x>>"};
  for (int round = 0; round < 400; ++round) {
    std::string doc;
    std::vector<std::string> open;
    std::size_t max_depth = 0;
    const int steps = 1 + pick(300);
    for (int s = 0; s < steps; ++s) {
      const int what = pick(10);
      if (what < 4) {
        const std::string name = "n" + std::to_string(pick(5));
        // The optional attribute value "/>" must not make the tag count as self-closing.
        doc += "<" + name + (pick(2) ? " a=\"/>\"" : "") + ">";
        open.push_back(name);
        max_depth = std::max(max_depth, open.size());
      } else if (what < 7 && !open.empty()) {
        doc += "</" + open.back() + ">";
        open.pop_back();
      } else if (!open.empty()) {
        doc += fillers[pick(8)];
      }
    }
    while (!open.empty()) {
      doc += "</" + open.back() + ">";
      open.pop_back();
    }
    const xml_limits limits{.max_depth = 1 + static_cast<std::size_t>(pick(40))};
    ASSERT_EQ(max_depth <= limits.max_depth, within_limits(doc, 0, limits)) << doc;

    // Up to eight copies, each with one to four bytes replaced; index 12 of the replacement set is
    // an embedded NUL, which ends the C string early.
    for (int m = 0; m < 8 && !doc.empty(); ++m) {
      std::string mutated = doc;
      const int edits = 1 + pick(4);
      for (int e = 0; e < edits; ++e)
        mutated[static_cast<std::size_t>(pick(static_cast<int>(mutated.size())))] =
            "<>/'\"!?-[]x \0"[pick(13)];
      rapidxml::xml_document<char> parsed;
      // Many mutations are expected to throw parse_error, which is ignored; the loop only checks
      // that parsing returns either way.
      try {
        parse_xml_bounded(parsed, mutated.data(), limits);
      } catch (const rapidxml::parse_error&) {
      }
    }
  }
}

}  // namespace
