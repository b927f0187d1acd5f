// Group lists as discovery reads them: a source is listed when it shares a group with the
// finder. The splitting and overlap rules are the sender's own (wire/control_metadata.h), so
// that what a sender announces and what a finder accepts can never differ; names compare
// without regard to ASCII case.
#pragma once

#include <string>

#include "wire/control_metadata.h"

namespace zav::reference::mdns {

using zav::reference::groups_overlap;
using zav::reference::split_groups;
using zav::reference::split_groups_of_string;

// ASCII case-insensitive equality of whole texts.
bool equals_nocase(const std::string& a, const std::string& b);

}  // namespace zav::reference::mdns
