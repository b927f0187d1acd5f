// The shared engine of the discovery-server listeners (tdns/endpoint_listeners.h): it follows
// the endpoint records that one server reports, sends queries, control requests and monitor
// requests, and tells one listener_event_handler about list changes, monitor events and the
// state of the connection.
//
// The list keeps the records in arrival order, at most one per name (a listener holds records
// of one kind); the index finds them by id. The two change together but are not kept in step: a
// record replaced by name under a new id leaves the list while its old id still reaches it
// through the index. Every change raises the generation by one and wakes the waiters; callers
// copy the list together with its generation and wait for a generation beyond the one they hold.
//
// Bounds: the records held (listed or indexed) stay within record_limits (tdns/endpoint_details.h:
// 100,000 records and 64 MiB by default). When a record would pass either cap, the ids of records
// no longer listed are forgotten first; if it still does not fit it is refused (logged once per
// listener) and the listed records stay. Removals make room again.
//
// Changes: the thread that makes a change gathers it in an edit, away from the list lock, with
// a name map of its own; a change to thousands of records costs time in proportion to the list
// and the records it names. The merged list is then put in place under the lock in one swap (or
// appended to, when nothing leaves it), so readers wait only for that step, never for parsing
// or merging. Changes are serialised among themselves.
//
// Life: the listener connects once its owner calls start(), after the most derived part is
// made: the connect and I/O threads call the virtual operations (texts asked for before the
// server has answered the probe wait in the queue). Once compatible, state 0 is reported; a lost
// connection drops what is queued and reports state 1; after the TCP client has reconnected, the
// listener registers and queries again and reports state 0 once more. A failed or incompatible
// connection stops it for good (states 3, 4 or 5). Destruction stops every thread of the
// listener and then reports state 2.
//
// Threads: the owner's threads (queries, requests, waits, copies), the TCP client's I/O thread
// (server messages and every list change, loss and reconnection), the connect thread
// (compatible, failed, stopped) and the dispatch thread. The handler's operations run without
// any lock of this class held, so a list-change handler may copy the list; it runs on the
// thread that makes all changes, so it must not wait for a further change.
#pragma once

#include <asio/ip/tcp.hpp>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "tdns/control_request.h"
#include "tdns/endpoint_details.h"
#include "tdns/message_client.h"
#include "tdns/monitor_events.h"
#include "tdns/monitor_request.h"
#include "tdns/uuid.h"

namespace Processing::ZAV::tDNS::Common {

// List-change event codes.
inline constexpr uint32_t endpoints_listed = 1;
inline constexpr uint32_t source_changed = 2;
inline constexpr uint32_t sources_removed = 3;
inline constexpr uint32_t receiver_changed = 4;
inline constexpr uint32_t receivers_removed = 5;

// Connection-state codes.
inline constexpr uint32_t state_connected = 0;
inline constexpr uint32_t state_lost = 1;
inline constexpr uint32_t state_destroyed = 2;
inline constexpr uint32_t state_incompatible = 3;
inline constexpr uint32_t state_failed = 4;
inline constexpr uint32_t state_stopped = 5;

// What the owner of a listener hears. No lock of the listener is held during a call.
class listener_event_handler {
 public:
  // One "<monitor_events>" message; null when it did not parse. Valid during the call only.
  virtual void on_monitor_events(const Monitor::monitor_events* events) = 0;
  // A list change and the ids it touched (possibly none).
  virtual void on_endpoints_changed(uint32_t event, const std::vector<uuid>& ids) = 0;
  virtual void on_connection_state(uint32_t state) = 0;

 protected:
  ~listener_event_handler() = default;
};

class listener : public message_client {
 public:
  using endpoint_ptr = std::shared_ptr<endpoint_details>;
  using endpoint_list = std::vector<endpoint_ptr>;
  using endpoint_index = std::map<uuid, endpoint_ptr, uuid_order>;

  // The timeout that waits without limit.
  static constexpr uint32_t wait_forever = 0xFFFFFFFFu;

  // Idle until start(). The handler is not owned and must outlive the listener.
  listener(const asio::ip::tcp::endpoint& server, listener_event_handler* handler,
           const connection_timing& timing = {}, const record_limits& limits = {});
  // Stops the threads (see shutdown) if a derived class has not.
  ~listener() override;

