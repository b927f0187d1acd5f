// The command elements a receive handle writes for a camera, a recorder and a remotely
// controlled machine behind its source, as the sender's end receives them.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "recv/receiver_wrapper.h"
#include "sender_peer.h"
#include "support/eventually.h"
#include "support/test_env.h"
#include "zav.h"

namespace {

using namespace zav::reference::recv;
using namespace std::chrono_literals;

// Each test holds one receive handle connected to a sender_peer through its URL, with TMPDIR
// pointing at a temporary directory for the fixture's lifetime.
class command_elements : public testing::Test {
 protected:
  zav::test::scoped_temp_dir dir;
  // Declared after dir, so members are destroyed in reverse: the variable is restored before the
  // directory goes.
  zav::test::scoped_env tmpdir{"TMPDIR", dir.path()};
  zav::test::sender_peer peer;
  ZAVlib_recv_instance_t h = nullptr;

  void SetUp() override {
    const std::string url = peer.url();
    const ZAVlib_recv_create_v3_t s = {{"STUDIO (Cmd)", url.c_str()}, 100, 100, true, "Cmd"};
    h = ZAVlib_recv_create_v3(&s);
    ASSERT_NE(nullptr, h);
    // Waits for the single connection and then for the five texts of the announcement, so they do
    // not show up in the first sent_by.
    ASSERT_TRUE(zav::test::eventually([&] { return ZAVlib_recv_get_no_connections(h) == 1; }));
    ASSERT_TRUE(peer.wait_for_texts(5));  // the announcement
  }
  void TearDown() override { ZAVlib_recv_destroy(h); }

  // The handle is used directly as the wrapper object for calls the C interface does not offer,
  // such as the KVM writers.
  receiver_wrapper* wrapper() { return reinterpret_cast<receiver_wrapper*>(h); }

