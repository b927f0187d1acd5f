#include "discovery/finder_tdns.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

#include "core/config_store.h"
#include "core/config_values.h"
#include "core/network_adapters.h"
#include "discovery/discovery_groups.h"
#include "core/address_text.h"

namespace zav::reference::mdns {

namespace tDNS = Processing::ZAV::tDNS;
namespace network = Processing::ZAV::Plugins::Lib::network;

namespace {

// IPv4 before IPv6; IPv4 by value with the first octet most significant, IPv6 by its bytes, then
// its scope; then the port.
auto endpoint_key(const asio::ip::tcp::endpoint& endpoint) {
  const asio::ip::address address = endpoint.address();
  std::array<unsigned char, 16> bytes{};
  unsigned long scope = 0;
  if (address.is_v4()) {
    const auto v4 = address.to_v4().to_bytes();
    std::copy(v4.begin(), v4.end(), bytes.begin());
  } else {
    bytes = address.to_v6().to_bytes();
    scope = address.to_v6().scope_id();
  }
  return std::make_tuple(address.is_v6(), bytes, scope, endpoint.port());
}

struct endpoint_less {
  bool operator()(const asio::ip::tcp::endpoint& a, const asio::ip::tcp::endpoint& b) const {
    return endpoint_key(a) < endpoint_key(b);
  }
};

// Process-wide: one context per server endpoint. Entries are never removed; one whose context
// has died is replaced by the next finder that names its endpoint.
struct context_registry {
  std::shared_mutex lock;
  std::map<asio::ip::tcp::endpoint, std::weak_ptr<finder::tdns::context>, endpoint_less> contexts;
  tDNS::Details::client_timing timing;
};

context_registry& registry() {
  static context_registry instance;
  return instance;
}

// Holds a query's source lock for one scope.
class locked_sources {
 public:
  explicit locked_sources(source_query& query) : query_(query), sources_(query.lock_sources()) {}
  ~locked_sources() { query_.unlock_sources(); }
  locked_sources(const locked_sources&) = delete;
  locked_sources& operator=(const locked_sources&) = delete;
  const source_query::source_list& sources() const { return sources_; }

