/*
 * Tests the XML form of endpoint records: what to_xml writes for receivers and sources, and that
 * reading it back gives equal fields and equal text. It also checks how lenient the readers are
 * with element names, type bit names, incomplete capabilities, ports and addresses. receiver_from
 * reads a single receiver as the top element. read_endpoint_details is called directly where a
 * test needs the record to outlive a failed read. The list readers are checked for what the list
 * holds after empty, malformed and partly bad input.
 */
#include "tdns/endpoint_xml.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "tdns/xml_lookup.h"

namespace {

using namespace Processing::ZAV::tDNS;
using Receiver::receiver_details;
using Source::source_details;

// Fixed ids so that the expected XML can be written out literally.
const std::string id_text = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string input_text = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// false reads the record as the document's top element; the nested form, inside a wrapper element,
// passes true below. A text that cannot be read gives null.
std::shared_ptr<receiver_details> receiver_from(const std::string& xml_text) {
  return Receiver::read_receiver(xml_text, false);
}

TEST(endpoint_details, validity_kind_and_names) {
  receiver_details receiver;
  source_details source;
  // An unnamed source is invalid; a name of a single space already counts.
  EXPECT_FALSE(source.valid());
  source.set_name(" ");
  EXPECT_TRUE(source.valid());
  // As expected here, a source reports 2 without an id and 0 once it has one, and a receiver
  // without an id reports 1.
  EXPECT_EQ(2u, source.kind());
  source.set_id(uuid_from_string(id_text));
  EXPECT_EQ(0u, source.kind());
  EXPECT_EQ(1u, receiver.kind());
  EXPECT_EQ("receiver", receiver.kind_name());
  EXPECT_EQ("source", source.kind_name());
  EXPECT_EQ(asio::ip::make_address("0.0.0.0"), receiver.address());

  receiver.set_name(" ");
  receiver.set_id(uuid_generate_v4());
  // same_name compares names only, and case-sensitively: "A" and "a" differ.
  EXPECT_TRUE(Common::same_name(&receiver, &source));  // ids differ, names are equal
  receiver.set_name("A");
  source.set_name("a");
  EXPECT_FALSE(Common::same_name(&receiver, &source));

  // The mutable lists are the record's own.
  receiver.groups().push_back("g");
  receiver.control_capabilities().emplace_back("connect");
  receiver.monitor_capabilities().emplace_back("connection-state", "string", true);
  const receiver_details& view = receiver;
  EXPECT_EQ(1u, view.groups().size());
  EXPECT_EQ(1u, view.control_capabilities().size());
  EXPECT_EQ(1u, view.monitor_capabilities().size());

  // A scope id survives set_address.
  auto scoped = asio::ip::make_address_v6("fe80::1");
  scoped.scope_id(3);
  receiver.set_address(scoped);
  EXPECT_EQ(3u, receiver.address().to_v6().scope_id());
}

TEST(endpoint_xml, receiver_line_reads_back_equal) {
  receiver_details cam;
  cam.set_id(uuid_from_string(id_text));
  cam.set_name("Cam 1");
  cam.set_type(3);
  cam.set_address(asio::ip::make_address("10.0.0.5"));
  cam.set_port(5961);
  // Type 3 is written as audio|video, so audio is 1 and video 2 (the row "Audio|video" below reads
  // as 2). An empty metadata is written as <metadata/>, with no whitespace between elements.
  const std::string text = cam.to_xml();
  EXPECT_EQ("<receiver><receiver_id>" + id_text +
                "</receiver_id><name>Cam "
                "1</name><type>audio|video</type><metadata/><address>10.0.0.5</address>"
                "<port>5961</port></receiver>",
            text);
  const auto read = receiver_from(text);
  ASSERT_NE(nullptr, read);
  EXPECT_EQ(cam.id(), read->id());
  EXPECT_EQ("Cam 1", read->name());
  EXPECT_EQ(3u, read->type());
  EXPECT_EQ(cam.address(), read->address());
  EXPECT_EQ(5961, read->port());
  EXPECT_EQ(text, read->to_xml());
}

TEST(endpoint_xml, every_field_round_trips_with_markup_in_texts) {
  receiver_details full;
  full.set_id(uuid_from_string(id_text));
  // Every markup character in these texts must be escaped on writing and restored on reading.
  full.set_name("A & <B> \"q\" 'a'");
  full.set_type(7);
  full.set_input_id(uuid_from_string(input_text));
  full.set_input_name("Input <1>");
  full.set_metadata("<zav_tally on_program=\"true\"/> & more");
  full.set_address(asio::ip::make_address("2001:db8::5"));
  full.set_port(65535);
  full.groups() = {"public", "studio & co"};
  Common::Control::control_command connect("connect");
  connect.args.push_back({"string", "source-name"});
  full.control_capabilities().push_back(connect);
  full.monitor_capabilities().emplace_back("connection-state", "string", true);
  full.monitor_capabilities().emplace_back("video-codec", "string", false);

  const std::string text = full.to_xml();
  EXPECT_EQ(std::string::npos, text.find('\n'));
  EXPECT_NE(std::string::npos,
            text.find("&lt;zav_tally on_program=&quot;true&quot;/&gt; &amp; more"));
  EXPECT_NE(std::string::npos, text.find("<type>audio|video|metadata</type>"));
  EXPECT_NE(std::string::npos, text.find("<arg type=\"string\" name=\"source-name\"/>"));
  EXPECT_NE(std::string::npos,
            text.find("<property name=\"connection-state\" type=\"string\" autosub=\"true\"/>"));

  const auto read = receiver_from(text);
  ASSERT_NE(nullptr, read);
  EXPECT_EQ(full.name(), read->name());
  EXPECT_EQ(full.metadata(), read->metadata());
  EXPECT_EQ(full.input_id(), read->input_id());
  EXPECT_EQ(full.input_name(), read->input_name());
  EXPECT_EQ(full.address(), read->address());
  EXPECT_EQ(full.groups(), read->groups());
  EXPECT_EQ(full.control_capabilities(), read->control_capabilities());
  EXPECT_EQ(full.monitor_capabilities(), read->monitor_capabilities());
  EXPECT_EQ(text, read->to_xml());
}

// A source writes no type, input id or input name even when they are set, and a record whose id
// was never set gets no id element. An empty receiver still writes its name, type, address and
// port.
TEST(endpoint_xml, sources_carry_no_receiver_fields_and_zero_ids_are_not_written) {
  source_details source;
  source.set_name("S");
  source.set_type(7);
  source.set_input_name("ignored");
  source.set_input_id(uuid_from_string(input_text));
  EXPECT_EQ("<source><name>S</name><metadata/><address>0.0.0.0</address><port>0</port></source>",
            source.to_xml());
  receiver_details receiver;
  EXPECT_EQ(
      "<receiver><name/><type>unknown</type><metadata/><address>0.0.0.0</address><port>0</port></"
      "receiver>",
      receiver.to_xml());
  receiver.set_type(8);  // bits outside audio, video and metadata
  EXPECT_NE(std::string::npos, receiver.to_xml().find("<type>unknown</type>"));
}

TEST(endpoint_xml, reader_cases) {
  struct row {
    const char* text;
    bool read;  // the record took the element
    uint32_t type;
  };
  // Type names are matched exactly and ORed: "Audio|video" keeps only video (2), and
  // "audio||metadata|x" gives 1 | 4 = 5, skipping the empty and the unknown piece. The element
  // name is compared case-insensitively over its own length, so "rec" passes while the longer
  // "receivers" and the other kind fail.
  const row rows[] = {
      {"<receiver><name>R</name><type>unknown</type></receiver>", true, 0},
      {"<receiver><name>R</name><type>Audio|video</type></receiver>", true,
       2},  // names are case-sensitive
      {"<receiver><name>R</name><type>audio||metadata|x</type></receiver>", true, 5},
      {"<RECEIVER><name>R</name></RECEIVER>", true, 0},  // element name in any case
      {"<rec><name>R</name></rec>", true, 0},            // a shorter prefix of the kind name passes
      {"<receivers><name>R</name></receivers>", false, 0},
      {"<source><name>R</name></source>", false, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    const auto read = receiver_from(r.text);
    ASSERT_NE(nullptr, read);
    // A refused element still gives a record, just an invalid one.
    EXPECT_EQ(r.read, read->valid());
    EXPECT_EQ(r.type, read->type());
  }
  // Without an id element the record's id stays; an invalid id text is stored as zero.
  auto kept = std::make_shared<receiver_details>();
  kept->set_id(uuid_from_string(id_text));
  xml_parsed_text no_id("<receiver><name>R</name></receiver>");
  Common::read_endpoint_details(no_id.document->first_node(), kept);
  EXPECT_EQ(uuid_from_string(id_text), kept->id());
  xml_parsed_text bad_id(
      "<receiver><receiver_id>0f8fad5b-d9cb-169f-a165-70867728950e</receiver_id></receiver>");
  Common::read_endpoint_details(bad_id.document->first_node(), kept);
  EXPECT_EQ(uuid{}, kept->id());
  // The element name is compared over its own length only.
  const auto source = Source::read_source("<SOU><name>S</name></SOU>", false);
  ASSERT_NE(nullptr, source);
  EXPECT_TRUE(source->valid());
  // "sources" is longer than "source", so it is refused and the record is left invalid.
  EXPECT_FALSE(Source::read_source("<sources><name>S</name></sources>", false)->valid());
}

TEST(endpoint_xml, capabilities_drop_incomplete_entries) {
  // Expected: connect keeps only its typed arg, and "empty" (whose only arg lacks a type) and the
  // nameless command are dropped. Property d lacks a type and is dropped. autosub reads true for
  // "TRUE" and "trueish" but false for "yes". The empty group is left out.
  const auto read = receiver_from(
      "<receiver><name>R</name><capabilities><control_capabilities>"
      "<command name=\"connect\"><arg name=\"source-name\"/><arg type=\"string\" "
      "name=\"source-name\"/></command>"
      "<command name=\"empty\"><arg name=\"x\"/></command>"
      "<command><arg type=\"string\" name=\"x\"/></command>"
      "</control_capabilities><monitor_capabilities>"
      "<property name=\"a\" type=\"string\" autosub=\"TRUE\"/><property name=\"b\" type=\"bool\" "
      "autosub=\"trueish\"/>"
      "<property name=\"c\" type=\"int64\" autosub=\"yes\"/><property name=\"d\"/>"
      "</monitor_capabilities></capabilities><groups><group>g1</group><group></group><group>g2</"
      "group></groups></receiver>");
  ASSERT_NE(nullptr, read);
  ASSERT_EQ(1u, read->control_capabilities().size());
  EXPECT_EQ("connect", read->control_capabilities()[0].name);
  ASSERT_EQ(1u, read->control_capabilities()[0].args.size());
  ASSERT_EQ(3u, read->monitor_capabilities().size());
  EXPECT_TRUE(read->monitor_capabilities()[0].autosub);
  EXPECT_TRUE(read->monitor_capabilities()[1].autosub);
  EXPECT_FALSE(read->monitor_capabilities()[2].autosub);
  EXPECT_EQ((std::vector<std::string>{"g1", "g2"}), read->groups());
}

TEST(endpoint_xml, ports_outside_16_bits_and_bad_addresses_are_refused) {
  struct row {
    const char* port;
    int expected;  // -1: refused
  };
  // " 42x" is read as 42 despite the leading space and trailing letters; values above 65535, a
  // sign, or no digits at all are refused.
  const row rows[] = {{"5961", 5961}, {" 42x", 42}, {"0", 0},    {"65535", 65535},
                      {"70000", -1},  {"-1", -1},   {"abc", -1}, {"99999999999", -1}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.port);
    const std::string text =
        std::string("<receiver><name>R</name><port>") + r.port + "</port></receiver>";
    const auto read = receiver_from(text);
    // A refused port makes read_receiver return null, while read_endpoint_details throws instead.
    if (r.expected < 0) {
      EXPECT_EQ(nullptr, read);
      auto record = std::make_shared<receiver_details>();
      xml_parsed_text parsed(text);
      EXPECT_ANY_THROW(Common::read_endpoint_details(parsed.document->first_node(), record));
      EXPECT_EQ("R", record->name());  // fields read before the port stay
    } else {
      ASSERT_NE(nullptr, read);
      EXPECT_EQ(r.expected, read->port());
    }
  }
  // An address must be numeric: a host name makes the whole record be refused, as does
  // unterminated XML.
  EXPECT_EQ(nullptr,
            receiver_from("<receiver><name>R</name><address>host.example</address></receiver>"));
  EXPECT_EQ(nullptr, receiver_from("<receiver><name>R</name"));
}

// fe80::1 with the loopback's index is written with the interface name and read back to the same
// index.
TEST(endpoint_xml, link_local_address_names_its_interface) {
  const unsigned lo = if_nametoindex("lo");
  ASSERT_NE(0u, lo);
  receiver_details receiver;
  auto scoped = asio::ip::make_address_v6("fe80::1");
  scoped.scope_id(lo);
  receiver.set_address(scoped);
  const std::string text = receiver.to_xml();
  EXPECT_NE(std::string::npos, text.find("<address>fe80::1%lo</address>"));
  const auto read = receiver_from(text);
  ASSERT_NE(nullptr, read);
  EXPECT_EQ(lo, read->address().to_v6().scope_id());
}

TEST(endpoint_lists, list_and_nested_readers) {
  std::vector<std::shared_ptr<receiver_details>> list;
  // Only receiver elements that have a name enter the list, in document order, duplicates
  // included.
  Receiver::read_receivers(
      "<receivers><receiver><name>A</name></receiver><receiver><name></name></"
      "receiver><other><name>C</name></other>"
      "<receiver><name>A</name></receiver></receivers>",
      list);
  ASSERT_EQ(2u,
            list.size());  // the nameless one and the unknown element are left out; duplicates stay
  EXPECT_EQ("A", list[0]->name());

  Receiver::read_receivers("   ", list);  // no element at all: the list stays
  EXPECT_EQ(2u, list.size());
  // A list element with no children empties the list.
  Receiver::read_receivers("<receivers/>", list);
  EXPECT_TRUE(list.empty());
  Receiver::read_receivers("<sources><receiver><name>B</name></receiver></sources>", list);
  ASSERT_EQ(1u, list.size());  // the top element's name is not examined
  // A parse error throws before the list is touched; an invalid port throws after the list was
  // cleared and refilled up to the bad record.
  EXPECT_THROW(Receiver::read_receivers("<receivers><receiver>", list), rapidxml::parse_error);
  EXPECT_EQ(1u, list.size());
  EXPECT_THROW(
      Receiver::read_receivers(
          "<receivers><receiver><name>C</name></receiver><receiver><name>D</name><port>x</port>"
          "</receiver></receivers>",
          list),
      std::invalid_argument);
  ASSERT_EQ(1u, list.size());  // the records read before the error
  EXPECT_EQ("C", list[0]->name());

  // A record of the other kind still comes back, but invalid.
  const auto wrong_kind = Receiver::read_receiver("<source><name>S</name></source>", false);
  ASSERT_NE(nullptr, wrong_kind);
  EXPECT_FALSE(wrong_kind->valid());
  // true reads the record nested inside a wrapper element; a bad port there gives null, while
  // input with no element at all gives an invalid record.
  const auto added = Source::read_source(
      "<add_source><source><name>S</name><port>6000</port></source></add_source>", true);
  ASSERT_NE(nullptr, added);
  EXPECT_EQ("S", added->name());
  EXPECT_EQ(nullptr,
            Source::read_source(
                "<add_source><source><name>S</name><port>abc</port></source></add_source>", true));
  const auto nothing = Source::read_source("  ", true);
  ASSERT_NE(nullptr, nothing);
  EXPECT_FALSE(nothing->valid());

  std::vector<std::shared_ptr<source_details>> sources;
  // Bytes before the top element do not stop the list being read; both sources arrive in order.
  Source::read_sources(
      "\xEF\xBB\xBF<sources><source><name>S1</name></source><source><name>S2</name></source></"
      "sources>",
      sources);
  ASSERT_EQ(2u, sources.size());
  EXPECT_EQ("S2", sources[1]->name());
}

}  // namespace
