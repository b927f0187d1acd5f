/*
 * Implements the receiver and source listeners as one class template over a traits struct that
 * supplies each kind's texts, message prefixes, event codes and record readers. The base listener
 * hands each server message to handle_server_message. dispatch decodes it, chooses a branch by its
 * prefix with letter case ignored, and makes every change to the held records through
 * apply_change, as a lambda over an edit tagged with the event code to report. The public handles
 * own the implementation, start it when they are built and shut it down when they go.
 */
#include "tdns/endpoint_listeners.h"

#include <exception>
#include <utility>
#include <vector>

#include "tdns/endpoint_xml.h"
#include "tdns/protocol_xml.h"
#include "tdns/xml_lookup.h"

namespace Processing::ZAV::tDNS {

namespace {

// What tells the receiver listener from the source listener: texts, message prefixes, event
// codes and record readers.
struct receiver_kind {
  using record = Receiver::receiver_details;
  static constexpr const char* identity = "<receiver/><listener/>";
  static constexpr const char* registration = "<receiver/>";
  static constexpr const char* query = "<query_receivers/>";
  // "<receiver>" and "<receivers>" differ at their tenth character ('>' against 's'), so a list
  // never matches the one-record prefix.
  static constexpr const char* one = "<receiver>";
  static constexpr const char* list = "<receivers>";
  static constexpr const char* empty_list = "<receivers/>";
  static constexpr const char* remove_one = "<remove_receiver>";
  // Without its closing bracket.
  static constexpr const char* remove_many = "<remove_receivers";
  static constexpr const char* id_element = "receiver_id";
  static constexpr uint32_t changed_event = Common::receiver_changed;
  static constexpr uint32_t removed_event = Common::receivers_removed;
  // Reads the top element itself (nested false); the result is null when the text does not parse.
  static std::shared_ptr<record> read_one(const std::string& text) {
    return Receiver::read_receiver(text, false);
  }
  // Fills out with at most max_records records that have a name; a bad address, port or document
  // throws, and handle_server_message catches it.
  static void read_list(const std::string& text, std::vector<std::shared_ptr<record>>& out,
                        size_t max_records) {
    Receiver::read_receivers(text, out, max_records);
  }
};

struct source_kind {
  using record = Source::source_details;
  static constexpr const char* identity = "<source/><listener/>";
  static constexpr const char* registration = "<source/>";
  static constexpr const char* query = "<query_sources/>";
  static constexpr const char* one = "<source>";
  static constexpr const char* list = "<sources>";
  static constexpr const char* empty_list = "<sources/>";
  static constexpr const char* remove_one = "<remove_source>";
  static constexpr const char* remove_many = "<remove_sources";
  static constexpr const char* id_element = "source_id";
  static constexpr uint32_t changed_event = Common::source_changed;
  static constexpr uint32_t removed_event = Common::sources_removed;
  static std::shared_ptr<record> read_one(const std::string& text) {
    return Source::read_source(text, false);
  }
  static void read_list(const std::string& text, std::vector<std::shared_ptr<record>>& out,
                        size_t max_records) {
    Source::read_sources(text, out, max_records);
  }
};

// Compares only the prefix's own length, ignoring letter case, so "<RECEIVER>..." matches
// "<receiver>".
bool starts_with(const std::string& text, const char* prefix) {
  return xml::starts_with_nocase(text, prefix, std::char_traits<char>::length(prefix));
}

template <typename Kind>
class endpoint_listener_impl final : public Common::listener {
 public:
  endpoint_listener_impl(const asio::ip::tcp::endpoint& server,
                         Common::listener_event_handler* handler,
                         const Common::connection_timing& timing,
                         const Common::record_limits& limits)
      : Common::listener(server, handler, timing, limits) {}
  // The I/O and connect threads call into this class: they end before its strings go.
  ~endpoint_listener_impl() override { shutdown(); }

  const std::string& identity() override { return identity_; }
  const std::string& registration() override { return registration_; }
  std::string query_message() override { return Kind::query; }

  void handle_server_message(const std::string& received) override {
    // The exceptions come from the list reader, so none leaves this call into the client's thread.
    try {
      dispatch(received);
    } catch (const std::exception&) {
      // A list with a bad address or port: nothing of it was merged.
    }
  }

