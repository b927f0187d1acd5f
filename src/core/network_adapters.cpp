/*
 * Lists the machine's IPv4 interfaces through ioctls on a short-lived UDP socket, and offers
 * ranking, filtering and locality tests over such lists. enumerate_adapters and
 * local_ipv4_addresses first collect interface names, then query flags, address, netmask, hardware
 * address and index for each name in turn. An interface whose query fails is dropped without a
 * report. Duplicate addresses are removed at the end, and the first record is kept. The filters
 * take and return adapter lists, so callers can chain them after enumeration.
 */
#include "core/network_adapters.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace Processing::ZAV::Plugins::Lib::network {

namespace {

// Compared with the host-order values that ipv4_query returns.
constexpr uint32_t loopback_v4 = 0x7F000001;  // 127.0.0.1, host order

// Closes the query socket on every path out of the enumeration.
class query_socket {
 public:
  // The descriptor is -1 when socket() fails; ok() reports this, so callers skip the enumeration
  // and return an empty or loopback-only list.
  query_socket() : fd_(open_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP)) {}
  ~query_socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  query_socket(const query_socket&) = delete;
  query_socket& operator=(const query_socket&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The names SIOCGIFCONF reports (interfaces with an IPv4 address), then every name the system
// knows. Duplicates are harmless: they end as duplicate addresses, removed later.
std::vector<std::string> interface_names(int fd) {
  std::vector<std::string> names;
  ifconf conf{};
  conf.ifc_buf = nullptr;
  // The first call passes a null buffer, so the kernel only reports the length it needs in
  // ifc_len; the second call fills a buffer of that size.
  if (::ioctl(fd, SIOCGIFCONF, &conf) == 0 && conf.ifc_len > 0) {
    std::vector<char> buffer(static_cast<size_t>(conf.ifc_len));
    conf.ifc_len = static_cast<int>(buffer.size());
    conf.ifc_buf = buffer.data();
    if (::ioctl(fd, SIOCGIFCONF, &conf) == 0) {
      // The entries are read as fixed-size ifreq records: an ifc_len of 80 with a 40-byte ifreq
      // gives two names.
      const size_t count = static_cast<size_t>(conf.ifc_len) / sizeof(ifreq);
      for (size_t i = 0; i < count; ++i) {
        ifreq entry;
        // The entry is copied into a local ifreq, so it is read from an aligned object and not
        // through a cast of the char buffer.
        std::memcpy(&entry, buffer.data() + i * sizeof(ifreq), sizeof(ifreq));
        names.emplace_back(entry.ifr_name, strnlen(entry.ifr_name, IFNAMSIZ));
      }
    }
  }
  if (struct if_nameindex* list = ::if_nameindex()) {
    // The list ends at the entry whose index is 0 and whose name is null.
    for (struct if_nameindex* it = list; it->if_index != 0 && it->if_name != nullptr; ++it) names.emplace_back(it->if_name);
    ::if_freenameindex(list);
  }
  return names;
}

ifreq request_for(const std::string& name) {
  ifreq request{};
  // The zeroed request and the copy limit of IFNAMSIZ - 1 keep the name terminated; longer names
  // are cut.
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  return request;
}

bool interface_is_up(int fd, const std::string& name) {
  ifreq request = request_for(name);
  return ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_UP) != 0;
}

// The IPv4 address (host order) that an address ioctl left in the request.
bool ipv4_query(int fd, unsigned long what, const std::string& name, uint32_t& out) {
  ifreq request = request_for(name);
  if (::ioctl(fd, what, &request) != 0) return false;
  sockaddr_in in;
  std::memcpy(&in, &request.ifr_addr, sizeof(in));
  // Only the address query checks the family; a netmask is taken whatever family the kernel
  // reports.
  if (in.sin_family != AF_INET && what == SIOCGIFADDR) return false;
  out = ntohl(in.sin_addr.s_addr);
  return true;
}

std::vector<uint8_t> hardware_address(int fd, const std::string& name) {
  ifreq request = request_for(name);
  // Any family other than Ethernet, loopback included, gives an empty hardware address; for
  // Ethernet the first 6 bytes of sa_data are the address.
  if (::ioctl(fd, SIOCGIFHWADDR, &request) != 0 || request.ifr_hwaddr.sa_family != ARPHRD_ETHER) return {};
  const auto* bytes = reinterpret_cast<const uint8_t*>(request.ifr_hwaddr.sa_data);
  return std::vector<uint8_t>(bytes, bytes + 6);
}

uint32_t interface_index(int fd, const std::string& name) {
  ifreq request = request_for(name);
  // 0 also stands for a failed query or a negative index.
  if (::ioctl(fd, SIOCGIFINDEX, &request) != 0 || request.ifr_ifindex < 0) return 0;
  return static_cast<uint32_t>(request.ifr_ifindex);
}

bool is_loopback(const asio::ip::address& address) {
  return address.is_v4() ? (address.to_v4().to_uint() >> 24) == 127 : address.is_loopback();
}

// Keeps the first record of every address.
template <typename T, typename Key>
void remove_duplicates(std::vector<T>& items, Key key) {
  // Keeps the original order: each item is compared with those already kept and is moved over only
  // if none has the same key.
  std::vector<T> unique;
  unique.reserve(items.size());
  for (auto& item : items) {
    const bool seen =
        std::any_of(unique.begin(), unique.end(), [&](const T& other) { return key(other) == key(item); });
    if (!seen) unique.push_back(std::move(item));
  }
  items = std::move(unique);
}

uint64_t rate_of(const network_adapter_t& adapter) {
  // An adapter ranks by the faster of its two rates.
  return std::max(adapter.first_link_rate, adapter.second_link_rate);
}

}  // namespace

