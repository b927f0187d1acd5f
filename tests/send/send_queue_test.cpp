// A connection's send queue seen from a receiver: what a backlog costs (frames, shed so that
// pictures keep coming) and what it does not (the connection, audio, metadata), and how often a
// flood of drops is logged.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/logger.h"
#include "send/connection.h"
#include "send/server.h"
#include "support/eventually.h"
#include "support/file_text.h"
#include "support/test_env.h"
#include "wire/frame_messages.h"
#include "receiver_peer.h"
#include "recording_owner.h"
#include "video_messages.h"

namespace {

using namespace std::chrono_literals;
using namespace zav::reference::send;
using zav::reference::buffer_pack;
using zav::reference::message_type_audio;
using zav::reference::message_type_metadata;
using zav::reference::message_type_video;
using zav::reference::wire_message;
using zav::test::eventually;
using zav::test::next_video_width;
using zav::test::receiver_peer;
using zav::test::recording_owner;
using zav::test::video_message;
using clock_type = std::chrono::steady_clock;
namespace cfg = Processing::ZAV::Config;

void start_streams(server& s, receiver_peer& peer, bool video, bool audio);
void hold_send(server& s, receiver_peer& peer);

class send_queue_test : public ::testing::Test {
 protected:
  std::unique_ptr<server> start(std::shared_ptr<cfg::logger> log = cfg::get_logger("zavs|queue test")) {
    auto s = std::make_unique<server>(&monitor, std::move(log), &owner, true, "cam", "HOST (cam)",
                                      nullptr, false, server_options{});
    EXPECT_TRUE(s->is_listening());
    return s;
  }

  // Switches a receiver's video on in a sender of compressed video (the owner gets its keyframe
  // requests), reads what the receiver has been sent so far and holds the send up (hold_send);
  // the keyframe requests the owner has had then.
  size_t switch_on_and_hold(server& s, receiver_peer& peer) {
    s.stop_resending();
    const size_t before = owner.count(owner.keyframe_requests);
    start_streams(s, peer, true, false);
    // The switch-on asks for a keyframe; later requests come from drops.
    EXPECT_TRUE(eventually([&] { return owner.count(owner.keyframe_requests) > before; }));
    while (peer.read(300)) {
    }
    hold_send(s, peer);
    return owner.count(owner.keyframe_requests);
  }

  bool open(server& s) {
    bool open = false;
    s.for_each_connection([&](connection& c) { open = c.is_open(); });
    return open && s.connection_count() == 1;
  }

