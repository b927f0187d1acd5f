// Server text through every reader and lookup of the discovery-server documents. The readers of
// single records and requests and the lookups must not throw; the list readers may throw only the
// errors they document (parse errors, bad addresses and ports).
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "tdns/control_request.h"
#include "tdns/endpoint_xml.h"
#include "tdns/input_details.h"
#include "tdns/monitor_events.h"
#include "tdns/monitor_request.h"
#include "tdns/xml_lookup.h"

namespace {

using namespace Processing::ZAV::tDNS;

template <typename Read>
void in_place(const std::string& text, Read read) {
  std::string copy = text;
  read(copy.data());
}

template <typename Record>
void read_list(const std::string& text,
               void (*reader)(const std::string&, std::vector<std::shared_ptr<Record>>&)) {
  std::vector<std::shared_ptr<Record>> list;
  try {
    reader(text, list);
  } catch (const rapidxml::parse_error&) {
  } catch (const std::system_error&) {
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
  for (const auto& record : list) {
    if (!record->valid()) __builtin_trap();
    record->to_xml();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  xml_element_text("listener_id", text.c_str());
  xml_element_uuid("receiver_id", text.c_str());
  xml_element_uuids("source_id", text.c_str());
  for (bool nested : {false, true}) {
    if (auto r = Receiver::read_receiver(text, nested)) r->to_xml();
    if (auto s = Source::read_source(text, nested)) s->to_xml();
  }
  read_list<Receiver::receiver_details>(text, Receiver::read_receivers);
  read_list<Source::source_details>(text, Source::read_sources);
  Receiver::write_input(Receiver::read_input(text));
  in_place(text, [](char* t) {
    Common::Control::write_control_request(Common::Control::read_control_request(t));
  });
  in_place(text, [](char* t) {
    Common::Monitor::write_monitor_request(Common::Monitor::read_monitor_request(t));
  });
  in_place(text, [](char* t) {
    if (auto events = Common::Monitor::read_monitor_events(t)) events->to_xml();
  });
  return 0;
}
