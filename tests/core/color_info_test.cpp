/*
 * Tests color_info, a record of primaries, transfer and matrix. It is written as one XML element
 * by to_xml and read back by parse_xml or init_from_xml, either at the root or as a child of a
 * named container. It is also converted to and from numeric code points, and the name and
 * predicate helpers are checked. make builds records from raw enum numbers, and of and
 * expect_values compare the three fields as plain numbers.
 */
#include "core/color_info.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace Processing::ZAV;

// Container name for parse_xml and init_from_xml; the element is found only as a direct child of a
// root with exactly this name.
constexpr const char* group = "zav_metadata_group";

// As the rows below show, 0 is unspecified, 1 bt_601, 2 bt_709 and 3 bt_2020. 4 is bt_2100 for
// primaries and matrix but bt_2100_hlg for transfer, and transfer 5 is bt_2100_pq.
color_info make(uint32_t primaries, uint32_t transfer, uint32_t matrix) {
  color_info info;
  info.set_primaries(static_cast<color_primaries_t>(primaries));
  info.set_transfer(static_cast<color_transfer_t>(transfer));
  info.set_matrix(static_cast<color_matrix_t>(matrix));
  return info;
}

struct values {
  uint32_t primaries, transfer, matrix;
};

values of(const color_info& info) {
  return {static_cast<uint32_t>(info.primaries()), static_cast<uint32_t>(info.transfer()),
          static_cast<uint32_t>(info.matrix())};
}

void expect_values(const values& expected, const color_info& info, const std::string& context) {
  const values got = of(info);
  EXPECT_EQ(expected.primaries, got.primaries) << context;
  EXPECT_EQ(expected.transfer, got.transfer) << context;
  EXPECT_EQ(expected.matrix, got.matrix) << context;
}

TEST(color_info, to_xml_prints_the_element_exactly) {
  // Unspecified fields are left out as attributes; with all three unspecified, no element is
  // written at all.
  EXPECT_EQ("", make(0, 0, 0).to_xml());
  EXPECT_EQ("<zav_color_info primaries=\"bt_709\" transfer=\"bt_2100_pq\" matrix=\"bt_709\"/>", make(2, 5, 2).to_xml());
  EXPECT_EQ("<zav_color_info/>", make(7, 0, 0).to_xml());  // specified, but with no name to write
  EXPECT_EQ("<zav_color_info transfer=\"bt_2100_hlg\"/>", make(0, 4, 0).to_xml());
  EXPECT_EQ("<zav_color_info primaries=\"bt_2100\" matrix=\"bt_601\"/>", make(4, 0, 1).to_xml());
}

TEST(color_info, every_named_combination_parses_back) {
  for (uint32_t p = 0; p <= 4; ++p) {
    for (uint32_t t = 0; t <= 5; ++t) {
      for (uint32_t m = 0; m <= 4; ++m) {
        const color_info original = make(p, t, m);
        const std::string xml = original.to_xml();
        // Only the all-unspecified record is skipped, since it writes no text to parse.
        if (xml.empty()) continue;
        color_info parsed;
        ASSERT_TRUE(parsed.parse_xml(xml.c_str(), nullptr)) << xml;
        EXPECT_EQ(original, parsed) << xml;
        // The same element inside the metadata group.
        const std::string wrapped = std::string("<") + group + "><other/>" + xml + "</" + group + ">";
        EXPECT_EQ(original, color_info::init_from_xml(wrapped.c_str(), group)) << wrapped;
      }
    }
  }
}

TEST(color_info, attribute_values_names_and_code_points) {
  struct row {
    const char* xml;
    values expected;
  };
  // Numeric values are code points, read from leading blanks, an optional sign and digits.
  // Negative, oversized, empty or unknown values leave the field unspecified. The transfer affects
  // how matrix and primaries codes are read: matrix 9 gives bt_2020 alone, bt_2100 with HLG, and
  // unspecified with a bt_709 transfer.
  const row rows[] = {
      {"<zav_color_info transfer=\"16\"/>", {0, 5, 0}},
      {"<zav_color_info transfer=\"18\" matrix=\"9\"/>", {0, 4, 4}},
      {"<zav_color_info matrix=\"9\"/>", {0, 0, 3}},
      {"<zav_color_info transfer=\"1\" matrix=\"9\" primaries=\"9\"/>", {0, 2, 0}},
      {"<zav_color_info transfer=\"bt_2020\" matrix=\"9\" primaries=\"9\"/>", {3, 3, 3}},
      {"<zav_color_info transfer=\"unspecified\"/>", {0, 0, 0}},
      {"<zav_color_info transfer=\"1abc\"/>", {0, 2, 0}},  // trailing letters are ignored
      {"<zav_color_info transfer=\" +14\"/>", {0, 3, 0}},
      {"<zav_color_info transfer=\"-1\" matrix=\"99999999999\" primaries=\"\"/>", {0, 0, 0}},
      {"<zav_color_info transfer=\"BT_709\"/>", {0, 0, 0}},  // names are case-sensitive
      {"<zav_color_info primaries=\"10\" matrix=\"10\"/>", {0, 0, 3}},
      {"<zav_color_info transfer=\"bt_709\" transfer=\"bt_601\"/>", {0, 2, 0}},  // the first one counts
      {"\xEF\xBB\xBF<zav_color_info primaries=\"bt_709\"/>", {2, 0, 0}},  // byte-order mark
  };
  for (const auto& r : rows) {
    color_info info;
    // Every row holds the element, so parse_xml must report it found even when all values end
    // unspecified.
    ASSERT_TRUE(info.parse_xml(r.xml, nullptr)) << r.xml;
    EXPECT_FALSE(info.not_found());
    expect_values(r.expected, info, r.xml);
  }
  EXPECT_TRUE(color_info::init_from_xml("<zav_color_info transfer=\"16\"/>", nullptr).is_hdr());
}

