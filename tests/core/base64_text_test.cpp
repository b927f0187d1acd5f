/*
 * Checks the base64 helpers from three sides: fixed encodings with '=' padding, decoding of text
 * with stray characters, and round trips of random byte vectors of every length from 0 to 199.
 */
#include "core/base64_text.h"

#include <gtest/gtest.h>

#include <random>

namespace {

std::vector<uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

TEST(base64_text, encodes_with_padding) {
  const struct {
    const char* plain;
    const char* encoded;
  } cases[] = {{"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {"abcd", "YWJjZA=="}};
  for (const auto& c : cases) EXPECT_EQ(c.encoded, base64_encode_vector(bytes_of(c.plain)));
  const uint8_t high[] = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ("+/+/", base64_encode_bytes(high, 3));
  // A negative length and a null pointer both give empty text.
  EXPECT_EQ("", base64_encode_bytes(high, -1));
  EXPECT_EQ("", base64_encode_bytes(nullptr, 3));
}

TEST(base64_text, decodes_leading_alphabet_run) {
  const struct {
    const char* text;
    const char* plain;
  } cases[] = {
      {"YWJj", "abc"},      {"YWI=", "ab"}, {"YQ", "a"},      {"Y", ""}, {" YWJj", ""},
      {"YWJj YWJj", "abc"}, {"YW-Jj", "a"}, {"YWJj_", "abc"}, {"", ""},  {"YWJjZA==junk", "abcd"},
  };
  // Decoding keeps only the leading run of alphabet characters: a leading blank yields nothing,
  // "YW-Jj" stops after "YW" and so yields one byte, and '=' ends the read.
  for (const auto& c : cases)
    EXPECT_EQ(bytes_of(c.plain), base64_decode_text(c.text)) << '"' << c.text << '"';
  EXPECT_TRUE(base64_decode_text(nullptr).empty());
  // The string overload stops at the embedded NUL, so the second group is never decoded.
  EXPECT_EQ(bytes_of("abc"), base64_decode_string(std::string("YWJj\0YWJj", 9)));
  EXPECT_EQ(bytes_of("\xFB\xFF\xBF"), base64_decode_text("+/+/"));
}

TEST(base64_text, round_trips_random_bytes) {
  std::mt19937 rng(7);
  for (int size = 0; size < 200; ++size) {
    std::vector<uint8_t> data(static_cast<std::size_t>(size));
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    const std::string text = base64_encode_vector(data);
    // Padding makes each output a multiple of four: 5 bytes give (5 + 2) / 3 * 4 = 8 characters.
    ASSERT_EQ((data.size() + 2) / 3 * 4, text.size());
    ASSERT_EQ(data, base64_decode_string(text)) << size;
  }
}

}  // namespace