 private:
  source_query& query_;
  const source_query::source_list& sources_;
};

}  // namespace

finder::tdns::context::context(const asio::ip::tcp::endpoint& server,
                               const tDNS::Details::client_timing& timing) {
  query_ = std::make_unique<source_query>(server, [this] { notify_finders(); }, timing);
}

finder::tdns::context::~context() { query_.reset(); }

void finder::tdns::context::attach(tdns& part) {
  std::unique_lock lock(lock_);
  attached_.push_back(&part);
}

void finder::tdns::context::detach(tdns& part) {
  std::unique_lock lock(lock_);
  auto found = std::find(attached_.begin(), attached_.end(), &part);
  if (found != attached_.end()) attached_.erase(found);
}

void finder::tdns::context::notify_finders() {
  std::shared_lock lock(lock_);
  for (tdns* part : attached_) part->refresh();
}

void finder::tdns::set_query_timing(const tDNS::Details::client_timing& timing) {
  std::unique_lock lock(registry().lock);
  registry().timing = timing;
}

finder::tdns::tdns(finder& owner, const Processing::ZAV::Config::config_store* store,
                   bool group_filter, std::vector<std::string> receive_groups, bool show_local,
                   bool show_remote, const std::vector<uint32_t>* local_addresses)
    : owner_(owner),
      group_filter_(group_filter),
      receive_groups_(std::move(receive_groups)),
      show_local_(show_local),
      show_remote_(show_remote),
      local_addresses_(local_addresses ? *local_addresses : network::local_ipv4_addresses(true)) {
  const std::string& servers =
      Processing::ZAV::Config::config_store::get_string(store, "zav.networks.discovery");
  if (servers.empty()) return;
  std::vector<asio::ip::tcp::endpoint> endpoints;
  for (const std::string& item : Processing::ZAV::Config::split_list_string(servers)) {
    const asio::ip::tcp::endpoint endpoint = tDNS::parse_endpoint(item, 5959);
    if (network::is_usable_endpoint(endpoint)) endpoints.push_back(endpoint);
  }
  std::sort(endpoints.begin(), endpoints.end(), endpoint_less());
  endpoints.erase(std::unique(endpoints.begin(), endpoints.end()), endpoints.end());

  context_registry& shared = registry();
  std::unique_lock lock(shared.lock);
  for (const auto& endpoint : endpoints) {
    std::weak_ptr<context>& slot = shared.contexts[endpoint];
    std::shared_ptr<context> found = slot.lock();
    if (!found) {
      found = std::make_shared<context>(endpoint, shared.timing);
      slot = found;
    }
    contexts_.push_back(std::move(found));
  }
}

finder::tdns::~tdns() { detach_finder(); }

void finder::tdns::attach_finder() {
  for (const auto& c : contexts_) c->attach(*this);
  bool populated = false;
  {
    std::lock_guard lock(seen_mutex_);
    seen_revisions_.clear();
    for (const auto& c : contexts_) {
      seen_revisions_.push_back(c->query().revision());
      const locked_sources held(c->query());
      populated = populated || !held.sources().empty();
    }
  }
  // A finder made on a context that already holds sources reports them at once.
  if (populated) owner_.discovery_updated();
}

void finder::tdns::detach_finder() {
  for (const auto& c : contexts_) c->detach(*this);
}

std::size_t finder::tdns::source_count() {
  merge_if_stale();
  return records_.size();
}

void finder::tdns::append_sources(std::vector<service_record>& records) {
  merge_if_stale();
  records.insert(records.end(), records_.begin(), records_.end());
}

void finder::tdns::merge_if_stale() {
  bool stale = built_revisions_.size() != contexts_.size();
  for (size_t i = 0; i < contexts_.size() && !stale; ++i)
    stale = contexts_[i]->query().revision() != built_revisions_[i];
  if (!stale) return;
  records_ = collect_sources(built_revisions_);
  // The merge may have read a change whose notification is still on its way: signal it now, so
  // that whoever sees the new list also finds the flag set.
  if (mark_seen(built_revisions_)) owner_.discovery_updated();
}

bool finder::tdns::mark_seen(const std::vector<uint64_t>& revisions) {
  std::lock_guard lock(seen_mutex_);
  bool changed = false;
  for (size_t i = 0; i < revisions.size() && i < seen_revisions_.size(); ++i) {
    if (revisions[i] > seen_revisions_[i]) {
      seen_revisions_[i] = revisions[i];
      changed = true;
    }
  }
  return changed;
}

void finder::tdns::refresh() {
  // Only notes the change: the view is rebuilt by the merge that reads it, so a server that
  // sends thousands of changes in a row costs one merge per read, not one per message, and this
  // thread never waits for a merge.
  std::vector<uint64_t> revisions;
  revisions.reserve(contexts_.size());
  for (const auto& c : contexts_) revisions.push_back(c->query().revision());
  if (mark_seen(revisions)) owner_.discovery_updated();
}

std::vector<service_record> finder::tdns::collect_sources(std::vector<uint64_t>& revisions) {
  std::vector<service_record> collected;
  revisions.clear();
  for (const auto& c : contexts_) {
    // Copied under the query's lock, converted outside it: the query's thread goes on meanwhile.
    source_query::source_list sources;
    {
      const locked_sources held(c->query());
      sources = held.sources();
      revisions.push_back(c->query().revision());
    }
    for (const auto& source : sources) {
      // A record has room for an IPv4 address only: a source announced over IPv6 is left out.
      if (!source->address().is_v4()) continue;
      const auto bytes = source->address().to_v4().to_bytes();
      uint32_t ipv4;
      std::memcpy(&ipv4, bytes.data(), sizeof ipv4);
      const bool local = std::find(local_addresses_.begin(), local_addresses_.end(), ipv4) !=
                         local_addresses_.end();
      if (local ? !show_local_ : !show_remote_) continue;
      if (group_filter_ && !groups_overlap(source->groups(), receive_groups_)) continue;
      service_record record;
      record.name = source->name();
      record.ipv4 = ipv4;
      record.port = source->port();
      record.address = address_text(ipv4, record.port);
      record.url = record.address;
      record.groups = source->groups();
      record.metadata = source->metadata();
      collected.push_back(std::move(record));
    }
  }
  // Several servers, or one server twice, reporting a source give one record.
  sort_service_records(collected);
  std::vector<service_record> unique;
  unique.reserve(collected.size());
  for (auto& record : collected) {
    if (!unique.empty() && unique.back().ipv4 == record.ipv4 && unique.back().port == record.port &&
        unique.back().name == record.name) {
      continue;
    }
    unique.push_back(std::move(record));
  }
  return unique;
}

}  // namespace zav::reference::mdns
