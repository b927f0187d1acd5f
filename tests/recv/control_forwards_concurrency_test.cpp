// The receive handle's control calls against a sender's end on loopback: what reaches the sender
// (metadata, tally, connection metadata, quality and stream requests), what the sender announced
// coming back (capabilities, recording state, counters), and the neutral answers while the handle
// has no receiver.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "recv/receiver_wrapper.h"
#include "recv_test_messages.h"
#include "sender_peer.h"
#include "support/eventually.h"
#include "support/test_env.h"
#include "zav.h"

namespace {

using namespace zav::reference;
using namespace zav::reference::recv;
using namespace std::chrono_literals;

// Copies the text of every element the peer has received, in arrival order.
std::vector<std::string> texts_of(zav::test::sender_peer& peer) {
  std::vector<std::string> out;
  for (const auto& e : peer.texts()) out.push_back(e.text);
  return out;
}

bool has_text(zav::test::sender_peer& peer, const std::string& text) {
  const auto t = texts_of(peer);
  return std::find(t.begin(), t.end(), text) != t.end();
}

// Waits until the sender's end has got `text`.
bool arrives(zav::test::sender_peer& peer, const std::string& text) {
  // Polls for at most five seconds.
  return zav::test::eventually([&] { return has_text(peer, text); }, 5s);
}

// A metadata frame with the given text and timecode and 0 as its first field; the text is not
// copied, so it must outlive the frame.
ZAVlib_metadata_frame_t frame_of(const char* text, int64_t timecode = 0) {
  return {0, timecode, const_cast<char*>(text)};
}

class control_forwards : public testing::Test {
 protected:
  zav::test::scoped_temp_dir dir;
  zav::test::scoped_env tmpdir{"TMPDIR", dir.path()};
  zav::test::sender_peer peer;

  // bandwidth goes into the creation record; the quality test passes -10 and 10 to make narrow
  // handles.
  ZAVlib_recv_instance_t create(const char* name, const char* url, int32_t bandwidth = 100) {
    const ZAVlib_recv_create_v3_t s = {{name, url}, 100, bandwidth, true, "Ctl"};
    return ZAVlib_recv_create_v3(&s);
  }
  // A handle connected to the peer, its announcement received and then forgotten.
  ZAVlib_recv_instance_t connected(int32_t bandwidth = 100) {
    const std::string url = peer.url();
    ZAVlib_recv_instance_t h = create("STUDIO (Ctl)", url.c_str(), bandwidth);
    EXPECT_NE(nullptr, h);
    // The default tally, part of the announcement, shows the receiver is up; clearing afterwards
    // leaves each test only its own texts.
    EXPECT_TRUE(arrives(peer, "<zav_tally on_program=\"false\" on_preview=\"false\"/>"));
    EXPECT_EQ(1, ZAVlib_recv_get_no_connections(h));
    peer.clear_texts();
    return h;
  }
  static receiver_wrapper* wrapper(ZAVlib_recv_instance_t h) {
    return reinterpret_cast<receiver_wrapper*>(h);
  }
  void send_text(const std::string& text) { send_text(peer, text); }
  // The text goes out NUL-terminated as a metadata message from the sender's end to the handle's
  // receiver; a failed send stops only this helper.
  static void send_text(zav::test::sender_peer& to, const std::string& text) {
    std::vector<uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0);
    ASSERT_TRUE(to.send(*zav::test::received_message(message_type_metadata, 3,
                                                     std::vector<uint8_t>(8, 0), bytes)));
  }
};

