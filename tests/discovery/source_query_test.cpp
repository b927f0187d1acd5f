// The finder's source query fed server messages directly: what a list, an addition and a removal
// do once the caps on records and bytes are reached.
#include "discovery/source_query.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "support/fake_discovery_server.h"

namespace zav::reference::mdns {
namespace {

namespace tDNS = Processing::ZAV::tDNS;

std::string source_xml(const std::string& name, const std::string& metadata = "") {
  return "<source><name>" + name + "</name><address>10.1.2.3</address><port>5961</port>" +
         (metadata.empty() ? "" : "<metadata>" + metadata + "</metadata>") + "</source>";
}

std::string add(const std::string& name, const std::string& metadata = "") {
  return "<add_source>" + source_xml(name, metadata) + "</add_source>";
}

class capped_query : public ::testing::Test {
 protected:
  std::string listed() {
    std::string names;
    for (const auto& source : query_->lock_sources()) names += source->name();
    query_->unlock_sources();
    return names;
  }
  // Against a server that has stopped: only the messages a test hands over arrive.
  void make(const tDNS::Common::record_limits& limits) {
    server_.stop();
    query_ = std::make_unique<source_query>(server_.endpoint(), [this] { ++callbacks_; },
                                            tDNS::Details::client_timing{}, limits);
  }

  test::fake_discovery_server server_;
  std::atomic<int> callbacks_{0};
  std::unique_ptr<source_query> query_;
};

TEST_F(capped_query, sources_past_the_record_cap_are_refused_and_the_listed_ones_stay) {
  tDNS::Common::record_limits limits;
  limits.max_records = 3;
  make(limits);
  const int before = callbacks_.load();
  struct row {
    std::string message;
    std::string listed;
    bool changed;
  };
  const row rows[] = {
      // A list keeps its first sources that fit.
      {"<sources>" + source_xml("A") + source_xml("B") + source_xml("C") + source_xml("D") +
           "</sources>",
       "ABC", true},
      {add("D"), "ABC", false},  // refused
      {add("B", "new"), "ABC", true},  // a replacement in place fits
      {"<remove_source>" + source_xml("A") + "</remove_source>", "BC", true},
      {add("D"), "BCD", true},  // room again
      {add("E"), "BCD", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.message);
    const uint64_t revision = query_->revision();
    query_->handle_message(r.message);
    EXPECT_EQ(listed(), r.listed);
    EXPECT_EQ(query_->revision(), revision + (r.changed ? 1 : 0));
  }
  // Refused or not, every message is reported.
  EXPECT_EQ(callbacks_.load() - before, 6);
}

TEST_F(capped_query, sources_past_the_byte_cap_are_refused) {
  tDNS::Common::record_limits limits;
  limits.max_bytes = 8192;
  make(limits);
  query_->handle_message(add("A"));
  query_->handle_message(add("Big", std::string(10000, 'm')));
  query_->handle_message(add("A", std::string(10000, 'm')));  // a replacement that would not fit
  EXPECT_EQ(listed(), "A");
  EXPECT_TRUE(query_->lock_sources()[0]->metadata().empty());
  query_->unlock_sources();
  // Endless small additions stop where the bytes run out.
  for (int i = 0; i < 100; ++i) query_->handle_message(add("S" + std::to_string(i)));
  size_t bytes = 0;
  const auto& sources = query_->lock_sources();
  const size_t count = sources.size();
  for (const auto& source : sources) bytes += tDNS::Common::record_footprint(*source);
  query_->unlock_sources();
  EXPECT_GT(count, 2u);
  EXPECT_LT(count, 100u);
  EXPECT_LE(bytes, limits.max_bytes);
}

}  // namespace
}  // namespace zav::reference::mdns
