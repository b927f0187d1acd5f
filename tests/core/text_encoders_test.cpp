/*
 * Checks the Base64 and Base85 codecs, both as one-shot encode and decode calls chosen by a kind
 * number and as streaming objects that take input in pieces and hold an incomplete group until
 * finish(). The tests cover fixed vectors, streaming with every choice of cut points against the
 * one-shot result, random round trips, and rejection with decode_error of characters or group
 * values outside the alphabet. A rejected piece must leave a decoder's state as it was. Random
 * data come from seeded mt19937 generators, so each run sees the same inputs.
 */
#include "core/text_encoders.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace Utilities::Encoding;

// Copies the characters as bytes with no terminator, so b("") is empty.
bytes b(const std::string& text) { return bytes(text.begin(), text.end()); }

bytes random_bytes(size_t size, std::mt19937& rng) {
  bytes out(size);
  // Each byte keeps only the low 8 bits of a 32-bit draw.
  for (auto& byte : out) byte = static_cast<uint8_t>(rng());
  return out;
}

TEST(text_encoders, base64_matches_rfc4648_vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, coded] : vectors) {
    EXPECT_EQ(coded, encode(b(plain), base64_kind)) << plain;
    EXPECT_EQ(b(plain), decode(coded, base64_kind)) << coded;
  }
  // Two bytes give three characters and one pad, and these bytes reach the two highest digits of
  // the alphabet.
  EXPECT_EQ("+/8=", encode(bytes{0xfb, 0xff}, base64_kind));
  // Any kind but 1 is Base64.
  EXPECT_EQ("Zm9v", encode(b("foo"), 7));
}

TEST(text_encoders, base85_uses_digits_from_bang_to_u) {
  EXPECT_EQ("9jqo^", encode(b("Man "), base85_kind));
  EXPECT_EQ("!!!!!", encode(bytes(4, 0), base85_kind));  // no "z" abbreviation
  // A final group of n bytes gives n + 1 characters, so one byte becomes two.
  EXPECT_EQ("!!", encode(bytes(1, 0), base85_kind));
  EXPECT_EQ("s8W-!", encode(bytes(4, 0xff), base85_kind));
  EXPECT_EQ(bytes(1, 0), decode("!!", base85_kind));
  EXPECT_EQ(bytes(4, 0xff), decode("s8W-!", base85_kind));
  EXPECT_EQ(b("Man "), decode("9jqo^", base85_kind));
}

TEST(text_encoders, partial_groups_wait_for_finish) {
  Base64::encoder e64;
  EXPECT_EQ("", e64.encode(b("ab")));
  EXPECT_TRUE(e64.has_pending());
  EXPECT_EQ("YWI=", e64.finish());
  EXPECT_FALSE(e64.has_pending());
  EXPECT_EQ("YWJj", e64.encode(b("abc")));  // usable again, nothing pending after a whole group
  EXPECT_FALSE(e64.has_pending());

  Base64::decoder d64;
  EXPECT_EQ(b("ab"), d64.decode("YWI="));
  // Without padding the decoder can't tell that the group is complete, so it holds the three
  // characters until finish().
  EXPECT_EQ(bytes{}, d64.decode("YWI"));  // unpadded: the bytes come from finish()
  EXPECT_EQ(b("ab"), d64.finish());
  EXPECT_EQ(bytes{}, d64.decode("Y"));
  EXPECT_EQ(bytes{}, d64.finish());  // a lone character makes no byte

  Base85::decoder d85;
  EXPECT_EQ(bytes{}, d85.decode("!!"));
  EXPECT_EQ(bytes(1, 0), d85.finish());

  // For both kinds, empty input through the factory objects gives empty output and leaves nothing
  // pending.
  for (int kind : {base64_kind, base85_kind}) {
    auto encoder = create_encoder(kind);
    auto decoder = create_decoder(kind);
    EXPECT_EQ("", encoder->encode({}));
    EXPECT_FALSE(encoder->has_pending());
    EXPECT_EQ("", encoder->finish());
    EXPECT_EQ(bytes{}, decoder->decode(""));
    EXPECT_FALSE(decoder->has_pending());
    EXPECT_EQ(bytes{}, decoder->finish());
  }
}