// Every query answers neutrally without a receiver: on a NULL handle, on an idle handle and on
// one still resolving a name nobody announces.
TEST_F(control_forwards, queries_answer_neutrally_without_a_receiver) {
  // resolving names a source nobody announces and has no URL, so it never gets a receiver.
  ZAVlib_recv_instance_t idle = create(nullptr, nullptr);
  ZAVlib_recv_instance_t resolving = create("NOBODY (Here)", nullptr);
  ASSERT_NE(nullptr, idle);
  ASSERT_NE(nullptr, resolving);
  for (ZAVlib_recv_instance_t h : {ZAVlib_recv_instance_t(nullptr), idle, resolving}) {
    // Labels each failure with the handle being checked.
    SCOPED_TRACE(h == nullptr ? "null" : (h == idle ? "idle" : "resolving"));
    ZAVlib_metadata_frame_t m = frame_of("<a/>");
    EXPECT_FALSE(ZAVlib_recv_send_metadata(h, &m));
    const ZAVlib_tally_t tally = {true, true};
    EXPECT_FALSE(ZAVlib_recv_set_tally(h, &tally));
    // Filled with non-zero values, so the check shows each record is overwritten with zeros.
    ZAVlib_recv_performance_t total = {1, 2, 3}, dropped = {4, 5, 6};
    ZAVlib_recv_get_performance(h, &total, &dropped);
    EXPECT_EQ(0, total.video_frames + total.audio_frames + total.metadata_frames);
    EXPECT_EQ(0, dropped.video_frames + dropped.audio_frames + dropped.metadata_frames);
    dropped = {4, 5, 6};
    // A null total must not keep the dropped record from being filled.
    ZAVlib_recv_get_performance(h, nullptr, &dropped);  // one record alone
    EXPECT_EQ(0, dropped.video_frames + dropped.audio_frames + dropped.metadata_frames);
    ZAVlib_recv_queue_t queue = {1, 2, 3};
    ZAVlib_recv_get_queue(h, &queue);
    EXPECT_EQ(0, queue.video_frames + queue.audio_frames + queue.metadata_frames);
    ZAVlib_recv_get_queue(h, nullptr);
    EXPECT_EQ(0, ZAVlib_recv_get_no_connections(h));
    EXPECT_FALSE(ZAVlib_recv_ptz_is_supported(h));
    EXPECT_FALSE(ZAVlib_recv_recording_is_supported(h));
    EXPECT_EQ(nullptr, ZAVlib_recv_get_web_control(h));
    EXPECT_FALSE(ZAVlib_recv_recording_is_recording(h));
    EXPECT_EQ(nullptr, ZAVlib_recv_recording_get_filename(h));
    EXPECT_EQ(nullptr, ZAVlib_recv_recording_get_error(h));
    ZAVlib_recv_recording_times_t times = {};
    EXPECT_FALSE(ZAVlib_recv_recording_get_times(h, &times));
    ZAVlib_recv_add_connection_metadata(h, nullptr);
    ZAVlib_recv_clear_connection_metadata(h);
    ZAVlib_recv_free_string(h, nullptr);
    // The wrapper calls go through the handle as an object, so they are made only for non-null
    // handles.
    if (h) {
      EXPECT_FALSE(wrapper(h)->request_keyframe());
      EXPECT_FALSE(wrapper(h)->kvm_is_supported());
      EXPECT_FALSE(wrapper(h)->set_enabled_streams(true, false, true));
    }
  }
  // Null tally and frame pointers are refused too.
  EXPECT_FALSE(ZAVlib_recv_set_tally(idle, nullptr));
  EXPECT_FALSE(ZAVlib_recv_send_metadata(idle, nullptr));
  ZAVlib_recv_destroy(resolving);
  ZAVlib_recv_destroy(idle);
}

TEST_F(control_forwards, application_metadata_must_be_well_formed_and_is_not_filtered) {
  ZAVlib_recv_instance_t h = connected();
  struct row {
    const char* text;
    bool sent;
  };
  // Only well-formed texts are sent; a leading byte-order mark is accepted, and the application's
  // zav_video element passes unfiltered.
  const row rows[] = {
      {"<app_state level=\"3\"/>", true},
      {"\xEF\xBB\xBF<bom/>", true},  // a UTF-8 byte-order mark is allowed
      {"<zav_video quality=\"low\"/>", true},  // the application's texts are not filtered
      {"<open><unbalanced></open>", false},
      {"<open>", false},
      {"not xml <", false},
      {nullptr, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text ? r.text : "null");
    ZAVlib_metadata_frame_t m = frame_of(r.text, 1234);
    EXPECT_EQ(r.sent, ZAVlib_recv_send_metadata(h, &m));
  }
  // Sent last, so its arrival shows the earlier accepted texts have all arrived.
  ZAVlib_metadata_frame_t last = frame_of("<last/>");
  ASSERT_TRUE(ZAVlib_recv_send_metadata(h, &last));
  ASSERT_TRUE(arrives(peer, "<last/>"));
  // Only the accepted texts reached the sender, in order.
  const std::vector<std::string> expected = {"<app_state level=\"3\"/>", "\xEF\xBB\xBF<bom/>",
                                             "<zav_video quality=\"low\"/>", "<last/>"};
  EXPECT_EQ(expected, texts_of(peer));
  ZAVlib_recv_destroy(h);
}