  // Starts connecting. Call it once the object is fully made, never from a constructor: the
  // threads it starts call the virtual operations.
  void start();
  // Stops dispatching, joins the dispatch thread, disconnects and reports state 2, once. The
  // owner calls it before the object goes, so that no thread calls an operation of a part
  // already destroyed.
  void shutdown();

  void on_connection_lost() override;
  void on_reconnected() override;
  void on_connection_failed() override;
  void on_compatible() override;
  void on_stopped() override;

  // The query text of this kind of listener.
  virtual std::string query_message() = 0;

  // Each only while running: queued for the server.
  void send_query();
  void send_control_request(const Control::control_request& request);
  void send_monitor_request(const Monitor::monitor_request& request);

  // Waits until the generation exceeds `generation` or the timeout (ms on the wall clock, the
  // deadline renewed after every wake-up; wait_forever has none) ends; the current generation.
  uint64_t wait_for_change(uint64_t generation, uint32_t timeout_ms);
  // Replaces out with a copy of the list; the generation of that copy.
  uint64_t get_endpoints(endpoint_list& out);
  // The indexed record, or empty.
  endpoint_ptr find_endpoint(const uuid& id);
  uint64_t get_endpoint_index(endpoint_index& out);
  // The index or the list with the list lock held; unlock releases it.
  const endpoint_index& lock_index();
  const endpoint_list& lock_list();
  void unlock();
  std::string listener_id();

 protected:
  // One change as it is gathered, seen through what it has staged so far. Only the thread
  // running the change uses it; nothing is visible to readers until apply_change ends.
  class edit {
   public:
    // Replaces the listed record of the same name or appends; indexes it under its id (replacing
    // what the index held for that id). False, with nothing staged, when the caps refuse it.
    bool add(const endpoint_ptr& record);
    // The id when it was indexed (its list entry goes too when the list still holds that
    // record), else the zero id.
    uuid remove(const uuid& id);
    // The ids that were indexed, in order, each removed as above.
    std::vector<uuid> remove(const std::vector<uuid>& ids);

   private:
    friend class listener;
    explicit edit(listener& owner) : owner_(owner) {}
    endpoint_ptr listed(const std::string& name) const;
    endpoint_ptr indexed(const uuid& id) const;
    bool over_limits(int64_t records, int64_t bytes) const;
    // Unindexes every record that the list no longer holds; true when there was one.
    bool forget_unlisted();

    listener& owner_;
    std::unordered_map<std::string, endpoint_ptr> names_;  // staged list entries; null: leaves
    endpoint_index ids_;                                   // staged index entries; null: erased
    endpoint_list added_;                                  // in order of arrival
    int64_t records_ = 0;  // change of the records held
    int64_t bytes_ = 0;    // change of their footprint
    int64_t listed_ = 0;   // change of the records listed
  };
  using change_function = std::function<std::vector<uuid>(edit&)>;

  // Runs the change on an edit, puts what it staged in place under the list lock, raises the
  // generation, wakes the waiters and reports the event with the change's ids. A change that
  // throws changes nothing: no generation step, no report; the exception passes to the caller.
  void apply_change(const change_function& change, uint32_t event);

  const record_limits& limits() const { return limits_; }
  void set_listener_id(const std::string& id);
  void report_monitor_events(const Monitor::monitor_events* events);

 private:
  void report_state(uint32_t state);
  // Puts the edit's staged entries in place; the change's thread only, change_mutex_ held.
  void commit(edit& staged);

  uint64_t generation_ = 0;
  endpoint_list list_;
  endpoint_index index_;
  std::mutex list_mutex_;  // guards generation_, list_ and index_
  std::condition_variable list_changed_;
  // Held for a whole change: only its holder changes list_ and index_, so it reads them without
  // the list lock. Guards listed_by_name_, held_records_, held_bytes_ and refused_logged_.
  std::mutex change_mutex_;
  std::unordered_map<std::string, endpoint_ptr> listed_by_name_;  // the list, found by name
  const record_limits limits_;
  const asio::ip::tcp::endpoint server_;
  size_t held_records_ = 0;  // records that the list or the index holds
  size_t held_bytes_ = 0;    // their record_footprint
  bool refused_logged_ = false;
  listener_event_handler* const handler_;
  std::mutex id_mutex_;  // guards listener_id_
  std::string listener_id_;
  std::once_flag shut_down_;
};

}  // namespace Processing::ZAV::tDNS::Common
