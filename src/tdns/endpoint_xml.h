// The XML form in which endpoint records travel to and from a discovery server, and the readers
// of the server's documents: one record ("<receiver>", "<source>"), a whole list ("<receivers>",
// "<sources>") or a record wrapped in a change message ("<add_source>", "<remove_source>").
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tdns/endpoint_details.h"
#include "tdns/protocol_xml.h"

namespace Processing::ZAV::tDNS {

namespace Common {

// Bit to name ("audio", "video", "metadata") and name to bit (with "unknown" as 0).
const std::map<uint32_t, std::string>& stream_type_names();
const std::map<std::string, uint32_t>& stream_type_bits();

// Appends the record's element, named element_name, as the document's last child.
void write_endpoint_details(xml::document& doc, const endpoint_details& details,
                            const char* element_name);

// Fills the record from the element when its name matches the record's kind name (ignoring
// case, over the element name's length); fields whose element is missing or empty keep their
// values, lists are appended to. An address that is not an IP address raises std::system_error,
// a port that is not a number from 0 to 65535 std::invalid_argument or std::out_of_range; the
// fields read before stay set.
void read_endpoint_details(const xml::node* element, std::shared_ptr<endpoint_details> details);

}  // namespace Common

namespace Receiver {

// One record: the top element itself (nested false) or its first "receiver" child (nested
// true). Empty on any error; otherwise the record, which the caller tests with valid().
std::shared_ptr<receiver_details> read_receiver(const std::string& text, bool nested);

// Replaces the list with the valid "receiver" children of the top element (whatever its name),
// the first max_records of them. A text without a top element leaves the list alone. Errors pass
// to the caller: a parse error leaves the list unchanged, a bad address or port leaves the
// records read before it.
void read_receivers(const std::string& text, std::vector<std::shared_ptr<receiver_details>>& list,
                    size_t max_records = SIZE_MAX);

}  // namespace Receiver

namespace Source {

std::shared_ptr<source_details> read_source(const std::string& text, bool nested);
void read_sources(const std::string& text, std::vector<std::shared_ptr<source_details>>& list,
                  size_t max_records = SIZE_MAX);

}  // namespace Source

}  // namespace Processing::ZAV::tDNS
