/*
 * Checks the version-4 identifier helpers: generation, validity, text round trips, strict parsing
 * that yields the zero value for any refused text, unsigned byte order, and random identifier text
 * made on several threads.
 */
#include "tdns/uuid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Processing::ZAV::tDNS;

// Each of 50 fresh ids must be valid, print as 36 lowercase characters, parse back to an equal id
// and differ from the others, so the set ends with 50 entries.
TEST(uuid, generated_ids_are_valid_distinct_and_print_back) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const uuid id = uuid_generate_v4();
    EXPECT_TRUE(uuid_is_valid_v4(id));
    const std::string text = uuid_to_string(id);
    ASSERT_EQ(36u, text.size());
    // The lambda lowercases a copy; equality means the printed form held no uppercase hex digit.
    EXPECT_EQ(text, [&] {
      std::string lower = text;
      for (char& c : lower) c = static_cast<char>(std::tolower(c));
      return lower;
    }());
    EXPECT_TRUE(uuid_equal(id, uuid_from_string(text)));
    seen.insert(text);
  }
  EXPECT_EQ(50u, seen.size());
}

// Identifiers drawn from a generator seeded with 32 bits would repeat about five times in this
// many; real 122-bit identifiers do not.
TEST(uuid, two_hundred_thousand_generated_ids_are_all_distinct) {
  std::vector<uuid> ids(200000);
  for (uuid& id : ids) id = uuid_generate_v4();
  // Sorting with uuid_less puts equal ids side by side, so one adjacent_find pass finds any
  // repeat.
  std::sort(ids.begin(), ids.end(), uuid_less);
  const auto repeat = std::adjacent_find(ids.begin(), ids.end(), uuid_equal);
  // The streamed text is evaluated only when the check fails, and then repeat points at the first
  // of two equal neighbours.
  EXPECT_EQ(ids.end(), repeat) << uuid_to_string(*repeat);
}

TEST(uuid, text_forms_that_parse_and_that_give_zero) {
  const uuid expected = {0x0f, 0x8f, 0xad, 0x5b, 0xd9, 0xcb, 0x46, 0x9f,
                         0xa1, 0x65, 0x70, 0x86, 0x77, 0x28, 0x95, 0x0e};
  // Upper and lower case hex parse to the same sixteen bytes, while printing gives lowercase.
  EXPECT_EQ(expected, uuid_from_string("0f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_EQ(expected, uuid_from_string("0F8FAD5B-D9CB-469F-A165-70867728950E"));
  EXPECT_EQ("0f8fad5b-d9cb-469f-a165-70867728950e", uuid_to_string(expected));

  const char* refused[] = {
      "00000000-0000-0000-0000-000000000000",  // the zero value's own text: version 0
      "0f8fad5b-d9cb-169f-a165-70867728950e",  // version 1
      "0f8fad5b-d9cb-469f-c165-70867728950e",  // variant outside 8, 9, a, b
      "0f8fad5b-d9cb-469f-7165-70867728950e",
      "{0f8fad5b-d9cb-469f-a165-70867728950e}",  // braces
      " 0f8fad5b-d9cb-469f-a165-70867728950e",   // white space before
      "0f8fad5b-d9cb-469f-a165-70867728950e ",   // and after
      "0f8fad5bd9cb469fa16570867728950e",        // no dashes
      "0f8fad5b-d9cb-469f-a165-70867728950g",    // not hexadecimal
      "0f8fad5b-d9cb-469f-a165-70867728950",     // short
      "",
  };
  // A refused text is not reported as an error: it parses to the all-zero value, which then fails
  // the version-4 check.
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    const uuid id = uuid_from_string(text);
    EXPECT_EQ(uuid{}, id);
    EXPECT_FALSE(uuid_is_valid_v4(id));
  }
  // Uppercase is accepted digit by digit: with variant digit B the ninth byte reads 0xb1.
  EXPECT_TRUE(uuid_from_string("0f8fad5b-d9cb-469f-B165-70867728950e")[8] == 0xb1);
  EXPECT_EQ("00000000-0000-0000-0000-000000000000", uuid_to_string(uuid{}));
}

// Byte 0 decides first and compares unsigned: 0x80 in byte 0 outranks 0x01 in byte 15, and no id
// is less than itself.
TEST(uuid, order_is_unsigned_bytes_from_the_first) {
  uuid low{}, high{};
  low[15] = 0x01;
  high[0] = 0x80;
  EXPECT_TRUE(uuid_less(low, high));
  EXPECT_FALSE(uuid_less(high, low));
  EXPECT_FALSE(uuid_less(low, low));
  uuid copy{};
  uuid_assign(copy, high);
  EXPECT_TRUE(uuid_equal(copy, high));
}

// Each of the eight threads fills only its own string; the two first results must differ.
TEST(uuid, random_id_text_is_63_letters_and_digits_from_any_thread) {
  std::vector<std::string> texts(8);
  std::vector<std::thread> threads;
  for (auto& text : texts) threads.emplace_back([&text] { text = random_id_text(); });
  for (auto& t : threads) t.join();
  for (const auto& text : texts) {
    ASSERT_EQ(63u, text.size());
    EXPECT_TRUE(std::all_of(text.begin(), text.end(),
                            [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }));
  }
  EXPECT_NE(texts[0], texts[1]);
}

}  // namespace