  zav::common::sender::monitor monitor;
  recording_owner owner;
};

// A receiver with video (or audio) on over the control connection.
void start_streams(server& s, receiver_peer& peer, bool video, bool audio) {
  ASSERT_TRUE(peer.send_metadata("<zav_version text=\"3\" video=\"7\" audio=\"5\"/>"));
  ASSERT_TRUE(peer.send_metadata(std::string("<zav_enabled_streams video=\"") +
                                 (video ? "true" : "false") + "\" audio=\"" +
                                 (audio ? "true" : "false") + "\"/>"));
  ASSERT_TRUE(eventually([&] {
    bool ready = false;
    s.for_each_connection([&](connection& c) {
      const connection::state_type st = c.state();
      ready = st.video_on == video && st.audio_on == audio && st.video_version == 7;
    });
    return ready;
  }));
}

void start_video_on_socket(server& s, receiver_peer& peer) { start_streams(s, peer, true, false); }

// Frame `number` (its width) of `bytes`; a compressed frame other than a keyframe depends on the
// frame before it, which its timecode names (a keyframe's is 0), so that a receiver can tell
// whether it could show it.
void send_frame(server& s, int number, bool compressed, bool key, uint32_t bytes) {
  buffer_pack pack(message_type_video, true);
  wire_message* m = video_message(bytes, number);
  zav::reference::video_type_header f;
  zav::reference::read_video_type_header(*m, f);
  f.timecode = key ? 0 : number - 1;
  zav::reference::write_video_type_header(m->type_header(), f, "");
  m->flag1() = compressed ? 1 : 0;
  m->flag2() = key ? 1 : 0;
  pack.slots[key ? 0 : 1] = m;
  s.send(pack, nullptr);
}

// Sends frame `number` (its width), 1 MB; compressed ones are keyframes every tenth frame from the
// first.
void send_numbered_frame(server& s, int number, bool compressed) {
  send_frame(s, number, compressed, !compressed || number % 10 == 1, 1 << 20);
}

// A metadata message of `bytes` text.
void send_metadata(server& s, size_t bytes) {
  buffer_pack pack(message_type_metadata, true);
  wire_message* m =
      wire_message::wire_message_owned(message_type_metadata, 0, 0, uint32_t(bytes + 1), 0);
  std::string text = "<m>" + std::string(bytes > 7 ? bytes - 7 : 0, 'x') + "</m>";
  m->append_payload(text.c_str(), uint32_t(text.size() + 1));
  pack.slots[0] = m;
  s.send(pack, nullptr);
}

// Audio frame `number` (the payload's first four bytes): 10 ms of 32 channels at 96 kHz, so that
// 2 s of it are far more than the socket buffers hold.
void send_audio(server& s, uint32_t number) {
  constexpr uint32_t samples = 960, channels = 32, bytes = samples * channels * 2;
  buffer_pack pack(message_type_audio, true);
  wire_message* m = wire_message::wire_message_owned(message_type_audio, 0, 0, bytes, 0);
  zav::reference::audio_type_header f;
  f.fourcc = zav::reference::make_fourcc("FLTp");
  f.samples = samples;
  f.channels = channels;
  f.sample_rate = 96000;
  zav::reference::write_audio_type_header(m->type_header(), f, "");
  std::vector<uint8_t> payload(bytes, 0);
  std::memcpy(payload.data(), &number, 4);
  m->append_payload(payload.data(), bytes);
  pack.slots[0] = m;
  s.send(pack, nullptr);
}

// A receiver that stops reading while 60 frames of 1 MB come at once (more than the socket
// buffers and the queue hold) and then reads on: the oldest frames go, the connection stays, and
// the last frame arrives. A compressed frame that goes takes the frames that depend on it along,
// up to the next keyframe, so what arrives after a gap starts with one.
TEST_F(send_queue_test, a_burst_costs_the_oldest_frames_not_the_connection) {
  for (const bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed" : "intra");
    auto s = start();
    if (compressed) s->stop_resending();  // keyframe requests reach the owner
    receiver_peer peer(s->port());
    start_video_on_socket(*s, peer);
    for (int i = 1; i <= 60; ++i) send_numbered_frame(*s, i, compressed);
    std::vector<int> got;
    while (got.empty() || got.back() != 60) {
      const int width = next_video_width(peer, 5000);
      if (width < 0) break;
      got.push_back(width);
    }
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(60, got.back());
    EXPECT_LT(got.size(), 60u);
    EXPECT_TRUE(open(*s));
    for (size_t k = 1; k < got.size(); ++k) {
      EXPECT_LT(got[k - 1], got[k]);
      if (compressed && got[k] != got[k - 1] + 1) {
        EXPECT_EQ(1, got[k] % 10) << got[k - 1] << " then " << got[k];
      }
    }
  }
}

// A receiver that stops reading for good is let go once its queue has stayed full without
// progress for the stall limit, though video alone never fills the queue past its limit.
TEST_F(send_queue_test, a_receiver_that_never_reads_again_is_let_go) {
  auto s = start();
  receiver_peer peer(s->port());
  start_video_on_socket(*s, peer);
  const auto end = clock_type::now() + connection::stall_limit * 3;
  bool closed = false;
  for (int i = 1; clock_type::now() < end && !closed; ++i) {
    send_numbered_frame(*s, i, false);
    std::this_thread::sleep_for(20ms);
    closed = s->connection_count() == 0;
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(peer.closed_by_sender(15000));
}

// Queues what `letters` name, numbered on from `number`: I an intra frame, K a compressed
// keyframe, P a compressed frame that depends on the one before it, M metadata.
void queue_letters(server& s, const std::string& letters, int& number) {
  for (const char c : letters) {
    ++number;
    if (c == 'M') send_metadata(s, 100);
    else send_frame(s, number, c != 'I', c != 'P', 1000);
  }
}

// A metadata message far larger than the socket buffers (4 MiB at most for a sender).
constexpr size_t holding_bytes = 8u << 20;

// Holds the send up: a message that the receiver has begun to get (so that it is out of the
// queue) and reads only with the receiver's next read.
void hold_send(server& s, receiver_peer& peer) {
  send_metadata(s, holding_bytes);
  pollfd p{peer.fd(), POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, 10000));
}

// The video that reaches the receiver until it has been idle half a second.
std::vector<int> arriving_video(receiver_peer& peer, size_t* metadata = nullptr) {
  std::vector<int> arrived;
  while (auto m = peer.read(500)) {
    if (m->type == message_type_video) arrived.push_back(m->video_header().width);
    if (metadata && m->type == message_type_metadata && m->payload.size() < 1000) ++*metadata;
  }
  return arrived;
}

// The order in which a full queue sheds video, seen with its send held up until everything is
// queued (letters as for queue_letters, numbered from 1).
TEST_F(send_queue_test, a_full_queue_sheds_what_cannot_be_shown_then_the_oldest_keyframes_last) {
  struct row {
    const char* what;
    std::string queued;
    std::vector<int> arrive;  // the video that reaches the receiver
    bool asks_for_keyframe;
  };
  const std::string p9(9, 'P'), p15(15, 'P'), m15(15, 'M');
  const row rows[] = {
      {"intra frames: the oldest go", std::string(20, 'I'),
       {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, false},
      {"a compressed frame takes what depends on it along and asks for a keyframe",
       "K" + p15 + "PPPP", {1}, true},
      {"a keyframe queued after it mends the stream: nothing is asked for",
       "K" + p9 + "K" + p9, {1, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, false},
      {"the newest frame goes before an older keyframe", "K" + m15 + "P", {1}, true},
      {"a keyframe pushed after the break mends it", "K" + p15 + "PKP", {1, 18, 19}, false},
      {"a keyframe goes when nothing else can, and asks again", "M" + m15 + "K", {}, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    auto s = start();
    receiver_peer peer(s->port(), "127.0.0.1", 16 << 10);
    const size_t requests_before = switch_on_and_hold(*s, peer);
    int number = 0;
    queue_letters(*s, r.queued, number);
    size_t metadata = 0;
    EXPECT_EQ(r.arrive, arriving_video(peer, &metadata));
    EXPECT_EQ(size_t(std::count(r.queued.begin(), r.queued.end(), 'M')), metadata);
    EXPECT_TRUE(open(*s));
    if (r.asks_for_keyframe) {
      EXPECT_TRUE(eventually([&] { return owner.count(owner.keyframe_requests) > requests_before; }));
    } else {
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(requests_before, owner.count(owner.keyframe_requests));
    }
  }
}

// A request's answer that cannot go out at once: the queue breaks a compressed stream (K P x16:
// the first P goes with what depends on it) and asks for a keyframe; the keyframe that answers
// is queued behind a send held up again, and the queue fills once more. A keyframe is shed only
// when nothing else can be, and whenever what is queued can no longer be shown from the last
// keyframe on, the owner is asked again, so the stream never waits for a keyframe nobody asked
// for.
TEST_F(send_queue_test, a_keyframe_that_answers_a_request_is_kept_or_asked_for_again) {
  struct row {
    const char* what;
    std::string answer;       // queued once the request has reached the owner
    std::vector<int> arrive;  // the video that reaches the receiver
  };
  const row rows[] = {
      {"frames that depend on it fill the queue", "K" + std::string(16, 'P'), {1, 18}},
      {"metadata fills the queue", "K" + std::string(16, 'M'), {1}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    auto s = start();
    receiver_peer peer(s->port(), "127.0.0.1", 16 << 10);
    const size_t requests_before = switch_on_and_hold(*s, peer);
    int number = 0;
    queue_letters(*s, "K" + std::string(16, 'P'), number);
    send_metadata(*s, holding_bytes);  // holds the send up again once the first is read
    auto first = peer.read(10000);
    ASSERT_TRUE(first && first->payload.size() > holding_bytes);
    ASSERT_TRUE(eventually([&] { return owner.count(owner.keyframe_requests) > requests_before; }));
    const size_t requests_answered = owner.count(owner.keyframe_requests);
    queue_letters(*s, r.answer, number);
    EXPECT_EQ(r.arrive, arriving_video(peer));
    EXPECT_TRUE(open(*s));
    EXPECT_TRUE(eventually([&] { return owner.count(owner.keyframe_requests) > requests_answered; }));
  }
}

// An application whose encoder makes a keyframe only when asked, and a receiver that reads at half
// the stream's rate for 3 s (in bursts) and then keeps up. Every frame that arrives can be shown (none
// depends on one that did not arrive), and frames made after the receiver caught up are shown
// within a second of it: a keyframe that answered a request and was dropped in turn asks again.
TEST_F(send_queue_test, keyframes_made_only_on_request_come_back_after_a_slow_reader) {
  auto s = start();
  s->stop_resending();
  receiver_peer peer(s->port(), "127.0.0.1", 64 << 10);
  start_video_on_socket(*s, peer);
  constexpr uint32_t frame_bytes = 500 << 10;
  constexpr auto frame_interval = 20ms;  // 25 MB/s: 3 s at half of it are far more than sockets hold
  constexpr double half_rate = 0.5 * frame_bytes / 0.020;
  const auto begin = clock_type::now();
  std::atomic<bool> stop{false};
  std::atomic<int> submitted{0};
  std::thread application([&] {
    size_t answered = 0;
    for (int n = 1; !stop; ++n) {
      const size_t asked = owner.count(owner.keyframe_requests);
      const bool key = n == 1 || asked > answered;
      answered = asked;
      send_frame(*s, n, true, key, frame_bytes);
      submitted = n;
      std::this_thread::sleep_until(begin + n * frame_interval);
    }
  });
  const auto keep_up = begin + 3s, end = keep_up + 2s;
  int caught_up_from = 0;  // the first frame made once the receiver keeps up
  int last_shown = -1, not_showable = 0;
  std::vector<std::pair<int, clock_type::time_point>> shown;
  double bytes = 0;
  while (clock_type::now() < end) {
    auto m = peer.read(3000);
    if (!m) break;
    const auto now = clock_type::now();
    if (now >= keep_up && caught_up_from == 0) caught_up_from = submitted + 1;
    bytes += 12.0 + double(m->type_header.size() + m->payload.size());
    if (m->type == message_type_video) {
      const auto h = m->video_header();
      if (h.timecode == 0 || h.timecode == last_shown) {
        last_shown = h.width;
        shown.emplace_back(h.width, now);
      } else {
        ++not_showable;
      }
    }
    // Half the rate on average, taken in bursts with pauses of 400 ms between them (20 frames
    // made meanwhile), as a receiver busy with something else would.
    if (now < keep_up && bytes > half_rate * std::chrono::duration<double>(now - begin).count())
      std::this_thread::sleep_until(std::min(keep_up, now + 400ms));
  }
  stop = true;
  application.join();
  EXPECT_TRUE(open(*s));
  EXPECT_EQ(0, not_showable);
  EXPECT_GT(owner.count(owner.keyframe_requests), 2u);  // the slow reader cost frames
  ASSERT_GT(caught_up_from, 0);
  const auto again = std::find_if(shown.begin(), shown.end(),
                                  [&](const auto& p) { return p.first >= caught_up_from; });
  ASSERT_NE(shown.end(), again) << "no picture made after the receiver caught up was shown";
  EXPECT_LT(again->second - keep_up, 1s)
      << std::chrono::duration_cast<std::chrono::milliseconds>(again->second - keep_up).count()
      << " ms";
}

// Audio at 100 frames a second to a receiver that stops reading: one that pauses for 2 s (far
// more audio than the socket buffers hold) keeps its connection and gets every frame in order;
// one that never reads again is let go once its send has made no progress for the stall limit,
// and not before.
TEST_F(send_queue_test, an_audio_backlog_waits_for_the_stall_limit) {
  for (const bool reads_again : {true, false}) {
    SCOPED_TRACE(reads_again ? "pauses for 2 s" : "never reads again");
    auto s = start();
    receiver_peer peer(s->port(), "127.0.0.1", 16 << 10);
    start_streams(*s, peer, false, true);
    while (peer.read(300)) {
    }
    const auto begin = clock_type::now();
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> sent{0};
    std::thread application([&] {
      for (uint32_t n = 0; !stop && clock_type::now() < begin + 20s; ++n) {
        send_audio(*s, n);
        sent = n + 1;
        if (reads_again && n + 1 == 300) return;
        std::this_thread::sleep_until(begin + (n + 1) * 10ms);
      }
    });
    if (reads_again) {
      std::this_thread::sleep_until(begin + 2s);
      EXPECT_TRUE(open(*s));
      uint32_t next = 0;
      while (auto m = peer.read(2000)) {
        if (m->type != message_type_audio) continue;
        uint32_t number;
        std::memcpy(&number, m->payload.data(), 4);
        EXPECT_EQ(next, number);
        next = number + 1;
        if (next == 300) break;
      }
      EXPECT_EQ(300u, next);
      EXPECT_TRUE(open(*s));
    } else {
      std::this_thread::sleep_until(begin + 3s);
      EXPECT_TRUE(open(*s)) << sent << " frames sent";
      EXPECT_TRUE(eventually([&] { return s->connection_count() == 0; },
                             connection::stall_limit * 3));
      EXPECT_GE(clock_type::now() - begin, connection::stall_limit);
      EXPECT_TRUE(peer.closed_by_sender(15000));
    }
    stop = true;
    application.join();
  }
}

// What a log line says about drops: the number in "...; N dropped since the last note" of each
// line that holds `what`.
std::vector<size_t> drop_notes(const std::string& log, const std::string& what) {
  std::vector<size_t> counts;
  for (const std::string& line : zav::test::lines_of(log)) {
    const size_t at = line.find(what + "; ");
    if (at == std::string::npos) continue;
    counts.push_back(std::stoul(line.substr(at + what.size() + 2)));
  }
  return counts;
}

// A caller far faster than its receiver: a flood of frames dropped on push and on pop is logged
// a line at most a second for each, with the number of drops each line stands for; what is left
// when the connection goes is logged then.
TEST_F(send_queue_test, a_flood_of_drops_is_logged_once_a_second_with_its_count) {
  zav::test::scoped_temp_dir dir;
  int pushed = 0;
  std::atomic<int> received{0};
  {
    auto log = std::make_shared<cfg::logger>("zavs", cfg::log_settings{true, "info", dir.path()});
    auto s = start(log);
    receiver_peer peer(s->port(), "127.0.0.1", 16 << 10);
    start_video_on_socket(*s, peer);
    while (peer.read(300)) {
    }
    // The receiver reads nothing for half a second, then everything, while frames come as fast
    // as they can be queued.
    std::atomic<bool> reading{false}, done{false};
    std::thread reader([&] {
      while (!reading) std::this_thread::sleep_for(1ms);
      while (!done)
        if (auto m = peer.read(500); m && m->type == message_type_video) ++received;
    });
    const auto begin = clock_type::now();
    while (clock_type::now() < begin + 2500ms) {
      if (clock_type::now() > begin + 500ms) reading = true;
      send_frame(*s, ++pushed, false, true, 64 << 10);
    }
    reading = true;
    std::this_thread::sleep_for(500ms);
    done = true;
    reader.join();
    EXPECT_TRUE(open(*s));
  }
  const std::string text = zav::test::read_text(cfg::log_file_path(dir.path()));
  const std::vector<size_t> on_push = drop_notes(text, "buffer dropped on push");
  const std::vector<size_t> on_pop = drop_notes(text, "buffer dropped on pop");
  // Three seconds at most: a line each second and the one at the end.
  EXPECT_GE(on_push.size(), 1u);
  EXPECT_LE(on_push.size(), 4u);
  EXPECT_LE(on_pop.size(), 4u);
  size_t dropped = 0;
  for (size_t n : on_push) dropped += n;
  for (size_t n : on_pop) dropped += n;
  EXPECT_GT(dropped, 100u) << text;
  EXPECT_LE(dropped, size_t(pushed - received)) << pushed << " pushed, " << received << " received";
}

}  // namespace
