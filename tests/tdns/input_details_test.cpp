/*
 * Checks that write_input and read_input round-trip an input_details. An empty value is written as
 * one bare element pair. A filled value is written with four-space indentation and CRLF line ends,
 * and its receiver ids come out in the set's order. The reader turns an unreadable id into the
 * zero uuid, lets the set merge duplicates, and returns a default value for any malformed or
 * foreign document instead of failing.
 */
#include "tdns/input_details.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace Processing::ZAV::tDNS;
using Receiver::input_details;

const std::string a_text = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string b_text = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

TEST(input_details, indented_form_reads_back_equal) {
  // With no id and no receivers, neither the input_id nor the receiver_ids element is written.
  EXPECT_EQ("<input></input>\r\n", Receiver::write_input(input_details{}));
  input_details input;
  input.input_id = uuid_from_string(b_text);
  // The same id serves as both input_id and a receiver id, so reading back must keep the two
  // fields apart.
  input.receiver_ids.insert(uuid_from_string(b_text));
  input.receiver_ids.insert(uuid_from_string(a_text));  // printed first: lower bytes
  const std::string text = Receiver::write_input(input);
  EXPECT_EQ("<input>\r\n    <input_id>" + b_text +
                "</input_id>\r\n    <receiver_ids>\r\n        <receiver_id>" + a_text +
                "</receiver_id>\r\n        <receiver_id>" + b_text +
                "</receiver_id>\r\n    </receiver_ids>\r\n</input>\r\n",
            text);
  EXPECT_EQ(input, Receiver::read_input(text));
}

TEST(input_details, reader_collapses_duplicates_and_refuses_quietly) {
  const auto input =
      Receiver::read_input("<input><input_id>bad</input_id><receiver_ids><receiver_id>" + a_text +
                           "</receiver_id><receiver_id>" + a_text +
                           "</receiver_id><receiver_id>x</receiver_id></receiver_ids></input>");
  // An unreadable input_id becomes the zero uuid rather than making the whole read fail.
  EXPECT_EQ(uuid{}, input.input_id);
  EXPECT_EQ(2u, input.receiver_ids.size());  // A once, and the zero id of "x"
  // A truncated tag, an empty string, another root element and non-XML each give the default
  // value.
  for (const char* text : {"<input", "", "<other/>", "nonsense"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(input_details{}, Receiver::read_input(text));
  }
}

}  // namespace
