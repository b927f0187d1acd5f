/*
 * Plays a discovery server's routing through the message and close hooks it installs on a
 * fake_discovery_server. on_message sorts each connection into a role (an old-dialect finder or
 * announcer, a listener or an advertiser) from its first messages, then hands later text to
 * from_listener, from_advertiser or from_announcer. on_close undoes what that connection added and
 * tells the clients concerned. All state sits under mutex_, which is taken only by the hooks and
 * by records(); the private helpers expect it held. Replies are sent while the lock is held;
 * because the hooks run on the server's I/O thread, send_text_to runs there inline.
 */
#include "support/discovery_relay.h"

#include <algorithm>

#include "tdns/endpoint_xml.h"
#include "tdns/monitor_events.h"
#include "tdns/monitor_request.h"
#include "tdns/protocol_xml.h"
#include "tdns/xml_lookup.h"

namespace zav::test {

namespace tDNS = Processing::ZAV::tDNS;

namespace {

// Compares only the prefix's length, ignoring case.
bool starts(const std::string& text, const char* prefix) {
  return tDNS::xml::starts_with_nocase(text, prefix, std::char_traits<char>::length(prefix));
}

}  // namespace

discovery_relay::discovery_relay(fake_discovery_server& server) : server_(server) {
  // The hooks capture this; the destructor clears them, so the server no longer calls into a relay
  // that is gone.
  server_.set_hooks([this](const fake_discovery_server::message& m) { on_message(m); },
                    [this](size_t connection) { on_close(connection); });
}

discovery_relay::~discovery_relay() { server_.set_hooks(nullptr, nullptr); }

size_t discovery_relay::records(bool receivers) {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_[receivers].size();
}

void discovery_relay::on_message(const fake_discovery_server::message& m) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string& text = m.decoded;
  // A bare "<query/>" is an old-dialect finder: it is recorded as a plain listener and is sent
  // every kept announcement at once, unencoded.
  if (m.probe && m.raw == "<query/>") {  // a finder
    client finder;
    finder.listener = finder.plain = true;
    clients_[m.connection] = finder;
    std::string list = "<sources>";
    for (const auto& [owner, announced] : announced_) list += announced;
    server_.send_text_to(m.connection, list + "</sources>", true);
    return;
  }
  // A raw "<source>" counts as an old-dialect announcement only from a connection not yet known or
  // already known as an announcer, so a repeated announcement replaces the kept one. From a finder
  // or a new-dialect client it falls through.
  if (!m.probe && starts(m.raw, "<source>")) {
    const auto known = clients_.find(m.connection);
    if (known == clients_.end() || (known->second.plain && !known->second.listener)) {
      from_announcer(m.connection, m.raw);
      return;
    }
  }
  // A probe or a reconnection registers the connection again, replacing any earlier role.
  // "<receiver/>" selects the receivers' kind, and the absence of "<advertiser/>" makes a
  // listener.
  if (m.probe || starts(text, "<reconnect/>")) {
    client c;
    c.receiver = text.find("<receiver/>") != std::string::npos;
    c.listener = text.find("<advertiser/>") == std::string::npos;
    if (c.listener) {
      // On a probe the id is the server's current one, as its answer handed out; on reconnection
      // it is read after the first 12 characters, the length of "<reconnect/>".
      c.listener_id = m.probe ? server_.listener_id() : tDNS::xml_element_text("listener_id", text.c_str() + 12);
    }
    clients_[m.connection] = c;
    return;
  }
  const auto found = clients_.find(m.connection);
  // Text from an unknown connection, or from a plain one that is not an announcement, is dropped.
  if (found == clients_.end() || found->second.plain) return;
  if (found->second.listener) {
    from_listener(m.connection, found->second, text);
  } else {
    from_advertiser(m.connection, found->second, text);
  }
}

void discovery_relay::from_advertiser(size_t connection, const client& c, const std::string& text) {
  auto& records = records_[c.receiver];
  const char* id_element = c.receiver ? "receiver_id" : "source_id";
  if (starts(text, c.receiver ? "<receiver>" : "<source>")) {
    const std::string id = tDNS::uuid_to_string(
        tDNS::xml_element_uuid(id_element, text.c_str()));
    // A republished record replaces any earlier one with the same id and moves to the end of the
    // arrival order.
    std::erase_if(records, [&](const record& r) { return r.id == id; });
    records.push_back({id, text, connection});
    to_listeners(c.receiver, text);
  } else if (starts(text, c.receiver ? "<remove_receiver>" : "<remove_source>")) {
    const std::string id = tDNS::uuid_to_string(
        tDNS::xml_element_uuid(id_element, text.c_str()));
    std::erase_if(records, [&](const record& r) { return r.id == id; });
    // The removal is passed on to listeners even when no record matched.
    to_listeners(c.receiver, text);
  } else if (starts(text, "<monitor_events>")) {
    std::string copy = text;
    const auto events = tDNS::Common::Monitor::read_monitor_events(copy.data());
    if (!events) return;
    for (const auto& [to, listener] : clients_) {
      if (!listener.listener || listener.plain || listener.receiver != c.receiver) continue;
      tDNS::Common::Monitor::monitor_events mine(events->kind);
      // Each listener gets the events keyed by its own id and those keyed "*", merged into one
      // message; a listener with neither gets nothing.
      for (const std::string& key : {listener.listener_id, std::string("*")}) {
        const auto entries = events->events.find(key);
        if (entries != events->events.end()) mine.merge(key, entries->second);
      }
      if (!mine.events.empty()) server_.send_text_to(to, mine.to_xml());
    }
  }
}