TEST_F(control_forwards, tally_set_before_a_receiver_exists_is_sent_once_one_does) {
  ZAVlib_recv_instance_t h = create("NOBODY (Here)", nullptr);  // resolving, never found
  ASSERT_NE(nullptr, h);
  const ZAVlib_tally_t tally = {true, false};
  // Refused for lack of a receiver, yet stored: the announcement on connecting carries it in place
  // of the default tally.
  EXPECT_FALSE(ZAVlib_recv_set_tally(h, &tally));
  const std::string url = peer.url();
  const ZAVlib_source_t source = {"STUDIO (Ctl)", url.c_str()};
  ZAVlib_recv_connect(h, &source);
  ASSERT_TRUE(arrives(peer, "<zav_tally on_program=\"true\" on_preview=\"false\"/>"));
  EXPECT_FALSE(has_text(peer, "<zav_tally on_program=\"false\" on_preview=\"false\"/>"));

  // With a receiver: a change is sent at once, a repeat is only stored.
  peer.clear_texts();
  const ZAVlib_tally_t both = {true, true};
  // The first call sends the change; the second returns true but sends nothing, as the list ending
  // in the marker shows.
  EXPECT_TRUE(ZAVlib_recv_set_tally(h, &both));
  EXPECT_TRUE(ZAVlib_recv_set_tally(h, &both));
  ZAVlib_metadata_frame_t mark = frame_of("<mark/>");
  ASSERT_TRUE(ZAVlib_recv_send_metadata(h, &mark));
  ASSERT_TRUE(arrives(peer, "<mark/>"));
  const std::vector<std::string> expected = {
      "<zav_tally on_program=\"true\" on_preview=\"true\"/>", "<mark/>"};
  EXPECT_EQ(expected, texts_of(peer));
  ZAVlib_recv_destroy(h);
}

TEST_F(control_forwards, connection_metadata_is_sent_on_connect_and_no_longer_after_clear) {
  ZAVlib_recv_instance_t h = create(nullptr, nullptr);
  ASSERT_NE(nullptr, h);
  ZAVlib_metadata_frame_t hello = frame_of("<app_hello/>");
  ZAVlib_recv_add_connection_metadata(h, &hello);
  // Empty and null texts are ignored, so they are never announced.
  ZAVlib_metadata_frame_t empty = frame_of("");
  ZAVlib_recv_add_connection_metadata(h, &empty);  // ignored
  ZAVlib_metadata_frame_t none = frame_of(nullptr);
  ZAVlib_recv_add_connection_metadata(h, &none);  // ignored
  const std::string url = peer.url();
  const ZAVlib_source_t source = {"STUDIO (Ctl)", url.c_str()};
  ZAVlib_recv_connect(h, &source);
  ASSERT_TRUE(arrives(peer, "<app_hello/>"));
  // Added while connected: sent at once, and kept for later connections too.
  ZAVlib_metadata_frame_t more = frame_of("<app_more/>");
  ZAVlib_recv_add_connection_metadata(h, &more);
  ASSERT_TRUE(arrives(peer, "<app_more/>"));

  peer.clear_texts();
  // Dropping the receiver makes the handle reconnect; accepted() reaching 2 marks the second
  // connection, whose announcement repeats both texts.
  peer.drop_receiver();
  ASSERT_TRUE(zav::test::eventually([&] { return peer.accepted() == 2; }));
  ASSERT_TRUE(arrives(peer, "<app_more/>"));
  EXPECT_TRUE(has_text(peer, "<app_hello/>"));

  // After clearing, the third connection announces neither text.
  ZAVlib_recv_clear_connection_metadata(h);
  peer.clear_texts();
  peer.drop_receiver();
  ASSERT_TRUE(zav::test::eventually([&] { return peer.accepted() == 3; }));
  ASSERT_TRUE(arrives(peer, "<zav_tally on_program=\"false\" on_preview=\"false\"/>"));
  ZAVlib_metadata_frame_t mark = frame_of("<mark/>");
  // Retried, since the send fails until the new receiver is connected.
  ASSERT_TRUE(zav::test::eventually([&] { return ZAVlib_recv_send_metadata(h, &mark); }));
  ASSERT_TRUE(arrives(peer, "<mark/>"));
  EXPECT_FALSE(has_text(peer, "<app_hello/>"));
  EXPECT_FALSE(has_text(peer, "<app_more/>"));
  ZAVlib_recv_destroy(h);
}

