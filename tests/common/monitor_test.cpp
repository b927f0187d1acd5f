// The property stores of senders and receivers: catalogues, change filtering, the full report on
// attach and the claim that keeps a monitor with one advertiser; and the properties that a real
// receive handle writes while it receives a loopback sender.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/monitor.h"
#include "recv/receiver_wrapper.h"
#include "support/eventually.h"
#include "support/loopback_link.h"
#include "zav.h"

namespace {

using zav::common::property_list;
namespace tDNS = Processing::ZAV::tDNS;

// Stands for a per-server advertiser: records what the monitor hands it.
struct recording_advertiser {
  // Each report keeps the endpoint id with the exact change list, so tests check both the id given
  // at attach and the order of the pairs.
  std::vector<std::pair<tDNS::uuid, property_list>> reports;
  // Returns true on every call, so how the monitor handles a failed send is not exercised here.
  bool send_monitor_events(const tDNS::uuid& id, const property_list& changes) {
    reports.emplace_back(id, changes);
    return true;
  }
};

using test_monitor = zav::common::advertised_monitor<recording_advertiser>;

// Checks that every row starts unsubscribed and empty, and returns the names in row order so that
// whole catalogues compare against ordered lists.
std::vector<std::string> names_of(const zav::common::monitor_catalogue& rows) {
  std::vector<std::string> names;
  for (const auto& row : rows) {
    EXPECT_FALSE(row.autosub) << row.name;
    EXPECT_TRUE(row.value.empty()) << row.name;
    names.push_back(row.name);
  }
  return names;
}

// The comparison goes element by element, so reordering rows fails it; note that the receiver
// lists the colour fields before video-has-alpha while the sender lists them after it.
TEST(monitor, catalogues_hold_the_receiver_and_sender_rows_in_publishing_order) {
  const std::vector<std::string> receiver = {
      "sdk-version",         "source-name",           "source-url",
      "connection-state",    "audio-present",         "audio-codec",
      "audio-channels",      "audio-sample-rate",     "audio-receive-mode",
      "video-present",       "video-codec",           "video-resolution",
      "video-frame-rate",    "video-frame-type",      "video-color-primaries",
      "video-transfer-function", "video-matrix-coefficients", "video-has-alpha",
      "video-receive-mode"};
  const std::vector<std::string> sender = {
      "sdk-version",          "source-name",         "source-url",
      "connection-state",     "connected-receivers", "metadata-frames-sent",
      "metadata-bytes-sent",  "audio-present",       "audio-codec",
      "audio-channels",       "audio-sample-rate",   "audio-frames-sent",
      "audio-bytes-sent",     "video-present",       "video-codec",
      "video-resolution",     "video-frame-rate",    "video-frame-type",
      "video-has-alpha",      "video-color-primaries", "video-transfer-function",
      "video-matrix-coefficients", "video-frames-sent", "video-bytes-sent",
      "tally-on-program",     "tally-on-preview"};
  EXPECT_EQ(receiver, names_of(zav::common::receiver::monitor::catalogue()));
  EXPECT_EQ(sender, names_of(zav::common::sender::monitor::catalogue()));
  // These guard the literal lists themselves: 19 receiver rows and 26 sender rows.
  EXPECT_EQ(19u, receiver.size());
  EXPECT_EQ(26u, sender.size());
}

TEST(monitor, only_catalogued_names_and_real_changes_are_reported) {
  recording_advertiser advertiser;
  test_monitor m(zav::common::receiver::monitor::catalogue());
  const tDNS::uuid id = tDNS::uuid_generate_v4();
  m.attach_advertisers({&advertiser}, id);
  // Attaching to a monitor with nothing stored sends no report, not even an empty one.
  ASSERT_TRUE(advertiser.reports.empty());  // nothing stored yet

  struct step {
    const char* what;
    property_list batch;
    property_list reported;  // empty: no report at all
  };
  // The steps share one monitor, so each depends on earlier state: "repeated value" is silent only
  // because "first value" stored connected, and the batch's connection-state pair is dropped
  // because "change" stored disconnected.
  const std::vector<step> steps = {
      {"unknown name", {{"frames-dropped", "1"}}, {}},
      {"names are case-sensitive", {{"Connection-State", "connected"}}, {}},
      {"first value", {{"connection-state", "connected"}}, {{"connection-state", "connected"}}},
      {"repeated value", {{"connection-state", "connected"}}, {}},
      {"change", {{"connection-state", "disconnected"}}, {{"connection-state", "disconnected"}}},
      {"empty first value", {{"source-url", ""}}, {{"source-url", ""}}},
      {"batch: unknown and equal pairs dropped, the rest in input order",
       {{"video-codec", "ksq2"}, {"bogus", "x"}, {"connection-state", "disconnected"},
        {"audio-codec", "aac"}},
       {{"video-codec", "ksq2"}, {"audio-codec", "aac"}}},
      {"batch naming one property twice",
       {{"video-codec", "ksq7"}, {"video-codec", "h264"}},
       {{"video-codec", "ksq7"}, {"video-codec", "h264"}}},
      {"batch of equal values", {{"video-codec", "h264"}, {"audio-codec", "aac"}}, {}},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.what);
    advertiser.reports.clear();
    // One-pair steps go through set_property and longer ones through set_properties, so both entry
    // points must meet the same expectations.
    if (s.batch.size() == 1)
      m.set_property(s.batch[0].first, s.batch[0].second);
    else
      m.set_properties(s.batch);
    if (s.reported.empty()) {
      EXPECT_TRUE(advertiser.reports.empty());
    } else {
      // A multi-pair batch still gives exactly one report carrying all of its real changes.
      ASSERT_EQ(1u, advertiser.reports.size());
      EXPECT_EQ(id, advertiser.reports[0].first);
      EXPECT_EQ(s.reported, advertiser.reports[0].second);
    }
  }
  // Within a batch the later value is stored: ksq7 and then h264 leave h264.
  EXPECT_EQ("h264", m.get_property("video-codec"));

