// Peer discovery documents: the snapshot of its sources that a machine's peer discovery server
// sends to every connected client, at once and after every change. On the connection each
// document is its XML text followed by one NUL byte, with nothing in between.
//
//   <zav><services><service name="STUDIO (cam)" port="5961" routing="true">
//     <groups><group>public</group></groups></service></services></zav>
//
// (printed on one line, without indentation). "routing" and "routing_server" appear only when
// true; "groups" only when the source has a group. The document carries no addresses: a client
// pairs every service with the address of the machine it is connected to. Readers also accept an
// older form whose root is "zav_service_list" with "service" children.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "discovery/service_record.h"

namespace zav::reference::mdns {

// The server's document: the registered senders of this process first (in registration order),
// then every finder source whose port is the port of no registered sender (ports alone compare:
// the machine is the same, so the port names the sender).
std::string build_service_document(const std::vector<service_record>& registered,
                                   const std::vector<service_record>& found);

// A client's reading of one document from the peer at `peer_ipv4` (network order): records of
// type "_zav._tcp" with name, port and groups from the document and the peer's address, sorted in
// source order. With group_filter set, services sharing no group with wanted_groups are left out.
// Services without a non-empty name and port are skipped. nullopt for a text that is empty, does
// not begin with "<" or is not well-formed: the client then keeps its list.
std::optional<std::vector<service_record>> parse_service_document(
    const std::string& text, uint32_t peer_ipv4, bool group_filter,
    const std::vector<std::string>& wanted_groups);

}  // namespace zav::reference::mdns
