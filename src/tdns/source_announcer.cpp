/*
 * Starts a TCP client that sends the copied source record's XML text, and drops that client when
 * the announcer is destroyed.
 */
#include "tdns/source_announcer.h"

namespace Processing::ZAV::tDNS::Source {

announcer::announcer(const asio::ip::tcp::endpoint& server, const source_details& details,
                     const Details::client_timing& timing)
    : record_(details) {
  // Received messages are discarded: no callback.
  client_ = std::make_unique<Details::client>(server, record_.to_xml().c_str(),
                                              Details::message_callback(), timing);
}

announcer::~announcer() { client_.reset(); }

}  // namespace Processing::ZAV::tDNS::Source