TEST_F(control_forwards, quality_requests_change_only_between_low_and_high) {
  ZAVlib_recv_instance_t h = connected();
  receiver_wrapper* w = wrapper(h);
  // The handle starts at high, so asking for high again changes nothing and returns false.
  EXPECT_FALSE(w->set_quality(100));  // already high
  EXPECT_TRUE(w->set_quality(0));
  EXPECT_FALSE(w->set_quality(0));
  // Only 0 and 100 are accepted; every other code is refused.
  for (int32_t code : {50, 1, 99, 101, -1}) EXPECT_FALSE(w->set_quality(code)) << code;
  EXPECT_TRUE(w->set_quality(100));
  EXPECT_TRUE(w->request_keyframe());
  ASSERT_TRUE(arrives(peer, "<zav_video request_keyframe=\"true\"/>"));
  // The timestamp counts the quality changes made: 1 for low, 2 for high.
  const std::vector<std::string> expected = {
      "<zav_video quality=\"low\" quality_timestamp=\"1\"/>",
      "<zav_video quality=\"high\" quality_timestamp=\"2\"/>",
      "<zav_video request_keyframe=\"true\"/>"};
  EXPECT_EQ(expected, texts_of(peer));

  // The last request is what a new connection announces.
  peer.clear_texts();
  peer.drop_receiver();
  ASSERT_TRUE(zav::test::eventually([&] { return peer.accepted() == 2; }));
  // The reconnection repeats the last request, with its timestamp.
  EXPECT_TRUE(arrives(peer, "<zav_video quality=\"high\" quality_timestamp=\"2\"/>"));
  ZAVlib_recv_destroy(h);

  // A request made without a receiver is stored and still counts as made.
  ZAVlib_recv_instance_t idle = create(nullptr, nullptr);
  // Without a receiver the request is stored in the settings as the text the next connection
  // announces, and the call returns true.
  EXPECT_TRUE(wrapper(idle)->set_quality(0));
  EXPECT_EQ("<zav_video quality=\"low\" quality_timestamp=\"1\"/>",
            wrapper(idle)->settings().quality_text);
  ZAVlib_recv_destroy(idle);
  // Metadata-only and audio-only handles make no quality requests.
  for (int32_t bandwidth : {-10, 10}) {
    ZAVlib_recv_instance_t narrow = create(nullptr, nullptr, bandwidth);
    EXPECT_FALSE(wrapper(narrow)->set_quality(0)) << bandwidth;
    ZAVlib_recv_destroy(narrow);
  }
}

TEST_F(control_forwards, enabled_streams_are_sent_when_they_change_and_kept_for_later) {
  ZAVlib_recv_instance_t h = connected();
  receiver_wrapper* w = wrapper(h);
  // The element sent also carries both ksq attributes set to true.
  EXPECT_TRUE(w->set_enabled_streams(true, false, true));
  EXPECT_FALSE(w->set_enabled_streams(true, false, true));  // unchanged
  ASSERT_TRUE(arrives(peer,
                      "<zav_enabled_streams video=\"true\" audio=\"false\" text=\"true\" "
                      "ksq_skip_block=\"true\" ksq_short_dc=\"true\"/>"));
  bool streams[3];
  // The choice is kept as the application's, in the order video, audio, text.
  w->get_application_streams(streams);
  EXPECT_TRUE(streams[0]);
  EXPECT_FALSE(streams[1]);
  EXPECT_TRUE(streams[2]);
  // A later receiver starts with the choice.
  peer.clear_texts();
  const std::string url = peer.url();
  const ZAVlib_source_t source = {"STUDIO (Ctl)", url.c_str()};
  // Connecting the same handle to the peer again announces the stored choice.
  ZAVlib_recv_connect(h, &source);
  ASSERT_TRUE(arrives(peer,
                      "<zav_enabled_streams video=\"true\" audio=\"false\" text=\"true\" "
                      "ksq_skip_block=\"true\" ksq_short_dc=\"true\"/>"));
  EXPECT_TRUE(w->set_enabled_streams_always(false, false, true));
  ZAVlib_recv_destroy(h);
}

