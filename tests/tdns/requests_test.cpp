/*
 * Checks the control_request and monitor_request writers and readers. A control request carries an
 * endpoint kind and id, a command and typed arguments. write_control_request emits
 * control_receiver or control_source with escaped text, and read_control_request returns an
 * invalid object for unreadable input. A monitor request carries a subscribe or unsubscribe flag,
 * a listener id and property names, and round-trips the same way.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tdns/control_request.h"
#include "tdns/monitor_request.h"

namespace {

using namespace Processing::ZAV::tDNS;
using namespace Processing::ZAV::tDNS::Common::Control;
using namespace Processing::ZAV::tDNS::Common::Monitor;

const std::string id_text = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Copies the text into a string so that the reader gets a NUL-terminated buffer that lives for the
// whole call.
control_request read_control(std::string text) {
  return read_control_request(text.data());
}
monitor_request read_monitor(std::string text) {
  return read_monitor_request(text.data());
}

TEST(control_request, connect_request_line_reads_back_equal) {
  control_request request(endpoint_kind_receiver);
  uuid_assign(request.id, uuid_from_string(id_text));
  request.command = "connect";
  // The argument value contains <, >, & and ", so all four escapes are exercised.
  request.args.push_back({"source-name", "string", "HOST (Cam <1> & \"2\")"});
  const std::string text = write_control_request(request);
  EXPECT_EQ("<control_receiver><receiver_id>" + id_text +
                "</receiver_id><command name=\"connect\"><arg name=\"source-name\" type=\"string\">"
                "HOST (Cam &lt;1&gt; &amp; &quot;2&quot;)</arg></command></control_receiver>",
            text);
  EXPECT_EQ(request, read_control(text));
  // A leading byte order mark is skipped.
  EXPECT_EQ(request, read_control("\xEF\xBB\xBF" + text));
}

TEST(control_request, writer_kinds_and_empty_values) {
  control_request source(endpoint_kind_source);
  source.command = "c";
  // An unset id is still written, and a command with no arguments is self-closing.
  EXPECT_EQ(
      "<control_source><source_id>00000000-0000-0000-0000-000000000000</source_id><command "
      "name=\"c\"/></control_source>",
      write_control_request(source));
  // Kind 2 still produces the source form.
  source.kind = 2;
  EXPECT_EQ(0u, write_control_request(source).find("<control_source>"));
  // Kind none writes nothing at all.
  EXPECT_EQ("", write_control_request(control_request(endpoint_kind_none)));

  control_request empty_value(endpoint_kind_receiver);
  empty_value.command = "x";
  // An argument with an empty value is written self-closing and reads back as an empty string.
  empty_value.args.push_back({"n", "t", ""});
  const std::string text = write_control_request(empty_value);
  EXPECT_NE(std::string::npos, text.find("<arg name=\"n\" type=\"t\"/>"));
  EXPECT_EQ(empty_value, read_control(text));
}

TEST(control_request, reader_cases) {
  const std::string upper_id = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  // When two control elements appear, the receiver one supplies the kind, id and command, and its
  // upper-case id is accepted. A missing type becomes "string" and an empty type stays empty.
  // Arguments with no name or an empty name are dropped. The leading "skipped" entry is not taken,
  // while the trailing "other" element is.
  const auto both = read_control(
      "<control_source><source_id>" + id_text +
      "</source_id></control_source><control_receiver>"
      "<receiver_id>" +
      upper_id +
      "</receiver_id><command name=\"go\">"
      "<skipped name=\"before\"/><arg name=\"a\">1</arg><arg type=\"\" name=\"b\"/>"
      "<arg name=\"\">dropped</arg><arg>dropped</arg><other name=\"c\" type=\"int\">3</other>"
      "</command></control_receiver>");
  EXPECT_EQ(endpoint_kind_receiver, both.kind);
  EXPECT_EQ(uuid_from_string(id_text), both.id);
  EXPECT_EQ("go", both.command);
  const std::vector<control_request::argument> expected = {
      {"a", "string", "1"}, {"b", "", ""}, {"c", "int", "3"}};
  EXPECT_EQ(expected, both.args);

  // An id with a version nibble other than 4, one with variant nibble c, and an empty id all read
  // as the zero uuid, while the kind is still taken from the element.
  const char* bad_ids[] = {"0f8fad5b-d9cb-169f-a165-70867728950e",
                           "0f8fad5b-d9cb-469f-c165-70867728950e", ""};
  for (const char* id : bad_ids) {
    SCOPED_TRACE(id);
    const auto read = read_control(std::string("<control_source><source_id>") + id +
                                   "</source_id></control_source>");
    EXPECT_EQ(endpoint_kind_source, read.kind);
    EXPECT_EQ(uuid{}, read.id);
  }
  // Unreadable text gives an invalid request with no command and no arguments.
  for (const char* text : {"", "garbage", "<control_x/>", "<control_receiver>", "<a/><b>"}) {
    SCOPED_TRACE(text);
    const auto read = read_control(text);
    EXPECT_FALSE(read.valid());
    EXPECT_TRUE(read.command.empty());
    EXPECT_TRUE(read.args.empty());
  }
  EXPECT_FALSE(read_control_request(nullptr).valid());
}

TEST(monitor_request, subscribe_line_reads_back_equal) {
  monitor_request request(endpoint_kind_receiver);
  request.id = uuid_from_string(id_text);
  request.property_names = {"connection-state", "video-codec"};
  const std::string text = write_monitor_request(request);
  // The unsubscribe attribute is always written, and an empty listener id is written as a
  // self-closing element.
  EXPECT_EQ(
      "<monitor_request unsubscribe=\"false\"><receiver_id>" + id_text +
          "</receiver_id><listener_id/><monitor_capabilities><property name=\"connection-state\"/>"
          "<property name=\"video-codec\"/></monitor_capabilities></monitor_request>",
      text);
  EXPECT_EQ(request, read_monitor(text));

  monitor_request none(endpoint_kind_source);
  none.unsubscribe = true;
  none.listener_id = "L";
  const std::string none_text = write_monitor_request(none);
  EXPECT_NE(std::string::npos, none_text.find("<source_id>"));
  EXPECT_NE(std::string::npos, none_text.find("<monitor_capabilities/>"));
  EXPECT_EQ(none, read_monitor(none_text));
  // Kind none writes nothing.
  EXPECT_EQ("", write_monitor_request(monitor_request(endpoint_kind_none)));
}

TEST(monitor_request, reader_cases) {
  struct row {
    const char* unsubscribe;
    bool expected;
  };
  // unsubscribe is true when the value starts with "true" in any case, so "TRUEly" counts while
  // "1" and "yes" do not.
  for (const row& r :
       {row{"True", true}, row{"TRUEly", true}, row{"1", false}, row{"yes", false}}) {
    SCOPED_TRACE(r.unsubscribe);
    EXPECT_EQ(r.expected, read_monitor(std::string("<monitor_request unsubscribe=\"") +
                                       r.unsubscribe + "\"><source_id/></monitor_request>")
                              .unsubscribe);
  }
  // With both ids present, the receiver id sets the kind. Entries with an empty name or no name
  // are dropped; of the other entries, "a" and "b" are taken and the leading "x" is not.
  const auto both = read_monitor(
      "<monitor_request><source_id>" + id_text + "</source_id><receiver_id>" + id_text +
      "</receiver_id><monitor_capabilities><x name=\"skipped\"/><property name=\"a\"/>"
      "<property name=\"\"/><property/><other "
      "name=\"b\"/></monitor_capabilities></monitor_request>");
  EXPECT_EQ(endpoint_kind_receiver, both.kind);
  EXPECT_FALSE(both.unsubscribe);
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), both.property_names);
  // These inputs read as kind none with no names, yet valid() still returns true, unlike
  // control_request.
  for (const char* text : {"<monitor_events/>", "<monitor_request/>", "<monitor_request", ""}) {
    SCOPED_TRACE(text);
    const auto read = read_monitor(text);
    EXPECT_EQ(endpoint_kind_none, read.kind);
    EXPECT_TRUE(read.property_names.empty());
    EXPECT_TRUE(read.valid());
  }
}

}  // namespace