  // Runs the command and returns the one text it made the sender's end receive ("" for none),
  // using a marker sent afterwards to know that everything before it has arrived.
  std::string sent_by(const std::function<bool(ZAVlib_recv_instance_t)>& command, bool& result) {
    // Clearing first means only the command's text, if any, and the marker are counted.
    peer.clear_texts();
    result = command(h);
    const ZAVlib_metadata_frame_t mark = {0, 0, const_cast<char*>("<mark/>")};
    EXPECT_TRUE(ZAVlib_recv_send_metadata(h, &mark));
    EXPECT_TRUE(zav::test::eventually([&] {
      const auto t = peer.texts();
      // Texts arrive in order, so the marker arriving last means the command's own text, sent
      // earlier, is already there.
      return !t.empty() && t.back().text == "<mark/>";
    }));
    const auto t = peer.texts();
    // Two texts are the command's and the marker's; otherwise only the marker should be there, and
    // "" stands for nothing sent.
    if (t.size() == 2) return t[0].text;
    EXPECT_EQ(1u, t.size());
    return "";
  }
};

// A named command, paired with the element it must make.
struct command_case {
  const char* name;
  std::function<bool(ZAVlib_recv_instance_t)> call;
  const char* text;  // nullptr: refused, nothing sent
};

TEST_F(command_elements, ptz_and_recording_commands_write_their_elements) {
  const command_case cases[] = {
      {"zoom", [](auto i) { return ZAVlib_recv_ptz_zoom(i, 0.5f); },
       "<vlm_ptz_zoom zoom=\"0.500000\"/>"},
      {"zoom speed", [](auto i) { return ZAVlib_recv_ptz_zoom_speed(i, -0.25f); },
       "<vlm_ptz_zoom_speed zoom_speed=\"-0.250000\"/>"},
      {"pan tilt", [](auto i) { return ZAVlib_recv_ptz_pan_tilt(i, -1.0f, 1.0f); },
       "<vlm_ptz_pan_tilt pan=\"-1.000000\" tilt=\"1.000000\"/>"},
      {"pan tilt speed", [](auto i) { return ZAVlib_recv_ptz_pan_tilt_speed(i, 0.125f, 2.0f); },
       "<vlm_ptz_pan_tilt_speed pan_speed=\"0.125000\" tilt_speed=\"2.000000\"/>"},
      {"store preset", [](auto i) { return ZAVlib_recv_ptz_store_preset(i, 3); },
       "<vlm_ptz_store_preset index=\"3\"/>"},
      {"recall preset", [](auto i) { return ZAVlib_recv_ptz_recall_preset(i, 3, 0.25f); },
       "<vlm_ptz_recall_preset index=\"3\" speed=\"0.250000\"/>"},
      {"negative preset", [](auto i) { return ZAVlib_recv_ptz_store_preset(i, -7); },
       "<vlm_ptz_store_preset index=\"-7\"/>"},
      {"auto focus", [](auto i) { return ZAVlib_recv_ptz_auto_focus(i); },
       "<vlm_ptz_focus mode=\"auto\"/>"},
      {"focus", [](auto i) { return ZAVlib_recv_ptz_focus(i, 0.75f); },
       "<vlm_ptz_focus mode=\"manual\" distance=\"0.750000\"/>"},
      {"focus speed", [](auto i) { return ZAVlib_recv_ptz_focus_speed(i, -0.5f); },
       "<vlm_ptz_focus_speed mode=\"manual\" distance=\"-0.500000\"/>"},
      {"white balance auto", [](auto i) { return ZAVlib_recv_ptz_white_balance_auto(i); },
       "<vlm_ptz_white_balance mode=\"auto\"/>"},
      {"white balance indoor", [](auto i) { return ZAVlib_recv_ptz_white_balance_indoor(i); },
       "<vlm_ptz_white_balance mode=\"indoor\"/>"},
      {"white balance outdoor", [](auto i) { return ZAVlib_recv_ptz_white_balance_outdoor(i); },
       "<vlm_ptz_white_balance mode=\"outdoor\"/>"},
      {"white balance one shot", [](auto i) { return ZAVlib_recv_ptz_white_balance_oneshot(i); },
       "<vlm_ptz_white_balance mode=\"one_shot\"/>"},
      {"white balance manual",
       [](auto i) { return ZAVlib_recv_ptz_white_balance_manual(i, 0.5f, 1.5f); },
       "<vlm_ptz_white_balance mode=\"manual\" red=\"0.500000\" blue=\"1.500000\"/>"},
      {"exposure auto", [](auto i) { return ZAVlib_recv_ptz_exposure_auto(i); },
       "<vlm_ptz_exposure mode=\"auto\"/>"},
      {"exposure manual", [](auto i) { return ZAVlib_recv_ptz_exposure_manual(i, 0.3f); },
       "<vlm_ptz_exposure mode=\"manual\" value=\"0.300000\"/>"},
      {"exposure manual v2",
       [](auto i) { return ZAVlib_recv_ptz_exposure_manual_v2(i, 0.5f, 0.25f, 0.125f); },
       "<vlm_ptz_exposure mode=\"manual\" value=\"0.500000\" gain=\"0.250000\" "
       "shutter=\"0.125000\"/>"},
      {"values out of range pass unchanged", [](auto i) { return ZAVlib_recv_ptz_zoom(i, 1e6f); },
       "<vlm_ptz_zoom zoom=\"1000000.000000\"/>"},
      {"record start", [](auto i) { return ZAVlib_recv_recording_start(i, "take 1.mov"); },
       "<vlm_record_start filename=\"take 1.mov\"/>"},
      {"record start without a hint", [](auto i) { return ZAVlib_recv_recording_start(i, nullptr); },
       "<vlm_record_start filename=\"\"/>"},
      {"record start with a quote", [](auto i) { return ZAVlib_recv_recording_start(i, "a\"b"); },
       nullptr},
      {"record start with a quote that closes the element",
       [](auto i) { return ZAVlib_recv_recording_start(i, "x\"/><vlm_record_stop a=\""); },
       nullptr},
      {"record stop", [](auto i) { return ZAVlib_recv_recording_stop(i); }, "<vlm_record_stop/>"},
      {"level", [](auto i) { return ZAVlib_recv_recording_set_audio_level(i, -6.0f); },
       "<vlm_record_set_level level_dB=\"-6.000000\"/>"},
      {"level at -80", [](auto i) { return ZAVlib_recv_recording_set_audio_level(i, -80.0f); },
       "<vlm_record_set_level level_dB=\"-80.000000\"/>"},
      {"level below -80", [](auto i) { return ZAVlib_recv_recording_set_audio_level(i, -90.0f); },
       "<vlm_record_set_level level_dB=\"-inf\"/>"},
  };
  for (const command_case& c : cases) {
    SCOPED_TRACE(c.name);
    bool result = false;
    // Checks the exact element text, and that the return value is true exactly when a text was
    // expected.
    EXPECT_EQ(c.text ? c.text : "", sent_by(c.call, result));
    EXPECT_EQ(c.text != nullptr, result);
    // Without a handle every command is refused.
    EXPECT_FALSE(c.call(nullptr));
  }
}

// KVM messages travel Base64-encoded; the expected texts encode the byte layouts by hand.
TEST_F(command_elements, kvm_writers_encode_their_byte_layouts) {
  // The lambdas ignore the handle they are given and call the wrapper, so no null-handle check is
  // made in this test.
  receiver_wrapper* w = wrapper();
  const uint8_t pair[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t items[16];
  // Bytes 1 to 16 for the array cases; with a count of 2 all sixteen are encoded, as the layout
  // comment for that case shows.
  for (int i = 0; i < 16; ++i) items[i] = uint8_t(i + 1);
  const command_case cases[] = {
      {"opcode 4", [&](auto) { return w->kvm_send_opcode(4); }, "<zav_kvm u=\"BA==\"/>"},
      {"opcode 9", [&](auto) { return w->kvm_send_opcode(9); }, "<zav_kvm u=\"CQ==\"/>"},
      {"opcode 3 has arguments", [&](auto) { return w->kvm_send_opcode(3); }, nullptr},
      {"opcode 10 has an argument", [&](auto) { return w->kvm_send_opcode(10); }, nullptr},
      // 10, 0, 0, 128, 63
      {"float 10", [&](auto) { return w->kvm_send_float(10, 1.0f); },
       "<zav_kvm u=\"CgAAgD8=\"/>"},
      // 11, then -2.5 as a little-endian float
      {"float 11", [&](auto) { return w->kvm_send_float(11, -2.5f); },
       "<zav_kvm u=\"CwAAIMA=\"/>"},
      {"float with opcode 4", [&](auto) { return w->kvm_send_float(4, 1.0f); }, nullptr},
      // 3, 1..8, 1
      {"pair", [&](auto) { return w->kvm_send_pair(pair); },
       "<zav_kvm u=\"AwECAwQFBgcIAQ==\"/>"},
      {"pair without a value", [&](auto) { return w->kvm_send_pair(nullptr); }, nullptr},
      // 12, 65, 0, 0, 0, 1, 0, 0, 0
      {"integer with flag 1", [&](auto) { return w->kvm_send_integer(65, true); },
       "<zav_kvm u=\"DEEAAAABAAAA\"/>"},
      // 12, 255, 255, 255, 255, 0, 0, 0, 0
      {"integer with flag 0", [&](auto) { return w->kvm_send_integer(-1, false); },
       "<zav_kvm u=\"DP////8AAAAA\"/>"},
      // 13, 0, 0, 0, 0, 97, 98, 0
      {"text", [&](auto) { return w->kvm_send_text("ab"); }, "<zav_kvm u=\"DQAAAABhYgA=\"/>"},
      // 13, 0, 0, 0, 0, 0
      {"empty text", [&](auto) { return w->kvm_send_text(""); }, "<zav_kvm u=\"DQAAAAAA\"/>"},
      {"no text", [&](auto) { return w->kvm_send_text(nullptr); }, nullptr},
      // 14, 0, 0, 1..16
      {"array", [&](auto) { return w->kvm_send_array(2, items); },
       "<zav_kvm u=\"DgAAAQIDBAUGBwgJCgsMDQ4PEA==\"/>"},
      // 14, 0, 0
      {"empty array", [&](auto) { return w->kvm_send_empty_array(); }, "<zav_kvm u=\"DgAA\"/>"},
      {"negative count", [&](auto) { return w->kvm_send_array(-5, items); },
       "<zav_kvm u=\"DgAA\"/>"},
      {"array without items", [&](auto) { return w->kvm_send_array(1, nullptr); }, nullptr},
      {"count too large to encode", [&](auto) { return w->kvm_send_array(INT32_MAX, items); },
       nullptr},
      {"no bytes", [&](auto) { return w->kvm_send(items, 0); }, nullptr},
  };
  for (const command_case& c : cases) {
    SCOPED_TRACE(c.name);
    bool result = false;
    EXPECT_EQ(c.text ? c.text : "", sent_by(c.call, result));
    EXPECT_EQ(c.text != nullptr, result);
  }
}

TEST_F(command_elements, commands_without_a_receiver_are_refused_not_kept) {
  // The peer serves one receiver at a time: the fixture's handle goes first.
  ZAVlib_recv_destroy(h);
  // Cleared so TearDown does not destroy the handle a second time.
  h = nullptr;
  // No source: the handle stays idle, without a receiver.
  const ZAVlib_recv_create_v3_t s = {{nullptr, nullptr}, 100, 100, true, "Idle"};
  ZAVlib_recv_instance_t idle = ZAVlib_recv_create_v3(&s);
  ASSERT_NE(nullptr, idle);
  // Commands on the idle handle fail and, as the loop below checks, are not sent later once a
  // receiver exists.
  EXPECT_FALSE(ZAVlib_recv_ptz_zoom(idle, 0.5f));
  EXPECT_FALSE(ZAVlib_recv_recording_stop(idle));
  EXPECT_FALSE(reinterpret_cast<receiver_wrapper*>(idle)->kvm_send_opcode(4));
  const std::string url = peer.url();
  const ZAVlib_source_t source = {"STUDIO (Cmd)", url.c_str()};
  peer.clear_texts();
  // Connecting the idle handle to the peer now gives it a receiver.
  ZAVlib_recv_connect(idle, &source);
  ASSERT_TRUE(peer.wait_for_texts(5));  // the announcement: the receiver is connected
  ASSERT_TRUE(ZAVlib_recv_recording_stop(idle));
  // The record stop arriving last shows that everything sent before it has been delivered.
  ASSERT_TRUE(zav::test::eventually([&] {
    const auto t = peer.texts();
    return !t.empty() && t.back().text == "<vlm_record_stop/>";
  }));
  // No earlier zoom or KVM text was held back and sent after connecting.
  for (const auto& t : peer.texts()) {
    EXPECT_EQ(std::string::npos, t.text.find("vlm_ptz_zoom"));
    EXPECT_EQ(std::string::npos, t.text.find("zav_kvm"));
  }
  ZAVlib_recv_destroy(idle);
}

}  // namespace
