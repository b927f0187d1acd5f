#include "discovery/source_query.h"

#include <strings.h>

#include <algorithm>

#include "tdns/endpoint_xml.h"

namespace zav::reference::mdns {

namespace tDNS = Processing::ZAV::tDNS;

namespace {

bool starts_with_nocase(const std::string& text, const char* prefix) {
  const size_t length = std::char_traits<char>::length(prefix);
  return text.size() >= length && strncasecmp(text.c_str(), prefix, length) == 0;
}

}  // namespace

source_query::source_query(const asio::ip::tcp::endpoint& server, std::function<void()> on_change,
                           const tDNS::Details::client_timing& timing)
    : on_change_(std::move(on_change)) {
  client_ = std::make_unique<tDNS::Details::client>(
      server, "<query/>", [this](const char* text) { handle_message(text); }, timing);
}

source_query::~source_query() { client_.reset(); }

const source_query::source_list& source_query::lock_sources() {
  mutex_.lock();
  return sources_;
}

void source_query::unlock_sources() { mutex_.unlock(); }

void source_query::handle_message(const std::string& text) {
  const bool list = starts_with_nocase(text, "<source");
  const bool add = !list && starts_with_nocase(text, "<add_source>");
  const bool remove = !list && !add && starts_with_nocase(text, "<remove_source>");
  // One record is read before the lock is taken: readers of the list do not wait for parsing.
  std::shared_ptr<tDNS::Source::source_details> record;
  if (add || remove) {
    record = tDNS::Source::read_source(text, true);
    if (record && !record->valid()) record.reset();
  }
  {
    std::lock_guard lock(mutex_);
    if (list) {
      // A bad address or port stops the reader part-way through a list it has already cleared:
      // keep the list the server sent before rather than half of the new one.
      source_list previous = sources_;
      try {
        tDNS::Source::read_sources(text, sources_);
      } catch (const std::exception&) {
        sources_ = std::move(previous);
        return;
      }
      name_counts_.clear();
      for (const auto& source : sources_) ++name_counts_[source->name()];
      revision_.fetch_add(1, std::memory_order_release);
    } else if (record) {
      // Most records name a source not listed yet: the count says so without a search.
      const auto counted = name_counts_.find(record->name());
      auto same = sources_.end();
      if (counted != name_counts_.end()) {
        same = std::find_if(sources_.begin(), sources_.end(), [&](const auto& entry) {
          return tDNS::Common::same_name(entry.get(), record.get());
        });
      }
      const bool changed = add || same != sources_.end();
      if (add && same != sources_.end()) {
        *same = std::move(record);
      } else if (add) {
        ++name_counts_[record->name()];
        sources_.push_back(std::move(record));
      } else if (same != sources_.end()) {
        if (--counted->second == 0) name_counts_.erase(counted);
        sources_.erase(same);
      }
      if (changed) revision_.fetch_add(1, std::memory_order_release);
    }
  }
  if (on_change_) on_change_();
}

}  // namespace zav::reference::mdns