// Feeding the input in two or three pieces, cut anywhere, gives what one call gives.
TEST(text_encoders, streaming_equals_one_shot_for_every_split) {
  std::mt19937 rng(3);
  for (int kind : {base64_kind, base85_kind}) {
    // Sizes 0 to 13 cover every remainder of both group sizes, 3 bytes for Base64 and 4 for
    // Base85, more than once.
    for (size_t size = 0; size <= 13; ++size) {
      const bytes data = random_bytes(size, rng);
      const std::string whole = encode(data, kind);
      // i and j run over every pair of cuts with i <= j, so empty pieces are fed too.
      for (size_t i = 0; i <= size; ++i) {
        for (size_t j = i; j <= size; ++j) {
          auto encoder = create_encoder(kind);
          std::string text = encoder->encode(bytes(data.begin(), data.begin() + i));
          text += encoder->encode(bytes(data.begin() + i, data.begin() + j));
          text += encoder->encode(bytes(data.begin() + j, data.end()));
          text += encoder->finish();
          ASSERT_EQ(whole, text) << "kind " << kind << " size " << size << " cuts " << i << "," << j;
        }
      }
      for (size_t i = 0; i <= whole.size(); ++i) {
        for (size_t j = i; j <= whole.size(); ++j) {
          auto decoder = create_decoder(kind);
          // The encoded text is cut the same way, including inside the padded tail.
          bytes out = decoder->decode(whole.substr(0, i));
          for (const auto& piece : {whole.substr(i, j - i), whole.substr(j)}) {
            const bytes more = decoder->decode(piece);
            out.insert(out.end(), more.begin(), more.end());
          }
          const bytes tail = decoder->finish();
          out.insert(out.end(), tail.begin(), tail.end());
          ASSERT_EQ(data, out) << "kind " << kind << " size " << size << " cuts " << i << "," << j;
        }
      }
    }
  }
}

TEST(text_encoders, round_trip_of_random_bytes) {
  std::mt19937 rng(4);
  for (int kind : {base64_kind, base85_kind}) {
    for (size_t size : {1u, 2u, 3u, 4u, 5u, 255u, 1000u, 4097u}) {
      const bytes data = random_bytes(size, rng);
      EXPECT_EQ(data, decode(encode(data, kind), kind)) << "kind " << kind << " size " << size;
    }
  }
}

TEST(text_encoders, decoders_reject_text_outside_the_alphabet) {
  const std::pair<int, const char*> bad[] = {
      {base64_kind, "Zm9v!"}, {base64_kind, "Zm9v\n"}, {base64_kind, "Zm 9v"}, {base64_kind, "Zm9-"},
      {base64_kind, "Zm9_"},  {base85_kind, "9jqo^v"}, {base85_kind, " 9jqo"}, {base85_kind, "~>"},
      {base85_kind, "uuuuu"},  // more than 32 bits
      {base85_kind, "s8W-\""},  // 2^32
      {base85_kind, "uu"},  // a final group beyond 32 bits
  };
  for (const auto& [kind, text] : bad) EXPECT_THROW(decode(text, kind), decode_error) << text;

  // A rejected piece leaves the decoder as it was: what came before still decodes.
  Base64::decoder d64;
  EXPECT_EQ(bytes{}, d64.decode("Zm"));
  // The '@' makes the whole piece fail, so the '9' before it is not kept either; the next call
  // supplies both characters again.
  EXPECT_THROW(d64.decode("9@"), decode_error);
  EXPECT_EQ(b("foo"), d64.decode("9v"));
  Base85::decoder d85;
  EXPECT_EQ(bytes{}, d85.decode("9jq"));
  EXPECT_THROW(d85.decode("o{"), decode_error);
  EXPECT_EQ(b("Man "), d85.decode("o^"));
}

}  // namespace

namespace {

// Text from the network: random characters, mostly from the alphabet, must decode or be
// rejected cleanly, whatever the pieces.
TEST(text_encoders, random_text_decodes_or_is_rejected) {
  std::mt19937 rng(5);
  for (int kind : {base64_kind, base85_kind}) {
    for (int round = 0; round < 2000; ++round) {
      std::string text(rng() % 40, '\0');
      // About one character in eight is a whole random byte, likely outside the alphabet; the rest
      // lie between '!' and 'z'.
      for (auto& c : text) c = static_cast<char>(rng() % 8 == 0 ? rng() : '!' + rng() % 90);
      auto decoder = create_decoder(kind);
      // Only decode_error is caught, so any other exception or a crash fails the test; the decoded
      // bytes are not checked.
      try {
        decoder->decode(text.substr(0, text.size() / 2));
        decoder->decode(text.substr(text.size() / 2));
        decoder->finish();
      } catch (const decode_error&) {
      }
    }
  }
}

}  // namespace