int open_socket(int family, int type, int protocol) { return ::socket(family, type | SOCK_CLOEXEC, protocol); }

network_adapter_t loopback_adapter() {
  network_adapter_t adapter;
  adapter.address = asio::ip::address_v4(loopback_v4);
  adapter.netmask = asio::ip::address_v4(0xFF000000);
  adapter.first_link_rate = default_link_rate;
  adapter.second_link_rate = default_link_rate;
  adapter.kind = default_adapter_kind;
  adapter.interface_index = 0;
  return adapter;
}

std::vector<network_adapter_t> enumerate_adapters(bool add_loopback) {
  std::vector<network_adapter_t> adapters;
  {
    // Scoped so that the socket closes before the loopback record is added.
    query_socket socket;
    if (socket.ok()) {
      for (const std::string& name : interface_names(socket.fd())) {
        if (!interface_is_up(socket.fd(), name)) continue;
        uint32_t address = 0, netmask = 0;
        if (!ipv4_query(socket.fd(), SIOCGIFADDR, name, address) || address == loopback_v4) continue;
        if (!ipv4_query(socket.fd(), SIOCGIFNETMASK, name, netmask)) continue;

        network_adapter_t adapter;
        adapter.address = asio::ip::address_v4(address);
        adapter.netmask = asio::ip::address_v4(netmask);
        adapter.hardware_address = hardware_address(socket.fd(), name);
        adapter.first_link_rate = default_link_rate;
        adapter.second_link_rate = default_link_rate;
        adapter.kind = default_adapter_kind;
        adapter.interface_index = interface_index(socket.fd(), name);
        adapters.push_back(std::move(adapter));
      }
    }
  }
  if (add_loopback) adapters.push_back(loopback_adapter());
  remove_duplicates(adapters, [](const network_adapter_t& a) { return a.address; });
  return adapters;
}

std::vector<network_adapter_t> select_preferred_adapters(const std::vector<network_adapter_t>& adapters) {
  std::vector<network_adapter_t> balanced;
  for (const auto& adapter : adapters) {
    // With the default rates the ratio is 1. A second rate of 0 gives infinity or NaN, and both
    // fail the test below.
    const double ratio = static_cast<double>(adapter.first_link_rate) / static_cast<double>(adapter.second_link_rate);
    // The bounds are exclusive: 100,000,000 against 500,000,000 gives 0.2, which is dropped.
    if (ratio > 0.25 && ratio < 4.0) balanced.push_back(adapter);
  }
  // When no adapter is balanced, every adapter is used.
  if (balanced.empty()) balanced = adapters;

  std::vector<network_adapter_t> candidates;
  for (const auto& adapter : adapters) {
    // Drawn from the full list, not from the balanced one; the balanced list is used only when
    // every adapter is kind 1.
    if (adapter.kind != 1) candidates.push_back(adapter);
  }
  if (candidates.empty()) candidates = balanced;

  // The top rate used for comparison never exceeds 10,000,000,000.
  constexpr uint64_t rate_cap = 10000000000ull;
  uint64_t top = 0;
  for (const auto& adapter : candidates) top = std::max(top, rate_of(adapter));
  top = std::min(top, rate_cap);

  std::vector<network_adapter_t> preferred;
  for (const auto& adapter : adapters) {
    // In 128 bits: a rate near the top of 64 bits must not wrap when scaled.
    if (static_cast<unsigned __int128>(rate_of(adapter)) * 11 >= top) preferred.push_back(adapter);
  }
  return preferred.empty() ? candidates : preferred;
}

