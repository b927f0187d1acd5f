// The finder's discovery-server path: the sources that the discovery servers named in
// "zav.networks.discovery" know, filtered by the finder's locality and group settings.
//
// One query connection per server is enough for the whole process, however many finders exist,
// so connections live in shared contexts: one finder::tdns::context per server endpoint, found
// through a process-wide registry (weak references: a context lives while a finder refers to it)
// and shared by every finder that names the same endpoint. Each finder's part refers to its
// contexts, keeps its own filtered view of their sources and hands that view to the merge.
//
// A context notifies after its query has released the source lock; the part only signals the
// finder then. The view is rebuilt by the merge that reads it, from copies of the queries' lists;
// a merge that reads a change not yet signalled signals it itself, so whoever sees a new list
// also finds the change flag set.
//
// Lock order: a context's lock (read while it notifies) before the finder's list mutex, before a
// query's source lock and before the part's seen mutex, before the finder's change mutex.
#pragma once

#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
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

  // Under the finder's locks: the view is rebuilt here when a query changed since the last read.
  std::size_t source_count() override;
  void append_sources(std::vector<service_record>& records) override;

  std::size_t context_count() const { return contexts_.size(); }

  // The client timing of contexts created from now on (tests shorten the reconnect delay).
  static void set_query_timing(const Processing::ZAV::tDNS::Details::client_timing& timing);

 private:
  // On a query's thread: signals the finder when a query's list changed since last signalled.
  void refresh();
  // Under the finder's list mutex: rebuilds the view when a query changed since it was built.
  void merge_if_stale();
  // Records revisions as signalled; true when one of them was not yet.
  bool mark_seen(const std::vector<uint64_t>& revisions);
  // The filtered view, and the query revisions it was read at.
  std::vector<service_record> collect_sources(std::vector<uint64_t>& revisions);

  finder& owner_;
  std::vector<std::shared_ptr<context>> contexts_;  // endpoint order
  const bool group_filter_;
  const std::vector<std::string> receive_groups_;
  const bool show_local_, show_remote_;
  std::vector<uint32_t> local_addresses_;
  // Under the finder's list mutex: the filtered, sorted, de-duplicated sources of every context
  // as of the last merge, and the query revisions they were read at.
  std::vector<service_record> records_;
  std::vector<uint64_t> built_revisions_;
  // The query revisions whose change the finder has been told of.
  std::mutex seen_mutex_;
  std::vector<uint64_t> seen_revisions_;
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
