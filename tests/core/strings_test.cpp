#include "core/strings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

namespace strings = Processing::ZAV::Plugins::Lib::strings;

int cmp(const std::string& a, const std::string& b) {
  return strings::natural_compare_nocase(a.c_str(), b.c_str());
}

TEST(natural_compare_nocase, orders_like_people_read) {
  struct row {
    const char* a;
    const char* b;
    int expected;
  };
  const row rows[] = {
      {"cam 2", "CAM 10", -1},
      {"Cam 10", "cam 10", 0},
      {"a01", "a1", 0},
      {"file007b", "file7a", 1},
      {"abc", "abcd", -1},
      {"abcd", "abc", 1},
      {"x9", "x10", -1},
      {"x10", "x9", 1},
      {"x20", "x3", 1},
      {"a1", "11", 1},
      {"", "", 0},
      {"", "a", -1},
      {"a", "", 1},
      {"0", "00", 0},
      {"x0y", "x000y", 0},
      // Equal leading digits belong to the number, not to a common prefix.
      {"CAM 105", "CAM 15", 1},
      {"102", "12", 1},
      {"cam 1", "cam 01a", -1},
      // Runs far past any integer type still compare by value.
      {"n99999999999999999999999999", "n100000000000000000000000000", -1},
      {"n0000000000000000000000000007", "n7", 0},
      // Digits sit between '/' and ':' whatever the run's value.
      {"a/", "a0", -1},
      {"a:", "a999", 1},
      // Bytes above 0x7f compare unsigned and are never lower-cased.
      {"\xc3\x89", "\xc3\xa9", -1},
      {"\xff", "z", 1},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.expected, strings::natural_compare_nocase(r.a, r.b)) << r.a << " vs " << r.b;
    EXPECT_EQ(-r.expected, strings::natural_compare_nocase(r.b, r.a)) << r.b << " vs " << r.a;
  }
}

// Names chosen by remote senders end up in std::sort, which needs a strict weak ordering:
// irreflexive, asymmetric, transitive, with transitive equivalence.
TEST(natural_compare_nocase, is_a_strict_weak_ordering_on_random_names) {
  std::mt19937 rng(20240605);
  const std::string alphabet = "0001239aAbB /:";
  std::uniform_int_distribution<size_t> length(0, 7), pick(0, alphabet.size() - 1);
  std::vector<std::string> names(160);
  for (auto& n : names) {
    const size_t len = length(rng);
    for (size_t i = 0; i < len; ++i) n += alphabet[pick(rng)];
  }
  names.push_back("1011");
  names.push_back("1aa");
  names.push_back("0110");

  const size_t count = names.size();
  std::vector<int> c(count * count);
  for (size_t i = 0; i < count; ++i) {
    for (size_t j = 0; j < count; ++j) c[i * count + j] = cmp(names[i], names[j]);
  }
  for (size_t i = 0; i < count; ++i) {
    ASSERT_EQ(0, c[i * count + i]) << names[i];
    for (size_t j = 0; j < count; ++j) {
      const int ij = c[i * count + j];
      ASSERT_TRUE(ij == -1 || ij == 0 || ij == 1);
      ASSERT_EQ(-ij, c[j * count + i]) << names[i] << " | " << names[j];
      for (size_t k = 0; k < count; ++k) {
        const int jk = c[j * count + k], ik = c[i * count + k];
        const auto where = [&] { return names[i] + " | " + names[j] + " | " + names[k]; };
        if (ij < 0 && jk < 0) {
          ASSERT_LT(ik, 0) << where();
        }
        if (ij == 0 && jk == 0) {
          ASSERT_EQ(ik, 0) << where();
        }
      }
    }
  }

  // And std::sort leaves the names in order.
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return cmp(a, b) < 0; });
  for (size_t i = 1; i < names.size(); ++i) ASSERT_LE(cmp(names[i - 1], names[i]), 0);
}

TEST(equals_nocase, folds_ascii_letters_only) {
  using namespace std::string_literals;
  struct row {
    std::string a;
    std::string b;
    bool equal;
  };
  const row rows[] = {
      {"", "", true},
      {"Public", "pUBLIC", true},
      {"KSQ2", "ksq2", true},
      {"group 1", "GROUP 1", true},
      {"abc", "abcd", false},  // a prefix is not equal
      {"abcd", "abc", false},
      {"", "a", false},
      {"a b", "a_b", false},
      // Neighbours of the letters that differ from them by the case bit do not fold.
      {"@", "`", false},
      {"[", "{", false},
      {"^", "~", false},
      // Bytes above ASCII match only exactly, whatever the locale would do.
      {"\xC9t\xC9", "\xE9t\xE9", false},
      {"\xC3\xA9", "\xC3\xA9", true},
      {"caf\xC3\xA9", "CAF\xC3\xA9", true},
      // A NUL is an ordinary byte: nothing after it is ignored.
      {"a\0b"s, "A\0B"s, true},
      {"a\0b"s, "a\0c"s, false},
  };
  for (const row& r : rows) {
    EXPECT_EQ(r.equal, strings::equals_nocase(r.a, r.b)) << '"' << r.a << "\" vs \"" << r.b << '"';
    EXPECT_EQ(r.equal, strings::equals_nocase(r.b, r.a)) << '"' << r.b << "\" vs \"" << r.a << '"';
  }
}

TEST(format_string, formats_to_exact_length) {
  EXPECT_EQ("name 2", strings::format_string("%s %d", "name", 2));
  EXPECT_EQ("", strings::format_string("%s", ""));
  EXPECT_EQ("VLM_SENDx00000000DEADBEEF",
            strings::format_string("VLM_%sx%016lX", "SEND", 0xdeadbeefUL));

  const std::string big(100000, 'q');
  const std::string out = strings::format_string("<%s>", big.c_str());
  EXPECT_EQ(100002u, out.size());
  EXPECT_EQ('<', out.front());
  EXPECT_EQ('>', out.back());

  // A NUL the format itself produces is part of the text.
  const std::string with_nul = strings::format_string("a%cb", 0);
  EXPECT_EQ(std::string("a\0b", 3), with_nul);
}

TEST(format_string, wide_twin_formats_to_exact_length) {
  EXPECT_EQ(L"name 2", strings::format_wstring(L"%ls %d", L"name", 2));
  const std::wstring big(5000, L'w');
  EXPECT_EQ(5000u, strings::format_wstring(L"%ls", big.c_str()).size());
}

}  // namespace
