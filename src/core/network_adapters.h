// The machine's network adapters: enumeration, ranking and filtering, so that transports can
// bind one socket per usable adapter, and the small address tests that go with it.
#pragma once

#include <asio/ip/address.hpp>
#include <asio/ip/basic_endpoint.hpp>

#include <cstdint>
#include <vector>

namespace Processing::ZAV::Plugins::Lib::network {

// One local adapter. Link rates and kind are what the platform tells us; on Linux the interface
// ioctls say nothing about either, so every adapter gets the same values and ranks alike.
struct network_adapter_t {
  asio::ip::address address;
  asio::ip::address netmask;
  std::vector<uint8_t> hardware_address;  // 6 bytes for Ethernet, else empty
  uint64_t first_link_rate = 0;
  uint64_t second_link_rate = 0;
  int32_t kind = 0;  // kind 1 is set aside when adapters are ranked
  uint32_t interface_index = 0;  // 0 when unknown
};

// Link rate and kind that enumeration gives every adapter on Linux.
inline constexpr uint64_t default_link_rate = 125000000;
inline constexpr int32_t default_adapter_kind = 2;

// An IPv4 network: address and mask. The functions that take subnets accept IPv4 values only
// and raise asio::ip::bad_address_cast otherwise.
struct subnet_t {
  asio::ip::address address;
  asio::ip::address netmask;
};

// Every interface that is up with an IPv4 address other than 127.0.0.1, without duplicate
// addresses; with add_loopback, the loopback record is added. Failing queries skip the interface
// (or, when no socket can be opened at all, leave the list empty); nothing is reported.
std::vector<network_adapter_t> enumerate_adapters(bool add_loopback);

// 127.0.0.1/255.0.0.0, no hardware address, default rates and kind, index 0.
network_adapter_t loopback_adapter();

// The adapters whose link rate is close to the fastest one's; the whole input when they are alike.
std::vector<network_adapter_t> select_preferred_adapters(const std::vector<network_adapter_t>& adapters);

// True when two adapters (the later one not a loopback address) carry the same hardware address,
// empty ones included: one physical port with several addresses, where binding each address
// separately would only duplicate traffic.
bool adapters_share_hardware_address(const std::vector<network_adapter_t>& adapters);

// True when the address belongs to one of the adapters, or when one of them is the wildcard.
bool address_on_adapters(const asio::ip::address& address, const std::vector<network_adapter_t>& adapters);

bool subnet_contains(const subnet_t& subnet, const asio::ip::address& address);

// The adapters (in order) whose address lies in at least one of the subnets.
std::vector<network_adapter_t> filter_adapters_by_subnets(const std::vector<network_adapter_t>& adapters,
                                                          const std::vector<subnet_t>& subnets);

// The subnets (in order) whose address is the address of a local adapter.
std::vector<subnet_t> filter_local_subnets(const std::vector<subnet_t>& subnets);

// False for the wildcard address or port 0.
template <typename Protocol>
bool is_usable_endpoint(const asio::ip::basic_endpoint<Protocol>& endpoint) {
  return !endpoint.address().is_unspecified() && endpoint.port() != 0;
}

// socket(2), close-on-exec so that descriptors never leak into programs the application starts.
int open_socket(int family, int type, int protocol);

// 127.x.x.x and ::1 are always local; anything else when the list holds it.
bool is_local_address(const asio::ip::address& address, const std::vector<asio::ip::address>& local);
bool is_local_address(const asio::ip::address& address, const std::vector<network_adapter_t>& adapters);
bool is_local_ipv4(uint32_t address_network_order, const std::vector<asio::ip::address>& local);
bool is_local_ipv4(uint32_t address_network_order, const std::vector<network_adapter_t>& adapters);

// IPv4 addresses (network byte order) of every interface that is up, without duplicates; with
// include_loopback 127.0.0.1 is kept (and added), without it every 127.0.0.1 entry is removed.
std::vector<uint32_t> local_ipv4_addresses(bool include_loopback);

}  // namespace Processing::ZAV::Plugins::Lib::network
