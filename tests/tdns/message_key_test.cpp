/*
 * Checks the message key and the keyed encoders. parse_message_key turns an even-length hex string
 * into bytes. message_key_from_setting falls back to the built-in default when a setting does not
 * parse, and message_key_table is the key in use. key_xor XORs data with the key from an offset,
 * wrapping cyclically. keyed_encode is key_xor followed by base64, and keyed_encode_advance moves
 * the offset and streams through a shared Base64 encoder, so the pieces concatenate to the whole.
 */
#include "tdns/message_key.h"

#include <gtest/gtest.h>

#include "core/config_store.h"
#include "tdns/key_xor.h"

namespace {

using namespace Utilities::Encoding;
using Processing::ZAV::tDNS::Common::key_xor;

// Copies the bytes into a std::string so that comparisons print as text.
std::string text_of(const bytes& data) { return std::string(data.begin(), data.end()); }

TEST(message_key, parse_message_key_cases) {
  // Hex digits are accepted in either case.
  EXPECT_EQ((std::vector<uint8_t>{0x00, 0xab, 0xCD, 0x7f}), parse_message_key("00abCD7f"));
  // Empty, odd-length, non-hex and space-padded inputs are all rejected; the << prints which input
  // failed.
  for (const char* bad : {"", "0", "abc", "0g", "zz", " 00", "00 "}) EXPECT_FALSE(parse_message_key(bad)) << bad;
}

TEST(message_key, the_key_comes_from_the_setting_or_the_default) {
  using Processing::ZAV::Config::config_store;
  // get_default_string reads the built-in default, which must itself parse to 125 bytes.
  const auto default_key = parse_message_key(config_store::get_default_string(nullptr, message_key_config_key));
  ASSERT_TRUE(default_key);
  EXPECT_EQ(125u, default_key->size());
  EXPECT_EQ((std::vector<uint8_t>{0x01, 0x02}), message_key_from_setting("0102"));
  // "012" has odd length. Every unparsable setting yields the default key, never an empty one.
  for (const char* bad : {"", "xyz", "012"}) EXPECT_EQ(*default_key, message_key_from_setting(bad)) << bad;
  EXPECT_EQ(message_key_from_setting(config_store::get_string(nullptr, message_key_config_key)), message_key_table());
}

TEST(message_key, key_xor_uses_the_key_cyclically_from_the_offset) {
  const auto& key = message_key_table();
  ASSERT_FALSE(key.empty());
  // Null data with length 0 gives an empty result.
  EXPECT_TRUE(key_xor(nullptr, 0, 0).empty());

  // 3*125+7 = 382 bytes makes the key wrap three times, and i*37 varies the byte values.
  std::string text(3 * key.size() + 7, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 37);
  const auto* data = reinterpret_cast<const uint8_t*>(text.data());
  // The offsets cover the last key index, one full key length (which behaves like 0) and the
  // largest uint64. The last one shows that the offset is reduced modulo the key size before i is
  // added.
  for (uint64_t offset : {uint64_t{0}, uint64_t{1}, uint64_t{key.size() - 1}, uint64_t{key.size()},
                          uint64_t{0xFFFFFFFFFFFFFFFFull}}) {
    const auto scrambled = key_xor(data, offset, text.size());
    ASSERT_EQ(text.size(), scrambled.size());
    for (size_t i = 0; i < text.size(); ++i) {
      ASSERT_EQ(data[i] ^ key[(offset % key.size() + i) % key.size()], scrambled[i]) << "offset " << offset << " i " << i;
    }
    // Applying the same key and offset twice restores the input.
    EXPECT_EQ(text, text_of(key_xor(scrambled.data(), offset, scrambled.size())));
  }
}

TEST(message_key, keyed_encode_is_xor_then_base64_from_position_0) {
  // Multi-byte and invalid UTF-8 bytes check that encoding works on raw bytes.
  const std::string message = "<zav_source name=\"\xc3\xa9\xff\x80\"/>";
  const auto first = keyed_encode(message, 0, nullptr);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, *keyed_encode(message, 0, nullptr));  // every message starts at position 0
  EXPECT_EQ(encode(key_xor(reinterpret_cast<const uint8_t*>(message.data()), 0, message.size()), base64_kind), *first);
  const bytes decoded = decode(*first, base64_kind);
  EXPECT_EQ(message, text_of(key_xor(decoded.data(), 0, decoded.size())));
  EXPECT_EQ("", *keyed_encode("", 0, nullptr));
}

TEST(message_key, keyed_stream_pieces_equal_the_whole) {
  const std::string whole(300, 'x');
  uint64_t offset = 0;
  Base64::encoder encoder;
  std::string streamed;
  // Seven-byte pieces do not line up with base64's 3-byte groups. The encoder carries leftover
  // bytes between calls, and finish() emits the tail and padding. The offset grows by each piece's
  // length, ending at 300.
  for (size_t at = 0; at < whole.size(); at += 7) streamed += *keyed_encode_advance(whole.substr(at, 7), offset, &encoder);
  streamed += encoder.finish();
  EXPECT_EQ(whole.size(), offset);
  EXPECT_EQ(*keyed_encode(whole, 0, nullptr), streamed);

  uint64_t fixed = 5;
  // keyed_encode_at encodes from the given offset but leaves it unchanged, unlike
  // keyed_encode_advance.
  EXPECT_EQ(*keyed_encode("abc", 5, nullptr), *keyed_encode_at("abc", fixed, nullptr));
  EXPECT_EQ(5u, fixed);
}

}  // namespace