TEST(color_info, element_is_found_only_where_it_belongs) {
  struct row {
    const char* xml;
    const char* container;
    bool found;
  };
  // With no container, the element must be the first root. With a container, the root's name must
  // match exactly and the element must be its direct child.
  const row rows[] = {
      {"<zav_metadata_group><zav_color_info transfer=\"18\"/></zav_metadata_group>", group, true},
      {"<zav_metadata_group><zav_color_info transfer=\"18\"/></zav_metadata_group>", nullptr, false},
      {"<zav_color transfer=\"18\"/>", nullptr, false},  // a prefix of the element's name
      {"<zav_color_info_x transfer=\"18\"/>", nullptr, false},
      {"<zav_metadata_group_x><zav_color_info/></zav_metadata_group_x>", group, false},
      {"<zav_metadata><zav_color_info/></zav_metadata>", group, false},
      {"<zav_metadata_group><x><zav_color_info/></x></zav_metadata_group>", group, false},  // children only
      {"<a/><zav_color_info/>", nullptr, false},  // only the first root counts
      {"<zav_color_info", nullptr, false},  // not XML
      {"", nullptr, false},
      {nullptr, nullptr, false},
  };
  for (const auto& r : rows) {
    color_info info = make(1, 1, 1);
    EXPECT_EQ(r.found, info.parse_xml(r.xml, r.container)) << (r.xml ? r.xml : "null");
    // not_found is always the inverse of the result, including for null and empty input.
    EXPECT_EQ(!r.found, info.not_found());
    if (!r.found) {
      EXPECT_FALSE(info.is_specified(false)) << "a failed parse leaves the record reset";
    }
  }
  // The same container rule applies here; transfer 1 is found but is not HDR.
  EXPECT_TRUE(metadata_has_hdr_color_info(rows[0].xml, group));
  EXPECT_FALSE(metadata_has_hdr_color_info(rows[0].xml, nullptr));
  EXPECT_FALSE(metadata_has_hdr_color_info("<zav_color_info transfer=\"1\"/>", nullptr));

  // Metadata nested beyond the parser's depth limit is refused, not recursed into.
  std::string deep;
  for (int i = 0; i < 10000; ++i) deep += "<a>";
  EXPECT_FALSE(color_info().parse_xml(deep.c_str(), group));
}