  advertiser.reports.clear();
  // An unwritten property counts as different from empty, as in the "empty first value" step, so
  // the first clear reports an empty value and the second matches the stored empty value and stays
  // silent.
  m.clear_property("video-frame-type");  // never written: reported once
  m.clear_property("video-frame-type");
  ASSERT_EQ(1u, advertiser.reports.size());
  EXPECT_EQ((property_list{{"video-frame-type", ""}}), advertiser.reports[0].second);
}

TEST(monitor, attach_reports_every_stored_value_once_sorted_by_name_and_reattach_nothing) {
  recording_advertiser first;
  recording_advertiser second;
  test_monitor m(zav::common::sender::monitor::catalogue());
  m.attach_advertisers({&first}, tDNS::uuid_generate_v4());
  EXPECT_TRUE(first.reports.empty());  // a fresh monitor has nothing to report
  m.detach_advertisers();

  // Written while detached: stored, not reported.
  m.set_properties({{"video-codec", "ksq2"}, {"connection-state", "connected"}});
  m.set_property("audio-channels", "2");
  EXPECT_TRUE(first.reports.empty());

  const tDNS::uuid id = tDNS::uuid_generate_v4();
  // Both advertisers get one report holding every stored value sorted by name, so audio-channels
  // comes first even though video-codec was written first.
  m.attach_advertisers({&first, &second}, id);
  const property_list all = {
      {"audio-channels", "2"}, {"connection-state", "connected"}, {"video-codec", "ksq2"}};
  for (recording_advertiser* a : {&first, &second}) {
    ASSERT_EQ(1u, a->reports.size());
    EXPECT_EQ(id, a->reports[0].first);
    EXPECT_EQ(all, a->reports[0].second);
  }

  // The same list again, even under another id: nothing sent, the first id stays.
  m.attach_advertisers({&first, &second}, tDNS::uuid_generate_v4());
  EXPECT_EQ(1u, first.reports.size());
  EXPECT_EQ(id, m.endpoint_id());

  // An empty list detaches; detaching twice is harmless; later changes go nowhere.
  m.attach_advertisers({}, id);
  m.detach_advertisers();
  EXPECT_EQ(tDNS::uuid{}, m.endpoint_id());
  m.set_property("audio-channels", "6");
  EXPECT_EQ(1u, first.reports.size());
}

