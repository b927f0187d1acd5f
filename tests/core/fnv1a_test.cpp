/*
 * Checks the 32- and 64-bit FNV-1a hashes, in both their length and C-string forms, against fixed
 * vectors. It also shows that the seed argument lets one hash run on over several pieces of input.
 */
#include "core/fnv1a.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

namespace strings = Processing::ZAV::Plugins::Lib::strings;

TEST(fnv1a, matches_published_test_vectors) {
  struct row {
    const char* text;
    uint32_t h32;
    uint64_t h64;
  };
  const row rows[] = {
      {"", 0x811c9dc5u, 0xcbf29ce484222325ull},
      {"a", 0xe40c292cu, 0xaf63dc4c8601ec8cull},
      {"foobar", 0xbf9cf968u, 0x85944171f73967e8ull},
  };
  for (const auto& r : rows) {
    // strlen gives the length form exactly the bytes the C-string form stops at, so all four calls
    // must agree on each row.
    const size_t n = std::strlen(r.text);
    EXPECT_EQ(r.h32, strings::fnv1a_32(r.text, n, strings::fnv1a_32_offset_basis)) << r.text;
    EXPECT_EQ(r.h32, strings::fnv1a_32_cstr(r.text, strings::fnv1a_32_offset_basis)) << r.text;
    EXPECT_EQ(r.h64, strings::fnv1a_64(r.text, n, strings::fnv1a_64_offset_basis)) << r.text;
    EXPECT_EQ(r.h64, strings::fnv1a_64_cstr(r.text, strings::fnv1a_64_offset_basis)) << r.text;
  }
}

TEST(fnv1a, continues_from_the_seed) {
  EXPECT_EQ(1234u, strings::fnv1a_32("", 0, 1234u));
  EXPECT_EQ(1234u, strings::fnv1a_64_cstr("", 1234u));
  // Hashing "foo" and passing the result as the seed for "bar" must give the row's "foobar" value,
  // so a hash can be built piece by piece.
  const uint64_t chained =
      strings::fnv1a_64_cstr("bar", strings::fnv1a_64_cstr("foo", strings::fnv1a_64_offset_basis));
  EXPECT_EQ(0x85944171f73967e8ull, chained);
  const uint32_t chained32 =
      strings::fnv1a_32("bar", 3, strings::fnv1a_32_cstr("foo", strings::fnv1a_32_offset_basis));
  EXPECT_EQ(0xbf9cf968u, chained32);
  // Bytes above 0x7f are taken unsigned.
  const unsigned char high[] = {0xff};
  // One input byte is one xor followed by one multiply, so the expected value is written out from
  // the seed and 0xff.
  EXPECT_EQ((0x811c9dc5u ^ 0xffu) * 0x01000193u, strings::fnv1a_32(high, 1, 0x811c9dc5u));
}

}  // namespace