TEST_F(control_forwards, sender_announcements_and_counters_come_from_the_receiver) {
  ZAVlib_recv_instance_t h = connected();
  // Five texts from the sender: capabilities, recording started, an error, recording times and an
  // application note.
  send_text("<zav_capabilities vlm_ptz=\"true\" vlm_record=\"true\" vlm_kvm=\"true\" "
            "web_control=\"http://cam.local/\"/>");
  send_text("<vlm_record_started/>");
  send_text("<vlm_record_error error=\"disk full\"/>");
  send_text("<vlm_recording start_timecode=\"10\" last_timecode=\"20\" num_frames=\"3\"/>");
  send_text("<app_note/>");
  // The times text is the fourth one sent, so a frame count of 3 means the replies before it have
  // been applied too.
  ASSERT_TRUE(zav::test::eventually([&] {
    ZAVlib_recv_recording_times_t t{};
    return ZAVlib_recv_recording_get_times(h, &t) && t.frame_count == 3;
  }));
  EXPECT_TRUE(ZAVlib_recv_ptz_is_supported(h));
  EXPECT_TRUE(ZAVlib_recv_recording_is_supported(h));
  EXPECT_TRUE(wrapper(h)->kvm_is_supported());
  EXPECT_TRUE(ZAVlib_recv_recording_is_recording(h));
  const char* web = ZAVlib_recv_get_web_control(h);
  ASSERT_NE(nullptr, web);
  EXPECT_STREQ("http://cam.local/", web);
  ZAVlib_recv_free_string(h, web);
  const char* error = ZAVlib_recv_recording_get_error(h);
  ASSERT_NE(nullptr, error);
  EXPECT_STREQ("disk full", error);
  ZAVlib_recv_free_string(h, error);
  // The started reply carries no filename, so none is known.
  EXPECT_EQ(nullptr, ZAVlib_recv_recording_get_filename(h));  // no reply names one
  ZAVlib_recv_recording_times_t t{};
  ASSERT_TRUE(ZAVlib_recv_recording_get_times(h, &t));
  EXPECT_EQ(10, t.start_timecode);
  EXPECT_EQ(20, t.last_timecode);
  // A null record is refused.
  EXPECT_FALSE(ZAVlib_recv_recording_get_times(h, nullptr));

  // Frames waiting for capture are counted, and received ones stay counted after capture.
  ZAVlib_recv_queue_t queue{};
  ASSERT_TRUE(zav::test::eventually([&] {
    ZAVlib_recv_get_queue(h, &queue);
    // The texts wait in the handle's metadata queue, since none is captured here.
    return queue.metadata_frames >= 1;
  }));
  EXPECT_EQ(0, queue.video_frames);
  ZAVlib_recv_performance_t total{}, dropped{};
  ZAVlib_recv_get_performance(h, &total, &dropped);
  EXPECT_GE(total.metadata_frames, 1);
  EXPECT_EQ(0, total.video_frames);
  // No metadata frame was dropped.
  EXPECT_EQ(0, dropped.metadata_frames);
  ZAVlib_recv_destroy(h);
}

