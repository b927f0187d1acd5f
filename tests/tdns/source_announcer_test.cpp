// The source announcer against the tests' discovery server: the record's XML, unencoded, as the
// first and only message of every connection, after a drop or a late start too, and a plain close
// at the end.
#include "tdns/source_announcer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/fake_discovery_server.h"

namespace {

using namespace std::chrono_literals;
using Processing::ZAV::tDNS::Details::client_timing;
using Processing::ZAV::tDNS::Source::announcer;
using Processing::ZAV::tDNS::Source::source_details;
using zav::test::fake_discovery_server;

client_timing quick_timing() {
  client_timing timing;
  timing.reconnect_delay = 50ms;
  timing.connect_timeout = 2s;
  return timing;
}

source_details record() {
  source_details details;
  details.set_name("STUDIO (Cam <1>)");
  details.set_address(asio::ip::address_v4::any());
  details.set_port(5961);
  details.groups() = {"public", "red"};
  details.set_metadata("<meta/>");
  return details;
}

// Every message so far is the record's text, sent raw, one per connection, in order.
void expect_one_record_per_connection(fake_discovery_server& server, size_t connections) {
  const auto messages = server.messages();
  ASSERT_EQ(connections, messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(record().to_xml(), messages[i].raw);
    EXPECT_EQ(i, messages[i].connection);
    EXPECT_FALSE(messages[i].probe);
  }
}

TEST(SourceAnnouncer, SendsTheRecordOnEveryConnectionAndNothingElse) {
  fake_discovery_server server;
  auto a = std::make_unique<announcer>(server.endpoint(), record(), quick_timing());
  ASSERT_TRUE(server.wait_for_messages(1));
  EXPECT_EQ(0u, record().to_xml().find("<source>")) << record().to_xml();
  server.send_text("<sources></sources>", true);  // discarded
  server.drop_connections();
  ASSERT_TRUE(server.wait_for_messages(2));
  std::this_thread::sleep_for(200ms);
  expect_one_record_per_connection(server, 2);
  EXPECT_EQ(record().to_xml(), a->details().to_xml());
  EXPECT_EQ(server.endpoint(), a->server_endpoint());

  a.reset();
  EXPECT_TRUE(server.wait_for_open_connections(0)) << "destroying closes the connection";
  EXPECT_EQ(2u, server.messages().size()) << "no withdrawal message";
}

TEST(SourceAnnouncer, AServerThatStartsLateGetsTheRecordFirst) {
  fake_discovery_server server;
  server.stop();
  announcer a(server.endpoint(), record(), quick_timing());
  std::this_thread::sleep_for(300ms);
  server.start();
  ASSERT_TRUE(server.wait_for_messages(1));
  expect_one_record_per_connection(server, 1);
}

TEST(SourceAnnouncer, AServerThatNeverEndsAMessageIsLeftAndAskedAgain) {
  fake_discovery_server server;
  announcer a(server.endpoint(), record(), quick_timing());
  ASSERT_TRUE(server.wait_for_messages(1));
  // More than a message may hold, without its NUL: the announcer lets the connection go and
  // buffers nothing of it.
  server.send_bytes(std::string(17 << 20, 'x'));
  ASSERT_TRUE(server.wait_for_messages(2, 30s));
  expect_one_record_per_connection(server, 2);
}

}  // namespace
