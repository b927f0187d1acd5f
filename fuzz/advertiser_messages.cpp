// Any text as a discovery server's message to both advertisers, as received and encoded: the
// dispatch, the monitor and control request readers and the listener removal never fail, and
// nothing the server says reaches beyond the tables of the endpoint it names.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tdns/endpoint_advertisers.h"

namespace {

using namespace Processing::ZAV::tDNS;

// Takes every control request for the endpoint and does nothing with it.
class ignoring_handler final : public Common::Control::control_request_handler {
 public:
  void handle(const Common::Control::control_request&) override {}
};

struct advertisers {
  // Nothing listens on port 9: the advertisers connect only when an endpoint is added, and the
  // endpoints are registered with their handlers directly.
  const asio::ip::tcp::endpoint nowhere{asio::ip::make_address("127.0.0.1"), 9};
  Common::endpoint_advertiser receiver{nowhere, endpoint_kind_receiver};
  Common::endpoint_advertiser source{nowhere, endpoint_kind_source};
  ignoring_handler handler;

  advertisers() {
    Receiver::receiver_details r;
    r.set_id(uuid_from_string("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"));
    r.set_name("R");
    r.monitor_capabilities() = {{"connection-state", "string", false},
                                {"video-codec", "string", true}};
    receiver.monitor_handler().add_endpoint(r);
    receiver.add_control_handler(r.id(), &handler);
    Source::source_details s;
    s.set_id(r.id());
    s.set_name("S");
    s.monitor_capabilities() = r.monitor_capabilities();
    source.monitor_handler().add_endpoint(s);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static advertisers* const both = new advertisers();  // threads of its own: never destroyed
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (Common::endpoint_advertiser* a : {&both->receiver, &both->source}) {
    a->handle_server_message(text);
    a->handle_server_message(*a->encode(text));
  }
  return 0;
}
