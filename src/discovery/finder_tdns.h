// The finder's discovery-server path: the sources that the discovery servers named in
// "zav.networks.discovery" know, filtered by the finder's locality and group settings.
//
// One query connection per server is enough for the whole process, however many finders exist,
// so connections live in shared contexts: one finder::tdns::context per server endpoint, found
// through a process-wide registry (weak references: a context lives while a finder refers to it)
// and shared by every finder that names the same endpoint. Each finder's part refers to its
// contexts, keeps its own filtered view of their sources and hands that view to the merge.
//
// Lock order: a context's lock (read while it notifies) before the finder's list mutex, before a
// query's source lock, before the finder's change mutex. A context notifies after its query has
// released the source lock; the part then rebuilds its view and signals the finder while it
// holds the finder's list mutex, so whoever merges the new view also finds the change flag set.
// The merge itself takes no query lock.
#pragma once

#include <asio/ip/tcp.hpp>

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "discovery/finder.h"
#include "discovery/source_query.h"
#include "tdns/client.h"

namespace zav::reference::mdns {

class finder::tdns final : public source_path {
 public:
  class context;

  // Looks up or creates the contexts of the configured servers. local_addresses: this
  // machine's IPv4 words (network order), loopback included; null takes them from the adapters.
  tdns(finder& owner, const Processing::ZAV::Config::config_store* store, bool group_filter,
       std::vector<std::string> receive_groups, bool show_local, bool show_remote,
       const std::vector<uint32_t>* local_addresses);
  // Detaches from every context first: afterwards no notification reaches the finder.
  ~tdns() override;
  tdns(const tdns&) = delete;
  tdns& operator=(const tdns&) = delete;

  // Starts notifications and takes the contexts' current sources; signals a change when there
  // are any (a finder made on a populated context reports at once).
  void attach_finder();
  void detach_finder();

  // Under the finder's list mutex.
  std::size_t source_count() override { return records_.size(); }
  void append_sources(std::vector<service_record>& records) override;

  std::size_t context_count() const { return contexts_.size(); }

  // The client timing of contexts created from now on (tests shorten the reconnect delay).
  static void set_query_timing(const Processing::ZAV::tDNS::Details::client_timing& timing);

 private:
  // Rebuilds the view from every context; signals the finder when it changed.
  void refresh();
  std::vector<service_record> collect_sources();

  finder& owner_;
  std::vector<std::shared_ptr<context>> contexts_;  // endpoint order
  const bool group_filter_;
  const std::vector<std::string> receive_groups_;
  const bool show_local_, show_remote_;
  std::vector<uint32_t> local_addresses_;
  // The filtered, sorted, de-duplicated sources of every context; under the finder's list mutex.
  std::vector<service_record> records_;
};

class finder::tdns::context {
 public:
  context(const asio::ip::tcp::endpoint& server,
          const Processing::ZAV::tDNS::Details::client_timing& timing);
  // Stops the query first (it disconnects; no notification runs afterwards).
  ~context();
  context(const context&) = delete;
  context& operator=(const context&) = delete;

  void attach(tdns& part);
  void detach(tdns& part);
  // On the query's thread, after every message: each attached part rebuilds its view.
  void notify_finders();

  source_query& query() { return *query_; }

 private:
  std::shared_mutex lock_;        // guards attached_
  std::vector<tdns*> attached_;   // attachment order
  std::unique_ptr<source_query> query_;
};

}  // namespace zav::reference::mdns
