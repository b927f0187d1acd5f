#include "discovery/source_query.h"

#include <strings.h>

#include <algorithm>

#include "core/address_text.h"
#include "core/logger.h"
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
                           const tDNS::Details::client_timing& timing,
                           const tDNS::Common::record_limits& limits)
    : limits_(limits),
      server_text_(tDNS::endpoint_to_string(server)),
      on_change_(std::move(on_change)) {
  client_ = std::make_unique<tDNS::Details::client>(
      server, "<query/>", [this](const char* text) { handle_message(text); }, timing);
}

source_query::~source_query() { client_.reset(); }

const source_query::source_list& source_query::lock_sources() {
  mutex_.lock();
  return sources_;
}

void source_query::unlock_sources() { mutex_.unlock(); }

bool source_query::fits(size_t records, size_t bytes) {
  if (records <= limits_.max_records && bytes <= limits_.max_bytes) return true;
  if (!refused_logged_) {
    refused_logged_ = true;
    Processing::ZAV::Config::get_logger("disc")->log(
        Processing::ZAV::Config::log_level::warning,
        "source query: discovery server %s lists more than %zu sources or %zu bytes; further "
        "sources are refused",
        server_text_.c_str(), limits_.max_records, limits_.max_bytes);
  }
  return false;
}

void source_query::handle_message(const std::string& text) {
  const bool list = starts_with_nocase(text, "<source");
  const bool add = !list && starts_with_nocase(text, "<add_source>");
  const bool remove = !list && !add && starts_with_nocase(text, "<remove_source>");
  // Records and lists are read before the lock is taken: readers do not wait for parsing.
  std::shared_ptr<tDNS::Source::source_details> record;
  if (add || remove) {
    record = tDNS::Source::read_source(text, true);
    if (record && !record->valid()) record.reset();
  }
  source_list read;
  bool listed = false;  // the text had a top element: its list replaces the held one
  if (list) {
    // A bad address or port stops the reader part-way through: the list the server sent before
    // stays rather than half of the new one.
    try {
      // A marker that the reader clears when the text has a top element; without one the text
      // is no list and the held one stays.
      read.push_back(nullptr);
      tDNS::Source::read_sources(text, read, limits_.max_records);
      listed = read.empty() || read.front() != nullptr;
    } catch (const std::exception&) {
      return;
    }
  }
  source_list displaced;  // freed after the lock
  {
    std::lock_guard lock(mutex_);
    if (listed) {
      size_t bytes = 0;
      size_t kept = 0;
      while (kept < read.size()) {
        const size_t next = bytes + tDNS::Common::record_footprint(*read[kept]);
        if (!fits(kept + 1, next)) break;
        bytes = next;
        ++kept;
      }
      read.resize(kept);
      displaced.swap(sources_);
      sources_.swap(read);
      held_bytes_ = bytes;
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
      const size_t footprint = tDNS::Common::record_footprint(*record);
      bool changed = false;
      if (add && same != sources_.end()) {
        const size_t replaced = tDNS::Common::record_footprint(**same);
        if (footprint <= replaced || fits(sources_.size(), held_bytes_ - replaced + footprint)) {
          held_bytes_ = held_bytes_ - replaced + footprint;
          displaced.push_back(std::move(*same));
          *same = std::move(record);
          changed = true;
        }
      } else if (add) {
        if (fits(sources_.size() + 1, held_bytes_ + footprint)) {
          held_bytes_ += footprint;
          ++name_counts_[record->name()];
          sources_.push_back(std::move(record));
          changed = true;
        }
      } else if (same != sources_.end()) {
        held_bytes_ -= tDNS::Common::record_footprint(**same);
        if (--counted->second == 0) name_counts_.erase(counted);
        displaced.push_back(std::move(*same));
        sources_.erase(same);
        changed = true;
      }
      if (changed) revision_.fetch_add(1, std::memory_order_release);
    }
  }
  if (on_change_) on_change_();
}

}  // namespace zav::reference::mdns