void discovery_relay::from_listener(size_t connection, const client& c, const std::string& text) {
  if (starts(text, c.receiver ? "<query_receivers/>" : "<query_sources/>")) {
    std::string list = c.receiver ? "<receivers>" : "<sources>";
    for (const record& r : records_[c.receiver]) list += r.text;
    list += c.receiver ? "</receivers>" : "</sources>";
    server_.send_text_to(connection, list);
  } else if (starts(text, "<control_receiver>")) {
    const std::string id = tDNS::uuid_to_string(tDNS::xml_element_uuid("receiver_id", text.c_str()));
    const size_t owner = owner_of(true, id);
    if (owner != SIZE_MAX) server_.send_text_to(owner, text);
  } else if (starts(text, "<monitor_request")) {
    std::string copy = text;
    auto request = tDNS::Common::Monitor::read_monitor_request(copy.data());
    if (request.kind == tDNS::endpoint_kind_none) return;
    // The listener id is set from the relay's own knowledge of the sender, so the advertiser
    // learns which listener asked.
    request.listener_id = c.listener_id;
    const size_t owner = owner_of(request.kind == tDNS::endpoint_kind_receiver,
                                  tDNS::uuid_to_string(request.id));
    if (owner != SIZE_MAX)
      server_.send_text_to(owner, tDNS::Common::Monitor::write_monitor_request(request));
  }
}

void discovery_relay::from_announcer(size_t connection, const std::string& text) {
  client announcer;
  announcer.plain = true;
  clients_[connection] = announcer;
  std::string record = text;
  // Only the first unspecified address in the record is replaced.
  const std::string unspecified = "<address>0.0.0.0</address>";
  const size_t at = record.find(unspecified);
  if (at != std::string::npos)
    record.replace(at, unspecified.size(), "<address>127.0.0.1</address>");
  announced_[connection] = record;
  to_finders("<add_source>" + record + "</add_source>");
}

void discovery_relay::on_close(size_t connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = clients_.find(connection);
  if (found == clients_.end()) return;
  // A copy is kept because the map entry is erased on the next line.
  const client gone = found->second;
  clients_.erase(found);
  // An announcer's closing sends finders its kept record as a removal. A finder has no
  // announcement, so its closing sends nothing.
  if (gone.plain) {
    const auto announced = announced_.find(connection);
    if (announced == announced_.end()) return;
    to_finders("<remove_source>" + announced->second + "</remove_source>");
    announced_.erase(announced);
    return;
  }
  // A listener's closing is sent to every new-dialect advertiser, whatever its kind; records are
  // left as they are.
  if (gone.listener) {
    for (const auto& [to, c] : clients_) {
      if (!c.listener && !c.plain)
        server_.send_text_to(to, "<remove_listener>" + gone.listener_id + "</remove_listener>");
    }
    return;
  }
  auto& records = records_[gone.receiver];
  // Each record the closing advertiser owned becomes a removal message to listeners of its kind
  // before all of them are erased.
  for (const record& r : records) {
    if (r.owner != connection) continue;
    to_listeners(gone.receiver, gone.receiver
                                    ? "<remove_receiver><receiver_id>" + r.id +
                                          "</receiver_id></remove_receiver>"
                                    : "<remove_source><source_id>" + r.id +
                                          "</source_id></remove_source>");
  }
  std::erase_if(records, [&](const record& r) { return r.owner == connection; });
}

void discovery_relay::to_listeners(bool receiver, const std::string& text) {
  for (const auto& [to, c] : clients_) {
    if (c.listener && !c.plain && c.receiver == receiver) server_.send_text_to(to, text);
  }
}

void discovery_relay::to_finders(const std::string& text) {
  for (const auto& [to, c] : clients_) {
    if (c.listener && c.plain) server_.send_text_to(to, text, true);
  }
}

// SIZE_MAX means no record has the id. Publishing replaces a same-id record, so at most one
// matches.
size_t discovery_relay::owner_of(bool receiver, const std::string& id) {
  for (const record& r : records_[receiver]) {
    if (r.id == id) return r.owner;
  }
  return SIZE_MAX;
}

}  // namespace zav::test
