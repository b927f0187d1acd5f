// Group lists as discovery reads them: a source is listed when it shares a group with the
// finder. Names compare without regard to ASCII case.
#pragma once

#include <string>
#include <vector>

namespace zav::reference::mdns {

// The items of a comma-separated group text (the configuration's list splitter: blanks before an
// item skipped, double quotes group, empty items dropped). An empty result becomes
// {default_group} unless that is empty too.
std::vector<std::string> split_groups(const char* text, std::size_t length,
                                      const std::string& default_group);
std::vector<std::string> split_groups_of_string(const std::string& text,
                                                const std::string& default_group);

// True when some name of a equals some name of b ignoring ASCII case; an empty list shares
// nothing.
bool groups_overlap(const std::vector<std::string>& a, const std::vector<std::string>& b);

// ASCII case-insensitive equality of whole texts.
bool equals_nocase(const std::string& a, const std::string& b);

}  // namespace zav::reference::mdns