bool adapters_share_hardware_address(const std::vector<network_adapter_t>& adapters) {
  for (size_t i = 1; i < adapters.size(); ++i) {
    // Only the later adapter of a pair is tested for loopback. Empty hardware addresses compare
    // equal, so two non-Ethernet adapters count as sharing one.
    if (is_loopback(adapters[i].address)) continue;
    for (size_t j = 0; j < i; ++j) {
      if (adapters[j].hardware_address == adapters[i].hardware_address) return true;
    }
  }
  return false;
}

bool address_on_adapters(const asio::ip::address& address, const std::vector<network_adapter_t>& adapters) {
  return std::any_of(adapters.begin(), adapters.end(), [&](const network_adapter_t& adapter) {
    // An unspecified adapter address matches any address.
    return adapter.address.is_unspecified() || adapter.address == address;
  });
}

bool subnet_contains(const subnet_t& subnet, const asio::ip::address& address) {
  const uint32_t mask = subnet.netmask.to_v4().to_uint();
  return (subnet.address.to_v4().to_uint() & mask) == (address.to_v4().to_uint() & mask);
}

std::vector<network_adapter_t> filter_adapters_by_subnets(const std::vector<network_adapter_t>& adapters,
                                                          const std::vector<subnet_t>& subnets) {
  std::vector<network_adapter_t> kept;
  for (const auto& adapter : adapters) {
    const uint32_t address = adapter.address.to_v4().to_uint();
    for (const auto& subnet : subnets) {
      if (((address ^ subnet.address.to_v4().to_uint()) & subnet.netmask.to_v4().to_uint()) == 0) {
        kept.push_back(adapter);
        break;
      }
    }
  }
  return kept;
}

std::vector<subnet_t> filter_local_subnets(const std::vector<subnet_t>& subnets) {
  // Enumerated anew on every call, without the loopback record.
  const auto adapters = enumerate_adapters(false);
  std::vector<subnet_t> kept;
  for (const auto& subnet : subnets) {
    if (address_on_adapters(subnet.address, adapters)) kept.push_back(subnet);
  }
  return kept;
}

bool is_local_address(const asio::ip::address& address, const std::vector<asio::ip::address>& local) {
  if (is_loopback(address)) return true;
  return std::find(local.begin(), local.end(), address) != local.end();
}

bool is_local_address(const asio::ip::address& address, const std::vector<network_adapter_t>& adapters) {
  if (is_loopback(address)) return true;
  return std::any_of(adapters.begin(), adapters.end(),
                     [&](const network_adapter_t& adapter) { return adapter.address == address; });
}

bool is_local_ipv4(uint32_t address_network_order, const std::vector<asio::ip::address>& local) {
  // Converted to host order for address_v4: the bytes 7F 00 00 01 in memory give 127.0.0.1.
  return is_local_address(asio::ip::address_v4(ntohl(address_network_order)), local);
}

bool is_local_ipv4(uint32_t address_network_order, const std::vector<network_adapter_t>& adapters) {
  return is_local_address(asio::ip::address_v4(ntohl(address_network_order)), adapters);
}

std::vector<uint32_t> local_ipv4_addresses(bool include_loopback) {
  std::vector<uint32_t> addresses;
  {
    query_socket socket;
    if (socket.ok()) {
      for (const std::string& name : interface_names(socket.fd())) {
        uint32_t address = 0;
        // Unlike enumerate_adapters, this needs no netmask and keeps 127.0.0.1.
        if (interface_is_up(socket.fd(), name) && ipv4_query(socket.fd(), SIOCGIFADDR, name, address)) {
          // Stored back in network byte order.
          addresses.push_back(htonl(address));
        }
      }
    }
  }
  const uint32_t loopback = htonl(loopback_v4);
  if (include_loopback) {
    addresses.push_back(loopback);
  } else {
    addresses.erase(std::remove(addresses.begin(), addresses.end(), loopback), addresses.end());
  }
  remove_duplicates(addresses, [](uint32_t a) { return a; });
  return addresses;
}

}  // namespace Processing::ZAV::Plugins::Lib::network