// A claim succeeds only while the monitor has neither a claim nor an attachment; has_advertisers
// is true while claimed, and detach_advertisers clears the claim just as release_claim does.
TEST(monitor, a_claim_is_won_once_until_the_monitor_is_detached_or_released) {
  recording_advertiser advertiser;
  test_monitor m(zav::common::receiver::monitor::catalogue());
  EXPECT_FALSE(m.has_advertisers());
  EXPECT_TRUE(m.claim());
  EXPECT_TRUE(m.has_advertisers());
  EXPECT_FALSE(m.claim());
  m.release_claim();
  EXPECT_TRUE(m.claim());
  m.attach_advertisers({&advertiser}, tDNS::uuid_generate_v4());
  EXPECT_FALSE(m.claim());  // attached
  m.detach_advertisers();
  EXPECT_FALSE(m.has_advertisers());
  EXPECT_TRUE(m.claim());
}

TEST(monitor, a_receive_handle_of_a_loopback_sender_reports_its_connection_and_stream) {
  zav::test::loopback_link link("monitored", "watcher");
  ASSERT_TRUE(link.made());
  ZAVlib_send_instance_t sender = link.sender();
  ZAVlib_recv_instance_t receiver = link.receiver();
  auto* wrapper = reinterpret_cast<zav::reference::recv::receiver_wrapper*>(receiver);
  zav::common::receiver::monitor* m = wrapper->get_monitor();
  ASSERT_NE(nullptr, m);
  // Both the version and the source name are already stored before any frame is sent.
  EXPECT_EQ("6.3.2.0", m->get_property("sdk-version"));
  EXPECT_EQ(ZAVlib_send_get_source_name(sender)->name, m->get_property("source-name"));

  const int w = 64, h = 32;
  // UYVY uses 2 bytes per pixel, so 64x32 needs 64 * 2 * 32 = 4096 bytes.
  std::vector<uint8_t> picture(size_t(w) * 2 * h, 128);
  const ZAVlib_video_frame_v2_t frame = zav::test::progressive_uyvy(w, h, picture.data());
  // Each retry sends one more frame and takes at most one back, freeing it, so the receive queue
  // stays drained while the codec property is awaited.
  EXPECT_TRUE(zav::test::eventually([&] {
    ZAVlib_send_send_video_v2(sender, &frame);
    ZAVlib_video_frame_v2_t got{};
    if (ZAVlib_recv_capture_v3(receiver, &got, nullptr, nullptr, 20) == ZAVLIB_FRAME_TYPE_VIDEO)
      ZAVlib_recv_free_video_v2(receiver, &got);
    return m->get_property("video-codec") == "ksq2";
  }));
  EXPECT_EQ("connected", m->get_property("connection-state"));
  EXPECT_EQ("single-tcp", m->get_property("video-receive-mode"));
  EXPECT_EQ("true", m->get_property("video-present"));
  // The resolution text matches w and h.
  EXPECT_EQ("64x32", m->get_property("video-resolution"));
  EXPECT_EQ("30000/1001", m->get_property("video-frame-rate"));
  EXPECT_EQ("progressive", m->get_property("video-frame-type"));
  EXPECT_EQ("false", m->get_property("video-has-alpha"));
  EXPECT_EQ(link.url(), m->get_property("source-url"));

  // After the sender goes, the receiver reports disconnected, empties video-receive-mode and sets
  // video-present back to false.
  link.destroy_sender();
  EXPECT_TRUE(zav::test::eventually(
      [&] { return m->get_property("connection-state") == "disconnected"; }));
  EXPECT_EQ("", m->get_property("video-receive-mode"));
  EXPECT_EQ("false", m->get_property("video-present"));
}

}  // namespace
