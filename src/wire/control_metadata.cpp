/*
 * Sorts metadata texts by their leading characters, and splits, compares and edits group lists and
 * strings. The classifiers test a family prefix first and then rule out listed elements. Prefixes
 * are compared case-sensitively, so a longer name that begins with a listed one counts as that
 * one.
 */
#include "wire/control_metadata.h"

#include <cstring>
#include <initializer_list>

#include "core/config_values.h"
#include "core/strings.h"

namespace zav::reference {

namespace {

bool starts_with(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool starts_with_any(const char* text, std::initializer_list<const char*> prefixes) {
  for (const char* p : prefixes)
    if (starts_with(text, p)) return true;
  return false;
}

}  // namespace

bool is_control_metadata_from_sender(const char* xml) {
  if (!xml) return false;
  // A "<zav_" text is control unless it begins with an excluded name. "<zav_formatx" is excluded
  // too, because only the prefix is compared.
  if (starts_with(xml, "<zav_"))
    return !starts_with_any(xml, {"<zav_tally_echo", "<zav_product", "<zav_format",
                                  "<zav_metadata", "<zav_capabilities"});
  return starts_with(xml, "<vlm_") && !starts_with(xml, "<vlm_record");
}

bool is_control_metadata_from_receiver(const char* xml) {
  if (!xml) return false;
  if (starts_with(xml, "<vlm_")) return !starts_with(xml, "<vlm_ptz");
  return starts_with_any(xml, {"<zav_video", "<zav_tally", "<zav_enabled_streams", "<zav_version",
                               "<zav_identify", "<zav_conn", "<zav_codec"});
}

bool groups_overlap(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (const std::string& x : a)
    for (const std::string& y : b)
      if (Processing::ZAV::Plugins::Lib::strings::equals_nocase(x, y)) return true;
  return false;
}

std::vector<std::string> split_groups(const char* text, size_t length,
                                      const std::string& default_group) {
  std::vector<std::string> groups;
  // A null text skips the split, so a null list and an all-empty list both fall back to a
  // non-empty default.
  if (text) groups = Processing::ZAV::Config::split_list(text, length);
  if (groups.empty() && !default_group.empty()) groups.push_back(default_group);
  return groups;
}

std::vector<std::string> split_groups_of_string(const std::string& text,
                                                const std::string& default_group) {
  return split_groups(text.data(), text.size(), default_group);
}

void replace_all_in_string(std::string& s, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    // Moving past the inserted text stops a `to` that contains `from` from being replaced again:
    // replacing "a" by "aa" in "aa" gives "aaaa".
    at += to.size();
  }
}

}  // namespace zav::reference
