/*
 * Carries out the shared listener engine. message_client callbacks become state reports and
 * re-registration. Queries and requests are queued only while running. A list change is gathered
 * in an edit under change_mutex_ and put in place in commit under list_mutex_; then the waiters
 * are woken and the handler is told. Readers copy or lock the list through list_mutex_ and use
 * generation_ to see that it changed. held_records_ and held_bytes_ keep the totals that edit::add
 * checks against the caps.
 */
#include "tdns/listener.h"

#include <chrono>
#include <unordered_set>

#include "core/address_text.h"
#include "core/logger.h"
#include "core/unload_hook.h"

namespace Processing::ZAV::tDNS::Common {

namespace {

Config::logger& listener_log() {
  // Never destroyed: listeners may log from their threads while statics are torn down.
  static const auto* const logger = Plugins::Lib::keep_until_unload(
      new std::shared_ptr<Config::logger>(Config::get_logger("tdns")));
  return **logger;
}

}  // namespace

listener::listener(const asio::ip::tcp::endpoint& server, listener_event_handler* handler,
                   const connection_timing& timing, const record_limits& limits)
    : message_client(server, timing), limits_(limits), server_(server), handler_(handler) {}

listener::~listener() { shutdown(); }

void listener::start() { client_async_connect(); }

void listener::shutdown() {
  // call_once lets the owner's call and the destructor both reach this, while the steps run once:
  // dispatching stops before the thread is joined, and state 2 is reported only after the
  // disconnect.
  std::call_once(shut_down_, [this] {
    stop_msg_dispatching();
    join_dispatch_thread();
    disconnect();
    report_state(state_destroyed);
  });
}

void listener::report_state(uint32_t state) {
  if (handler_ != nullptr) handler_->on_connection_state(state);
}

void listener::report_monitor_events(const Monitor::monitor_events* events) {
  if (handler_ != nullptr) handler_->on_monitor_events(events);
}

void listener::on_connection_lost() {
  // Queued texts are dropped before state 1 is reported, so nothing queued before the loss goes
  // out after a reconnection.
  drop_pending();
  report_state(state_lost);
}

void listener::on_reconnected() {
  send_message("<reconnect/><listener_id>" + listener_id() + "</listener_id>" + registration());
  send_message(query_message());
  // The probe is not repeated on a reconnection: the connection stands again from here.
  report_state(state_connected);
}

void listener::on_connection_failed() {
  // Compatibility is read before the base class handles the failure: a connection that had proved
  // compatible reports state 4, one that had not reports state 3.
  const bool compatible = is_compatible();
  message_client::on_connection_failed();
  report_state(compatible ? state_failed : state_incompatible);
}

void listener::on_compatible() {
  message_client::on_compatible();
  report_state(state_connected);
}

void listener::on_stopped() {
  stop_msg_dispatching();
  report_state(state_stopped);
}

void listener::send_query() {
  if (is_running()) send_message(query_message());
}

void listener::send_control_request(const Control::control_request& request) {
  if (is_running()) send_message(Control::write_control_request(request));
}

void listener::send_monitor_request(const Monitor::monitor_request& request) {
  if (is_running()) send_message(Monitor::write_monitor_request(request));
}

uint64_t listener::wait_for_change(uint64_t generation, uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(list_mutex_);
  // The loop covers spurious wake-ups. For example, wait_for_change(5, 100) returns 6 once a
  // change commits, or still 5 if none commits within 100 ms.
  while (generation_ <= generation) {
    if (timeout_ms == wait_forever) {
      list_changed_.wait(lock);
    } else {
      const auto deadline =
          std::chrono::system_clock::now() + std::chrono::milliseconds(timeout_ms);
      if (list_changed_.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
  }
  return generation_;
}

uint64_t listener::get_endpoints(endpoint_list& out) {
  std::lock_guard<std::mutex> lock(list_mutex_);
  // The shared pointers are copied, so the caller shares the records with the listener.
  out = list_;
  return generation_;
}

listener::endpoint_ptr listener::find_endpoint(const uuid& id) {
  std::lock_guard<std::mutex> lock(list_mutex_);
  const auto found = index_.find(id);
  return found == index_.end() ? nullptr : found->second;
}

uint64_t listener::get_endpoint_index(endpoint_index& out) {
  std::lock_guard<std::mutex> lock(list_mutex_);
  out = index_;
  return generation_;
}

const listener::endpoint_index& listener::lock_index() {
  // Returns with list_mutex_ held; until unlock() runs, no change can commit, and the I/O thread
  // blocks in commit.
  list_mutex_.lock();
  return index_;
}

const listener::endpoint_list& listener::lock_list() {
  list_mutex_.lock();
  return list_;
}

void listener::unlock() { list_mutex_.unlock(); }

std::string listener::listener_id() {
  std::lock_guard<std::mutex> lock(id_mutex_);
  return listener_id_;
}

void listener::set_listener_id(const std::string& id) {
  std::lock_guard<std::mutex> lock(id_mutex_);
  listener_id_ = id;
}

void listener::apply_change(const change_function& change, uint32_t event) {
  std::vector<uuid> ids;
  {
    // Held across the change and its commit, so two changes never interleave. If change throws,
    // commit is skipped and the staged edit is simply dropped.
    std::lock_guard<std::mutex> changing(change_mutex_);
    edit staged(*this);
    ids = change(staged);
    commit(staged);
  }  // what the change displaced is freed here, with no lock of the readers held
  // The waiters are woken and the handler is called only after both locks are released.
  list_changed_.notify_all();
  if (handler_ != nullptr) handler_->on_endpoints_changed(event, ids);
}

void listener::commit(edit& staged) {
  // The listed entry of every name the edit touched leaves the list; of the records added, those
  // still staged under their name are appended, in order of arrival.
  std::unordered_set<const endpoint_details*> leaving;
  // For example, with a list [A(n1), B(n2)] and an edit adding C as n1 and then D as n3: A leaves,
  // C and D are appended, and the merged list is [B, C, D].
  for (const auto& [name, record] : staged.names_) {
    const auto listed = listed_by_name_.find(name);
    if (listed != listed_by_name_.end()) leaving.insert(listed->second.get());
  }
  endpoint_list appended;
  for (endpoint_ptr& record : staged.added_) {
    // When two records are added under one name, only the one still staged under that name is
    // appended; the earlier one is skipped.
    if (staged.names_.at(record->name()) == record) appended.push_back(std::move(record));
  }
  // A change that takes entries out of the list builds the new list here, away from the lock.
  endpoint_list merged;
  if (!leaving.empty()) {
    merged.reserve(list_.size() + appended.size());
    for (const endpoint_ptr& entry : list_) {
      if (leaving.count(entry.get()) == 0) merged.push_back(entry);
    }
    merged.insert(merged.end(), appended.begin(), appended.end());
  }
  // listed_by_name_ is updated without list_mutex_ because only the holder of change_mutex_ uses
  // it.
  for (auto& [name, record] : staged.names_) {
    if (record) {
      listed_by_name_.insert_or_assign(name, record);
    } else {
      listed_by_name_.erase(name);
    }
  }
  // The staged deltas may be negative, so they are added in signed 64-bit.
  held_records_ = static_cast<size_t>(static_cast<int64_t>(held_records_) + staged.records_);
  held_bytes_ = static_cast<size_t>(static_cast<int64_t>(held_bytes_) + staged.bytes_);

  // Under the lock only swaps and node moves: nothing is allocated or freed there.
  std::vector<endpoint_index::node_type> unindexed;
  // Reserving here means the push_back calls under the lock allocate nothing. unindexed is
  // declared before the lock_guard, so its extracted nodes are freed after the lock is released.
  unindexed.reserve(staged.ids_.size());
  std::lock_guard<std::mutex> lock(list_mutex_);
  if (leaving.empty()) {
    list_.insert(list_.end(), appended.begin(), appended.end());
  } else {
    list_.swap(merged);
  }
  for (auto next = staged.ids_.begin(); next != staged.ids_.end();) {
    // The iterator is advanced before extract can invalidate the entry.
    const auto entry = next++;
    const auto held = index_.find(entry->first);
    if (!entry->second) {
      if (held != index_.end()) unindexed.push_back(index_.extract(held));
    } else if (held != index_.end()) {
      held->second.swap(entry->second);  // the displaced record goes with the edit
    } else {
      // The node moves from the edit into the index without an allocation.
      index_.insert(staged.ids_.extract(entry));
    }
  }
  // The generation rises under the same lock as the list and the index, so a reader gets all three
  // consistent.
  ++generation_;
}

listener::endpoint_ptr listener::edit::listed(const std::string& name) const {
  // A staged entry takes precedence over the committed map, even a null one, which means the name
  // leaves.
  const auto staged = names_.find(name);
  if (staged != names_.end()) return staged->second;
  const auto listed = owner_.listed_by_name_.find(name);
  return listed == owner_.listed_by_name_.end() ? nullptr : listed->second;
}

listener::endpoint_ptr listener::edit::indexed(const uuid& id) const {
  const auto staged = ids_.find(id);
  if (staged != ids_.end()) return staged->second;
  const auto indexed = owner_.index_.find(id);
  return indexed == owner_.index_.end() ? nullptr : indexed->second;
}

bool listener::edit::add(const endpoint_ptr& record) {
  // The record is held from now on; what it displaces stops being held unless the other of list
  // and index still reaches it.
  int64_t records;
  int64_t bytes;
  auto release = [&](const endpoint_ptr& gone) {
    --records;
    bytes -= static_cast<int64_t>(record_footprint(*gone));
  };
  for (;;) {
    // The counts are reset on every pass because forget_unlisted may have changed what by_name and
    // by_id resolve to.
    records = 1;
    bytes = static_cast<int64_t>(record_footprint(*record));
    const endpoint_ptr by_name = listed(record->name());
    const endpoint_ptr by_id = indexed(record->id());
    // The replaced record is still reached through the index under its old id, so it stays held
    // and is not released yet.
    const bool keeps_old_id = by_name && !uuid_equal(by_name->id(), record->id()) &&
                              indexed(by_name->id()) == by_name;
    if (by_name && !keeps_old_id) release(by_name);
    // A record reached by id is released unless the list still holds it under its own name.
    if (by_id && by_id != by_name &&
        (same_name(by_id.get(), record.get()) || listed(by_id->name()) != by_id)) {
      release(by_id);
    }
    // For example, with 10 of 10 records held, a record with a new name and a new id counts 1 and
    // is over the cap; freed ids allow a retry.
    if (!over_limits(records, bytes)) break;
    // Full: the replaced record's old id is not kept, then no old id of any replaced record.
    if (keeps_old_id) {
      release(by_name);
      if (!over_limits(records, bytes)) {
        // Staging the old id as erased is what lets the index drop the displaced record.
        ids_[by_name->id()] = nullptr;
        break;
      }
    }
    if (forget_unlisted()) continue;
    // refused_logged_ is guarded by change_mutex_, which apply_change holds.
    if (!owner_.refused_logged_) {
      owner_.refused_logged_ = true;
      const record_limits& limits = owner_.limits_;
      listener_log().log(Config::log_level::warning,
                         "listener: discovery server %s lists more than %zu records or %zu bytes; "
                         "further records are refused",
                         endpoint_to_string(owner_.server_).c_str(), limits.max_records,
                         limits.max_bytes);
    }
    return false;
  }
  // listed_ counts only names that are new to the list.
  if (!listed(record->name())) ++listed_;
  names_[record->name()] = record;
  ids_[record->id()] = record;
  added_.push_back(record);
  records_ += records;
  bytes_ += bytes;
  return true;
}

bool listener::edit::over_limits(int64_t records, int64_t bytes) const {
  // For example, with the default of 100,000 records and 99,999 held, one more record reaches
  // 100,000 and passes; the next one is over.
  return static_cast<int64_t>(owner_.held_records_) + records_ + records >
             static_cast<int64_t>(owner_.limits_.max_records) ||
         static_cast<int64_t>(owner_.held_bytes_) + bytes_ + bytes >
             static_cast<int64_t>(owner_.limits_.max_bytes);
}

bool listener::edit::forget_unlisted() {
  // Every held record is listed, indexed or both: the difference of the counts is the indexed
  // ones that are not listed. Only then is the index searched.
  const int64_t held = static_cast<int64_t>(owner_.held_records_) + records_;
  const int64_t listed_count = static_cast<int64_t>(owner_.listed_by_name_.size()) + listed_;
  // With 12 held and 10 listed, two records are indexed only, so the search runs; when the counts
  // are equal it is skipped.
  if (held <= listed_count) return false;
  std::vector<uuid> unlisted;
  auto check = [&](const uuid& id) {
    const endpoint_ptr record = indexed(id);
    if (record && listed(record->name()) != record) unlisted.push_back(id);
  };
  for (const auto& [id, record] : owner_.index_) check(id);
  for (const auto& [id, record] : ids_) {
    // Ids already in owner_.index_ were checked in the loop above through their staged value, so
    // only ids that exist only in the edit are checked here.
    if (owner_.index_.count(id) == 0) check(id);
  }
  // Removal waits until both scans end, so ids_ is not changed while it is iterated.
  for (const uuid& id : unlisted) remove(id);
  return !unlisted.empty();
}

uuid listener::edit::remove(const uuid& id) {
  const endpoint_ptr gone = indexed(id);
  // A staged null counts as not indexed, so removing the same id twice gives the zero id the
  // second time.
  if (!gone) return uuid{};
  ids_[id] = nullptr;
  // The list entry goes only if the name still lists this very record; a newer record with the
  // same name stays listed.
  if (listed(gone->name()) == gone) {
    names_[gone->name()] = nullptr;
    --listed_;
  }
  --records_;
  bytes_ -= static_cast<int64_t>(record_footprint(*gone));
  return id;
}

std::vector<uuid> listener::edit::remove(const std::vector<uuid>& ids) {
  std::vector<uuid> removed;
  for (const uuid& id : ids) {
    // Ids that are not indexed are skipped, so the result may be shorter than ids.
    if (indexed(id)) removed.push_back(remove(id));
  }
  return removed;
}

}  // namespace Processing::ZAV::tDNS::Common
