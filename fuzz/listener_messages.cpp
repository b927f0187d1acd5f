// Server text through the message handlers of the receiver and source listeners and on into the
// listener base behind the exported handles (list changes, monitor events). The first byte picks
// the listener and whether the text arrives encoded, as the server sends it, or as it is.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/listener.h"
#include "tdns/endpoint_listeners.h"
#include "tdns/message_encoding.h"

namespace {

namespace tDNS = Processing::ZAV::tDNS;

// The base with inert subscriptions: every handler operation runs into the real queue.
class handler final : public zav::common::listener {
 public:
  handler() : listener({}) {}
  bool wait_for_endpoints(uint32_t) override { return false; }
  void clear_subscriptions() override {}
  void remove_subscriptions(const std::vector<uuid>&) override {}
  void set_subscription(const uuid&, bool) override {}
};

struct listeners {
  // Nothing listens on port 1: the connection is refused and the listeners stay idle.
  listeners()
      : receivers(server(), &events),
        sources(server(), &events) {}
  static asio::ip::tcp::endpoint server() {
    return {asio::ip::make_address("127.0.0.1"), 1};
  }
  handler events;
  tDNS::Receiver::listener receivers;
  tDNS::Source::listener sources;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::unique_ptr<listeners> l;
  static size_t runs = 0;
  // Lists only grow; a fresh pair now and then keeps each run cheap.
  if (!l || ++runs % 2000 == 0) {
    l.reset();
    l = std::make_unique<listeners>();
  }
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string message = (mode & 2) ? text : *tDNS::Details::encode_message(text);
  tDNS::Common::listener& target = (mode & 1) ? l->sources.base() : l->receivers.base();
  target.handle_server_message(message);
  tDNS::Common::listener::endpoint_list list;
  target.get_endpoints(list);
  for (const auto& record : list) {
    if (!record->valid()) __builtin_trap();
  }
  if (auto batch = l->events.wait_for_events(0))
    l->events.free_events(l->events.keep_events(std::move(batch)));
  return 0;
}
