/*
 * Checks the message codec and the NUL framer. encode_message XORs the text with the message key
 * from key position 0 and base64-encodes the result, and decode_message undoes this without ever
 * throwing. nul_framer takes bytes written into the buffer that prepare() returns. commit() passes
 * each NUL-terminated message to a callback and keeps any unterminated tail as pending. An
 * optional limit caps how large that tail may grow.
 */
#include "tdns/message_encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tdns/message_key.h"
#include "core/text_encoders.h"
#include "tdns/message_framing.h"

namespace {

using namespace Processing::ZAV::tDNS::Details;

// The loop starts at 1, so the 255 nonzero byte values are covered. The 1000-byte input spans
// eight passes over the 125-byte key.
TEST(message_encoding, decode_inverts_encode_for_every_byte_value) {
  std::string all;
  for (int i = 1; i < 256; ++i) all += static_cast<char>(i);
  for (const std::string& text :
       {std::string(), std::string("<query/>"), all, all + all, std::string(1000, '\xff')}) {
    EXPECT_EQ(text, decode_message(*encode_message(text)));
  }
  // An empty message encodes to an empty string, with no padding.
  EXPECT_EQ("", *encode_message(""));
  EXPECT_EQ(*encode_message("same"),
            *encode_message("same"));  // every message starts at key position 0
}

// XOR of zero bytes with the key gives the key itself, so base64-decoding the encoding of 127
// zeros exposes key bytes directly. Position 125 wraps to key[0] and 126 to key[1].
TEST(message_encoding, key_wraps_after_its_last_byte) {
  const auto& key = Utilities::Encoding::message_key_table();
  // Indexes 124 to 126 below assume exactly 125 key bytes, so a different size stops the test
  // here.
  ASSERT_EQ(125u, key.size());
  const std::string text(key.size() + 2, '\0');
  const auto bytes =
      Utilities::Encoding::decode(*encode_message(text), Utilities::Encoding::base64_kind);
  ASSERT_EQ(text.size(), bytes.size());
  EXPECT_EQ(key[0], bytes[0]);
  EXPECT_EQ(key[124], bytes[124]);
  EXPECT_EQ(key[0], bytes[125]);
  EXPECT_EQ(key[1], bytes[126]);
}

TEST(message_encoding, decoding_never_fails) {
  // Characters outside the alphabet count as zero bits ("A").
  EXPECT_EQ(decode_message("AAAA"), decode_message("\x01!\n "));
  // Stray '=', short groups and non-ASCII bytes must still yield some result rather than an
  // exception.
  for (const char* text : {"<sources>", "=", "====", "A", "AB=C=", "\xff\xfe"})
    EXPECT_NO_THROW(decode_message(text));
}

// Each row lists the pieces fed one by one, the messages the callback should see in order, and the
// bytes left pending. In the last row, "x" is delivered at the first commit, "ab" is held, and it
// joins "c" to make "abc".
TEST(nul_framer, split_joined_and_empty_messages) {
  struct row {
    std::vector<std::string> reads;
    std::vector<std::string> messages;
    size_t pending;
  };
  using namespace std::string_literals;
  const row rows[] = {
      {{"one\0two\0"s}, {"one", "two"}, 0},
      {{"sp", "li", "t\0"s}, {"split"}, 0},
      {{"a\0\0b\0"s}, {"a", "", "b"}, 0},
      {{"\0"s}, {""}, 0},
      {{"abc"}, {}, 3},
      {{"x\0ab"s, "c\0"s}, {"x", "abc"}, 0},
  };
  for (const auto& r : rows) {
    nul_framer framer;
    std::vector<std::string> got;
    for (const auto& piece : r.reads) {
      // prepare(n) gives room for n bytes, and commit(n) marks them written and then scans for
      // NULs.
      std::copy(piece.begin(), piece.end(), framer.prepare(piece.size()));
      // The callback gets a const char*, so each message ends at its NUL, and two adjacent NULs
      // deliver "".
      ASSERT_TRUE(framer.commit(piece.size(), [&](const char* m) { got.emplace_back(m); }));
    }
    EXPECT_EQ(r.messages, got);
    EXPECT_EQ(r.pending, framer.pending());
  }
}

// With a limit of 16, the first 10 unterminated bytes are kept. The next 10 make 20, so commit
// fails, discards the pending bytes and delivers nothing. Sixteen 'y' bytes plus a NUL sit exactly
// at the limit and go through.
TEST(nul_framer, an_unterminated_message_over_the_limit_fails_and_resets) {
  nul_framer framer(16);
  std::string piece(10, 'x');
  int delivered = 0;
  auto count = [&](const char*) { ++delivered; };
  std::copy(piece.begin(), piece.end(), framer.prepare(10));
  EXPECT_TRUE(framer.commit(10, count));
  std::copy(piece.begin(), piece.end(), framer.prepare(10));
  EXPECT_FALSE(framer.commit(10, count));
  EXPECT_EQ(0u, framer.pending());
  // A message of exactly the limit passes.
  const std::string exact = std::string(16, 'y') + '\0';
  std::copy(exact.begin(), exact.end(), framer.prepare(exact.size()));
  EXPECT_TRUE(framer.commit(exact.size(), count));
  // Only the exact-limit message counts; the overflowing x bytes were never delivered.
  EXPECT_EQ(1, delivered);
}

}  // namespace
