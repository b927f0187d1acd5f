// A sender's own, minimal registration with one discovery server: the announcer holds a TCP
// connection to the server and sends the XML text of the sender's source record, unencoded and
// NUL-terminated, each time the connection is established. It sends nothing else and discards
// what the server sends; it takes no part in the compatibility probe, encoding, monitoring or
// control requests.
//
// The text is taken once, at construction: later changes of the sender are not sent. The record's
// id goes out as it is (an all-zero id is written without an id element). A lost connection is
// retried by the TCP client (tdns/client.h, 10 s apart) for as long as the announcer lives. There
// is no withdrawal message: the server learns of the sender's end from the closed connection.
//
// Threads: the client's I/O and reconnect threads; the announcer's own state is written only at
// construction and destruction. The destructor closes the connection before anything else goes.
#pragma once

#include <asio/ip/tcp.hpp>

#include <memory>

#include "tdns/client.h"
#include "tdns/endpoint_details.h"

namespace Processing::ZAV::tDNS::Source {

class announcer {
 public:
  // Copies the record and starts connecting at once.
  announcer(const asio::ip::tcp::endpoint& server, const source_details& details,
            const Details::client_timing& timing = {});
  ~announcer();
  announcer(const announcer&) = delete;
  announcer& operator=(const announcer&) = delete;

  // The client's failure flag.
  bool connection_failed() const { return client_->connection_failed(); }
  const source_details& details() const { return record_; }
  const asio::ip::tcp::endpoint& server_endpoint() const { return client_->remote_endpoint(); }

 private:
  const source_details record_;
  // Last: made once the record stands, and closed first by the destructor.
  std::unique_ptr<Details::client> client_;
};

}  // namespace Processing::ZAV::tDNS::Source