 private:
  void dispatch(const std::string& received) {
    const std::string text = decode(received);
    if (starts_with(text, Kind::one)) {
      on_one(text);
    } else if (starts_with(text, Kind::list) || starts_with(text, Kind::empty_list)) {
      on_list(text);
    } else if (starts_with(text, Kind::remove_one)) {
      // An id that is not a valid version-4 uuid removes nothing: the change lambda then returns
      // an empty id list.
      const uuid id = xml_element_uuid(Kind::id_element, text.c_str());
      apply_change(
          [&](edit& change) -> std::vector<uuid> {
            if (!uuid_is_valid_v4(id)) return {};
            return {change.remove(id)};
          },
          Kind::removed_event);
    } else if (starts_with(text, Kind::remove_many)) {
      // Every id that the message names goes through a single edit.
      const std::vector<uuid> ids = xml_element_uuids(Kind::id_element, text.c_str());
      apply_change([&](edit& change) { return change.remove(ids); }, Kind::removed_event);
    } else if (starts_with(text, "<monitor_events>")) {
      // read_monitor_events needs a writable buffer, so it reads a copy and text stays unchanged;
      // a null result for unreadable events is passed on as is.
      std::string copy = text;
      const auto events = Common::Monitor::read_monitor_events(copy.data());
      report_monitor_events(events.get());
    } else if (starts_with(text, "<compatible/>")) {
      on_compatible_answer(text);
    } else if (starts_with(received, "<sources>") || starts_with(received, "<add_source>") ||
               starts_with(received, "<remove_source>")) {
      // This check reads received rather than text, because such a server does not encode its
      // messages.
      set_compatible(false);  // a server of the older, unencoded protocol
    }
  }

  // A record the caps refuse counts like one that does not read: the change is reported with
  // the zero id.
  void on_one(const std::string& text) {
    // The result is null for text that does not parse, and a record with an empty name when the
    // top element is of the other kind.
    const auto record = Kind::read_one(text);
    apply_change(
        [&](edit& change) -> std::vector<uuid> {
          if (!record || !record->valid() || !change.add(record)) return {uuid{}};
          return {record->id()};
        },
        Kind::changed_event);
  }

  // The records of the list in document order, those the caps refuse left out.
  void on_list(const std::string& text) {
    // Read before the change: a list the reader refuses changes nothing. Records beyond the cap
    // could never all be held, so they are not read.
    std::vector<std::shared_ptr<typename Kind::record>> records;
    Kind::read_list(text, records, limits().max_records);
    apply_change(
        [&](edit& change) {
          std::vector<uuid> ids;
          ids.reserve(records.size());
          for (const auto& record : records) {
            // Ids of refused records are left out, so the reported list can be shorter than
            // records.
            if (change.add(record)) ids.push_back(record->id());
          }
          return ids;
        },
        Common::endpoints_listed);
  }

  void on_compatible_answer(const std::string& text) {
    // The offset 13 skips the thirteen characters of "<compatible/>", so the search starts after
    // the answer's tag.
    const std::string id = xml_element_text("listener_id", text.c_str() + 13);
    set_listener_id(id);
    // The listener id is stored before this test, even when it is empty.
    if (!id.empty()) {
      set_compatible(true);
    } else {
      set_compatible(false);
      set_last_error("Server is incompatible, no listener_id was provided back");
    }
  }

  // These are held as strings so identity() and registration() can return references that stay
  // valid as long as the object.
  const std::string identity_ = Kind::identity;
  const std::string registration_ = Kind::registration;
};

}  // namespace

namespace Common {

// Starting in the constructor means a handle is connecting from the moment it exists; there is no
// separate start call.
listener_handle::listener_handle(std::unique_ptr<listener> impl) : impl_(std::move(impl)) {
  impl_->start();
}
listener_handle::~listener_handle() { impl_->shutdown(); }
void listener_handle::send_monitor_request(const Monitor::monitor_request& request) {
  impl_->send_monitor_request(request);
}
uint64_t listener_handle::wait_for_change(uint64_t generation, uint32_t timeout_ms) {
  return impl_->wait_for_change(generation, timeout_ms);
}
const listener::endpoint_index& listener_handle::lock_index() { return impl_->lock_index(); }
void listener_handle::unlock() { impl_->unlock(); }
std::string listener_handle::listener_id() { return impl_->listener_id(); }

}  // namespace Common

// The two constructors differ only in the traits type the implementation is built on.
Receiver::listener::listener(const asio::ip::tcp::endpoint& server,
                             Common::listener_event_handler* handler,
                             const Common::connection_timing& timing,
                             const Common::record_limits& limits)
    : listener_handle(std::make_unique<endpoint_listener_impl<receiver_kind>>(server, handler,
                                                                             timing, limits)) {}

Source::listener::listener(const asio::ip::tcp::endpoint& server,
                           Common::listener_event_handler* handler,
                           const Common::connection_timing& timing,
                           const Common::record_limits& limits)
    : listener_handle(std::make_unique<endpoint_listener_impl<source_kind>>(server, handler,
                                                                           timing, limits)) {}

}  // namespace Processing::ZAV::tDNS