// Code points from ITU-T H.273: primaries 1 BT.709, 5 BT.470 B/G, 6 SMPTE 170M, 9 BT.2020; transfer
// 1 BT.709, 6 BT.601, 14/15 BT.2020 10/12-bit, 16 SMPTE ST 2084 (PQ), 18 ARIB STD-B67 (HLG);
// matrix 1 BT.709, 5/6 BT.601, 9 BT.2020 non-constant, 10 BT.2020 constant luminance.
TEST(color_info, h273_code_points) {
  const std::pair<int, color_transfer_t> transfers[] = {
      {1, color_transfer_t::bt_709},       {6, color_transfer_t::bt_601},      {14, color_transfer_t::bt_2020},
      {15, color_transfer_t::bt_2020},     {16, color_transfer_t::bt_2100_pq}, {18, color_transfer_t::bt_2100_hlg},
      {2, color_transfer_t::unspecified}, {4, color_transfer_t::unspecified}, {0, color_transfer_t::unspecified},
  };
  for (const auto& [code, value] : transfers) EXPECT_EQ(value, color_transfer_from_h273(code)) << code;

  const auto none = color_transfer_t::unspecified, pq = color_transfer_t::bt_2100_pq;
  EXPECT_EQ(color_matrix_t::bt_709, color_matrix_from_h273(1, none));
  EXPECT_EQ(color_matrix_t::bt_601, color_matrix_from_h273(5, none));
  EXPECT_EQ(color_matrix_t::bt_601, color_matrix_from_h273(6, none));
  EXPECT_EQ(color_matrix_t::bt_2020, color_matrix_from_h273(9, none));
  // The transfer decides what code 9 means for the matrix, while code 10 stays bt_2020 even with
  // PQ.
  EXPECT_EQ(color_matrix_t::bt_2100, color_matrix_from_h273(9, pq));
  EXPECT_EQ(color_matrix_t::bt_2020, color_matrix_from_h273(10, pq));
  EXPECT_EQ(color_matrix_t::unspecified, color_matrix_from_h273(0, none));
  EXPECT_EQ(color_primaries_t::bt_709, color_primaries_from_h273(1, none));
  EXPECT_EQ(color_primaries_t::bt_601, color_primaries_from_h273(5, none));
  EXPECT_EQ(color_primaries_t::bt_601, color_primaries_from_h273(6, none));
  EXPECT_EQ(color_primaries_t::bt_2100, color_primaries_from_h273(9, pq));
  EXPECT_EQ(color_primaries_t::unspecified, color_primaries_from_h273(10, none));

  struct row {
    values named;
    uint16_t primaries, transfer, matrix;
  };
  // Each row pairs named values with the codes to_h273 writes; unspecified writes 2. from_h273
  // must restore the same names, so every code written must map back.
  const row rows[] = {
      {{2, 2, 2}, 1, 1, 1},  {{1, 1, 1}, 6, 6, 6}, {{3, 3, 3}, 9, 14, 9},
      {{4, 5, 4}, 9, 16, 9}, {{4, 4, 4}, 9, 18, 9}, {{0, 0, 0}, 2, 2, 2},
  };
  for (const auto& r : rows) {
    const color_info info = make(r.named.primaries, r.named.transfer, r.named.matrix);
    h273_color_codes codes;
    EXPECT_EQ(r.primaries, info.to_h273(codes));
    EXPECT_EQ(r.primaries, codes.colour_primaries);
    EXPECT_EQ(r.transfer, codes.transfer_characteristics);
    EXPECT_EQ(r.matrix, codes.matrix_coefficients);
    color_info back;
    back.from_h273(codes);
    EXPECT_EQ(info, back) << codes.colour_primaries << "/" << codes.transfer_characteristics;
  }
}

TEST(color_info, names_predicates_and_comparison) {
  EXPECT_EQ("bt_2100_pq", color_transfer_name(color_transfer_t::bt_2100_pq, false));
  EXPECT_EQ("bt_2100", color_primaries_name(color_primaries_t::bt_2100, true));
  EXPECT_EQ("bt_601", color_matrix_name(color_matrix_t::bt_601, true));
  // The second argument gives empty text instead of "unspecified" for unspecified or unnamed
  // values such as primaries 5 and transfer 6.
  EXPECT_EQ("unspecified", color_matrix_name(color_matrix_t::unspecified, false));
  EXPECT_EQ("", color_matrix_name(color_matrix_t::unspecified, true));
  EXPECT_EQ("unspecified", color_primaries_name(static_cast<color_primaries_t>(5), false));
  EXPECT_EQ("", color_transfer_name(static_cast<color_transfer_t>(6), true));

  EXPECT_TRUE(make(3, 0, 0).is_wide_gamut());
  EXPECT_TRUE(make(4, 0, 0).is_wide_gamut());
  EXPECT_FALSE(make(2, 0, 0).is_wide_gamut());
  EXPECT_TRUE(make(0, 4, 0).is_hdr());
  EXPECT_FALSE(make(0, 3, 0).is_hdr());
  // is_specified(true) needs all three fields set; is_specified(false) needs only one.
  EXPECT_TRUE(make(1, 1, 1).is_specified(true));
  EXPECT_FALSE(make(1, 0, 1).is_specified(true));
  EXPECT_TRUE(make(0, 0, 1).is_specified(false));

  // An empty element is found and a foreign root is not, yet both records end with only
  // unspecified values.
  color_info found, missing;
  found.parse_xml("<zav_color_info/>", nullptr);
  missing.parse_xml("<x/>", nullptr);
  EXPECT_NE(found.not_found(), missing.not_found());
  EXPECT_EQ(found, missing);  // not_found does not take part
  EXPECT_NE(make(1, 2, 3), make(1, 2, 4));
  EXPECT_FALSE(color_info().not_found());
}

TEST(color_info, random_metadata_never_fails) {
  std::mt19937 rng(8);
  const std::string pieces[] = {"<zav_color_info", "<zav_metadata_group>", "</zav_metadata_group>", " transfer=\"",
                                "\"", "/>", ">", "<", "16", "bt_709", "&amp;", "\xEF\xBB\xBF", " ", "matrix='9'"};
  // Seeded random fragments make broken, nested and partial markup; whatever the outcome, the
  // result and not_found must agree.
  for (int round = 0; round < 3000; ++round) {
    std::string xml;
    for (int n = rng() % 10; n > 0; --n) xml += pieces[rng() % std::size(pieces)];
    color_info info;
    const bool found = info.parse_xml(xml.c_str(), group);
    EXPECT_EQ(!found, info.not_found());
  }
}

}  // namespace