// While the sender routes the receiver elsewhere, the answers and the commands belong to the
// source it was routed to.
TEST_F(control_forwards, a_routed_handle_answers_for_and_commands_the_new_source) {
  zav::test::sender_peer target;
  ZAVlib_recv_instance_t h = connected();
  send_text("<zav_capabilities vlm_record=\"true\"/>");
  ASSERT_TRUE(zav::test::eventually([&] { return ZAVlib_recv_recording_is_supported(h); }));
  EXPECT_FALSE(ZAVlib_recv_ptz_is_supported(h));

  // The routing element names the second peer; the handle then connects there, as the five
  // announcement texts arriving at target show.
  send_text("<zav_routing ip=\"" + target.url() + "\"/>");
  ASSERT_TRUE(target.wait_for_texts(5));
  send_text(target, "<zav_capabilities vlm_ptz=\"true\" web_control=\"http://target/\"/>");
  ASSERT_TRUE(zav::test::eventually([&] { return ZAVlib_recv_ptz_is_supported(h); }));
  EXPECT_FALSE(ZAVlib_recv_recording_is_supported(h));
  const char* web = ZAVlib_recv_get_web_control(h);
  ASSERT_NE(nullptr, web);
  EXPECT_STREQ("http://target/", web);
  ZAVlib_recv_free_string(h, web);
  // The connection count stays 1 while routed.
  EXPECT_EQ(1, ZAVlib_recv_get_no_connections(h));

  peer.clear_texts();
  // The zoom command goes to the routed source, not the peer.
  ASSERT_TRUE(ZAVlib_recv_ptz_zoom(h, 0.5f));
  EXPECT_TRUE(arrives(target, "<vlm_ptz_zoom zoom=\"0.500000\"/>"));
  EXPECT_FALSE(has_text(peer, "<vlm_ptz_zoom zoom=\"0.500000\"/>"));

  // Taken back: the own sender's answers again.
  send_text("<zav_routing/>");
  // An empty routing element hands control back to the original sender, whose capabilities name
  // recording but not PTZ.
  ASSERT_TRUE(zav::test::eventually([&] { return ZAVlib_recv_recording_is_supported(h); }));
  EXPECT_FALSE(ZAVlib_recv_ptz_is_supported(h));
  ZAVlib_recv_destroy(h);
}

// Control calls from several threads while another one connects and disconnects the handle:
// nothing races, and every call returns.
TEST_F(control_forwards, control_calls_run_alongside_connects) {
  // Starts idle; only the main thread connects it.
  ZAVlib_recv_instance_t h = create(nullptr, nullptr);
  ASSERT_NE(nullptr, h);
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int n = 0; n < 3; ++n) {
    callers.emplace_back([&, n] {
      int i = 0;
      while (!stop) {
        ++i;
        // The low two bits of i cycle the tally through all four combinations, so many calls carry
        // a change.
        const ZAVlib_tally_t tally = {(i & 1) != 0, (i & 2) != 0};
        ZAVlib_recv_set_tally(h, &tally);
        ZAVlib_metadata_frame_t m = frame_of("<app_tick/>");
        ZAVlib_recv_send_metadata(h, &m);
        ZAVlib_recv_add_connection_metadata(h, &m);
        // Every eighth pass clears the connection metadata the threads keep adding.
        if (i % 8 == 0) ZAVlib_recv_clear_connection_metadata(h);
        ZAVlib_recv_performance_t total, dropped;
        ZAVlib_recv_get_performance(h, &total, &dropped);
        ZAVlib_recv_queue_t queue;
        ZAVlib_recv_get_queue(h, &queue);
        // get_web_control may give null, which free_string accepts, as the neutral-answers test
        // shows.
        ZAVlib_recv_free_string(h, ZAVlib_recv_get_web_control(h));
        ZAVlib_recv_get_no_connections(h);
        ZAVlib_recv_ptz_zoom(h, float(n));
        // Alternating the codes makes each call a quality change while connected.
        wrapper(h)->set_quality((i & 1) ? 0 : 100);
        wrapper(h)->set_enabled_streams(true, (i & 1) != 0, true);
        bool streams[3];
        wrapper(h)->get_application_streams(streams);
      }
    });
  }
  const std::string url = peer.url();
  const ZAVlib_source_t source = {"STUDIO (Ctl)", url.c_str()};
  for (int round = 0; round < 4; ++round) {
    ZAVlib_recv_connect(h, &source);
    std::this_thread::sleep_for(50ms);
    // A null source disconnects the handle, leaving it idle between rounds.
    ZAVlib_recv_connect(h, nullptr);
  }
  ZAVlib_recv_connect(h, &source);
  std::this_thread::sleep_for(50ms);
  // The callers are stopped and joined before destroy, so no call runs on a destroyed handle.
  stop = true;
  for (std::thread& t : callers) t.join();
  ZAVlib_recv_destroy(h);
}

}  // namespace
