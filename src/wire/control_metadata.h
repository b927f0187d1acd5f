// Small text helpers shared by both ends of a sender-receiver connection and by discovery: which
// metadata texts are the library's own control elements, and how group lists are split and
// compared.
//
// Senders and receivers exchange application XML and the library's in-band control elements on
// one metadata channel; the classifiers look only at the first characters of a text
// (case-sensitively) and decide whether the library consumes it or hands it to the application.
#pragma once

#include <string>
#include <vector>

namespace zav::reference {

// A text received from a sender: "<zav_" elements other than the tally echo, product, format,
// metadata and capabilities ones, and "<vlm_" elements other than recording replies.
bool is_control_metadata_from_sender(const char* xml);

// A text received from a receiver: "<vlm_" elements other than PTZ commands, and the "<zav_video",
// "<zav_tally", "<zav_enabled_streams", "<zav_version", "<zav_identify", "<zav_conn" and
// "<zav_codec" families (a longer name that begins with one of them matches too).
bool is_control_metadata_from_receiver(const char* xml);

// True when some entry of a equals some entry of b ignoring ASCII case; false when either is
// empty.
bool groups_overlap(const std::vector<std::string>& a, const std::vector<std::string>& b);

// The comma-separated groups of a text (blanks before an item skipped, double quotes group, empty
// items dropped); {default_group} when none is left and the default is not empty.
std::vector<std::string> split_groups(const char* text, size_t length,
                                      const std::string& default_group);
std::vector<std::string> split_groups_of_string(const std::string& text,
                                                const std::string& default_group);

// Replaces every occurrence of `from` by `to`, never searching inserted text again. An empty
// `from` changes nothing.
void replace_all_in_string(std::string& s, const std::string& from, const std::string& to);

}  // namespace zav::reference
