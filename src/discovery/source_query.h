// The finder's client of one discovery server: it connects at once, asks for the server's source
// list with the unencoded text "<query/>" on every connection (so a reconnection reads the list
// afresh), keeps the list the server reports and calls a change callback after every message.
// Messages are plain XML: "<sources>" (any text starting "<source", any letter case) replaces the
// whole list, "<add_source>" replaces the entry of the same name in place or appends,
// "<remove_source>" erases the entry of that name; anything else changes nothing. Names compare
// byte for byte; ids, addresses and ports play no part in matching.
//
// Bounds: the list stays within record_limits (tdns/endpoint_details.h: 100,000 sources and
// 64 MiB by default). A source past either cap is refused (a list document keeps its first
// sources that fit), logged once per query; the sources listed stay. Lists are read away from
// the lock and swapped in.
//
// No compatibility probe and no error state: a lost connection is retried by the TCP client
// (tdns/client.h) for as long as the query lives, and the list stays as it was meanwhile.
//
// Threads: the client's I/O thread runs the message handler and the callback, the callback
// without the query's lock held (so it may call lock_sources itself). The destructor stops the
// client before anything else goes: no callback runs during or after it.
#pragma once

#include <asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "tdns/client.h"
#include "tdns/endpoint_details.h"

namespace zav::reference::mdns {

class source_query {
 public:
  using source_list = std::vector<std::shared_ptr<Processing::ZAV::tDNS::Source::source_details>>;

  source_query(const asio::ip::tcp::endpoint& server, std::function<void()> on_change,
               const Processing::ZAV::tDNS::Details::client_timing& timing = {},
               const Processing::ZAV::tDNS::Common::record_limits& limits = {});
  // Not from the callback.
  ~source_query();
  source_query(const source_query&) = delete;
  source_query& operator=(const source_query&) = delete;

  // The current list with the query's lock held; unlock_sources releases it.
  const source_list& lock_sources();
  void unlock_sources();

  // The handler of one message as received (also what tests feed directly).
  void handle_message(const std::string& text);

  // Grows by one with every message that changed the list (the callback runs after each message,
  // changed or not). Any thread.
  uint64_t revision() const { return revision_.load(std::memory_order_acquire); }

 private:
  // Whether one more record of that footprint fits; logs the first refusal. Under mutex_.
  bool fits(size_t records, size_t bytes);

  const Processing::ZAV::tDNS::Common::record_limits limits_;
  const std::string server_text_;
  std::mutex mutex_;  // guards the members up to revision_
  source_list sources_;
  std::unordered_map<std::string, size_t> name_counts_;  // entries per name in sources_
  size_t held_bytes_ = 0;  // record_footprint of sources_
  bool refused_logged_ = false;
  std::atomic<uint64_t> revision_{0};  // written under mutex_
  const std::function<void()> on_change_;
  // Last: made once the rest stands, and stopped first by the destructor.
  std::unique_ptr<Processing::ZAV::tDNS::Details::client> client_;
};

}  // namespace zav::reference::mdns
