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
  {
    std::lock_guard lock(mutex_);
    if (starts_with_nocase(text, "<source")) {
      // A bad address or port stops the reader part-way through a list it has already cleared:
      // keep the list the server sent before rather than half of the new one.
      source_list previous = sources_;
      try {
        tDNS::Source::read_sources(text, sources_);
      } catch (const std::exception&) {
        sources_ = std::move(previous);
        return;
      }
    } else {
      const bool add = starts_with_nocase(text, "<add_source>");
      if (add || starts_with_nocase(text, "<remove_source>")) {
        auto record = tDNS::Source::read_source(text, true);
        if (record && record->valid()) {
          auto same = std::find_if(sources_.begin(), sources_.end(), [&](const auto& entry) {
            return tDNS::Common::same_name(entry.get(), record.get());
          });
          if (add && same != sources_.end()) {
            *same = std::move(record);
          } else if (add) {
            sources_.push_back(std::move(record));
          } else if (same != sources_.end()) {
            sources_.erase(same);
          }
        }
      }
    }
  }
  if (on_change_) on_change_();
}

}  // namespace zav::reference::mdns
