// A connection's send queue seen from a receiver: what a backlog costs (frames, shed so that
// pictures keep coming) and what it does not (the connection, audio, metadata), when a receiver
// too slow for its streams is let go, what many slow receivers cost the process, and how often a
// flood of drops is logged.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/logger.h"
#include "send/connection.h"
#include "send/server.h"
#include "support/eventually.h"
#include "support/file_text.h"
#include "support/heap_in_use.h"
#include "support/lossy_bridge.h"
#include "support/network_namespace.h"
#include "support/test_env.h"
#include "wire/frame_messages.h"
#include "paced_streams.h"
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
using zav::test::send_numbered_audio;
using zav::test::send_text_metadata;
using zav::test::send_video_frame;
using zav::test::receiver_peer;
using zav::test::recording_owner;
using zav::test::video_message;
using clock_type = std::chrono::steady_clock;
namespace cfg = Processing::ZAV::Config;

void start_streams(server& s, receiver_peer& peer, bool video, bool audio);
void hold_send(server& s, receiver_peer& peer);
std::string logged_text(std::shared_ptr<cfg::logger>& log, const zav::test::scoped_temp_dir& dir);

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

// Frame `number` (its width), 1 MB; compressed ones are keyframes every tenth frame from the
// first.
wire_message* numbered_frame(int number, bool compressed) {
  return zav::test::video_frame_message(number, compressed, !compressed || number % 10 == 1, 1 << 20);
}
void send_numbered_frame(server& s, int number, bool compressed) {
  zav::test::send_video_message(s, numbered_frame(number, compressed));
}

// A receiver that stops reading while 60 frames of 1 MB come at once (more than the socket
// buffers and the queue hold) and then reads on: the oldest frames go, the connection stays, what
// arrives arrives in order, and frames pushed after the burst arrive again. Frames taken out of a
// queue whose video backlog has averaged more than a frame and a half are dropped too, and the
// more of the burst waited while the socket was full (a busy machine), the longer the average
// takes to come down: so after the burst a small frame is pushed each time the queue is empty
// again, one pop at a time, until one arrives (the average falls by a hundredth at each). A
// compressed frame that goes takes the frames that depend on it along, up to the next keyframe,
// so what arrives after a gap starts with one. The frames are made before they are sent, so that
// a busy machine making them does not hold the send up past the stall limit.
TEST_F(send_queue_test, a_burst_costs_the_oldest_frames_not_the_connection) {
  constexpr int burst = 60;
  // From an average of 15 (the queue's limit, full at every pop), 230 pops bring it below 1.5.
  constexpr int most_after = 1000;
  for (const bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed" : "intra");
    auto s = start();
    if (compressed) s->stop_resending();  // keyframe requests reach the owner
    receiver_peer peer(s->port());
    start_video_on_socket(*s, peer);
    const auto queued = [&] {
      int32_t n = -1;
      s->for_each_connection([&](connection& c) { n = c.queued_video(); });
      return n;
    };
    std::vector<wire_message*> frames;
    for (int i = 1; i <= burst; ++i) frames.push_back(numbered_frame(i, compressed));
    for (wire_message* m : frames) zav::test::send_video_message(*s, m);
    std::vector<int> got;
    // What has begun to arrive within `wait_ms`, each message read whole.
    const auto read_arrived = [&](int wait_ms) {
      for (pollfd p{peer.fd(), POLLIN, 0}; poll(&p, 1, wait_ms) > 0; wait_ms = 0) {
        const auto m = peer.read(10000);
        if (!m) return;
        if (m->type == message_type_video) got.push_back(m->video_header().width);
      }
    };
    // The receiver reads on until the burst has left the queue.
    while (queued() > 0) read_arrived(100);
    int pushed = burst;
    const auto arrived_after = [&] { return !got.empty() && got.back() > burst; };
    while (!arrived_after() && pushed < burst + most_after) {
      ASSERT_TRUE(eventually([&] {
        read_arrived(0);
        return queued() == 0;
      }));
      ++pushed;
      zav::test::send_video_frame(*s, pushed, compressed, !compressed || pushed % 10 == 1, 1000);
      read_arrived(0);
    }
    for (int waited = 0; !arrived_after() && waited < 30; ++waited) read_arrived(1000);
    ASSERT_FALSE(got.empty());
    EXPECT_GT(got.back(), burst) << pushed - burst << " frames pushed after the burst";
    EXPECT_LT(std::count_if(got.begin(), got.end(), [](int w) { return w <= burst; }), burst);
    EXPECT_TRUE(open(*s));
    for (size_t k = 1; k < got.size(); ++k) {
      EXPECT_LT(got[k - 1], got[k]);
      if (compressed && got[k] != got[k - 1] + 1) {
        EXPECT_EQ(1, got[k] % 10) << got[k - 1] << " then " << got[k];
      }
    }
  }
}

// A receiver that stops reading for good is let go once its send has made no progress for the
// stall limit, though video alone never fills the queue past its limit.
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

// A receiver whose path stops while what it was sent sits in the socket unacknowledged, nothing
// waiting behind it: the send is done, so no rule of the sender's has a send to judge, and the
// kernel ends the connection at its user time-out. The log says why, as a let-go's line does.
TEST_F(send_queue_test, a_receiver_the_kernel_gives_up_is_named_in_the_log) {
  if (!zav::test::network_namespaces_available()) GTEST_SKIP() << "needs network namespaces";
  zav::test::lossy_bridge bridge(97, 0.0, 0us, 1);
  zav::test::scoped_temp_dir dir;
  auto log = std::make_shared<cfg::logger>("zavs", cfg::log_settings{true, "warning", dir.path()});
  auto s = bridge.a.within([&] { return start(log); });
  const std::string sender_address = bridge.address(1);
  auto peer = bridge.b.within(
      [&] { return std::make_unique<receiver_peer>(s->port(), sender_address.c_str()); });
  ASSERT_TRUE(peer->send_metadata("<zav_version text=\"3\" video=\"7\" audio=\"5\"/>"));
  ASSERT_TRUE(eventually([&] {
    bool greeted = false;
    s->for_each_connection([&](connection& c) { greeted = c.greeted(); });
    return greeted;
  }));
  const std::string address = zav::test::address_of(*peer);
  bridge.drop_flow(s->port(), uint16_t(std::stoi(address.substr(address.find(':') + 1))));
  const auto begin = clock_type::now();
  send_text_metadata(*s, 1000);
  ASSERT_TRUE(eventually([&] { return s->connection_count() == 0; }, connection::user_timeout * 3));
  EXPECT_GE(clock_type::now() - begin, connection::user_timeout);
  s.reset();
  const std::string logged = logged_text(log, dir);
  EXPECT_NE(std::string::npos,
            logged.find(address + " let go: what was sent to it stayed unacknowledged for 10 s"))
      << logged;
}

// Queues what `letters` name, numbered on from `number`: I an intra frame, K a compressed
// keyframe, P a compressed frame that depends on the one before it, M metadata.
void queue_letters(server& s, const std::string& letters, int& number) {
  for (const char c : letters) {
    ++number;
    if (c == 'M') send_text_metadata(s, 100);
    else send_video_frame(s, number, c != 'I', c != 'P', 1000);
  }
}

// A metadata message far larger than the socket buffers (4 MiB at most for a sender).
constexpr size_t holding_bytes = 8u << 20;

// Holds the send up: a message that the receiver has begun to get (so that it is out of the
// queue) and reads only with the receiver's next read.
void hold_send(server& s, receiver_peer& peer) {
  send_text_metadata(s, holding_bytes);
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
    send_text_metadata(*s, holding_bytes);  // holds the send up again once the first is read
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

// An application whose encoder makes a keyframe only when asked, and a receiver that reads half
// of what the application has sent (in bursts) until frames dropped for it have asked for
// keyframes three times, and then keeps up. Every frame that arrives can be shown (none depends
// on one that did not arrive), and frames made after the receiver caught up are shown within a
// second of it: a keyframe that answered a request and was dropped in turn asks again.
TEST_F(send_queue_test, keyframes_made_only_on_request_come_back_after_a_slow_reader) {
  auto s = start();
  s->stop_resending();
  receiver_peer peer(s->port(), "127.0.0.1", 64 << 10);
  start_video_on_socket(*s, peer);
  constexpr uint32_t frame_bytes = 500 << 10;
  constexpr auto frame_interval = 20ms;
  const auto begin = clock_type::now();
  std::atomic<bool> stop{false};
  std::atomic<int> submitted{0};
  std::thread application([&] {
    size_t answered = 0;
    for (int n = 1; !stop; ++n) {
      const size_t asked = owner.count(owner.keyframe_requests);
      const bool key = n == 1 || asked > answered;
      answered = asked;
      send_video_frame(*s, n, true, key, frame_bytes);
      submitted = n;
      std::this_thread::sleep_until(begin + n * frame_interval);
    }
  });
  // Only a sender that drops nothing for a receiver reading half of the stream takes this long
  // to ask for keyframes.
  const auto give_up = begin + 60s;
  std::optional<clock_type::time_point> keep_up;
  int caught_up_from = 0;  // the first frame made once the receiver keeps up
  int last_shown = -1, not_showable = 0;
  std::vector<std::pair<int, clock_type::time_point>> shown;
  double bytes = 0;
  for (;;) {
    auto m = peer.read(3000);
    if (!m) break;
    const auto now = clock_type::now();
    if (!keep_up && (owner.count(owner.keyframe_requests) > 2 || now >= give_up)) {
      keep_up = now;
      caught_up_from = submitted + 1;
    }
    if (keep_up && now >= *keep_up + 2s) break;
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
    // Half of what was sent, taken in bursts with pauses of 400 ms between them (20 frames made
    // meanwhile), as a receiver busy with something else would.
    if (!keep_up && bytes > 0.5 * frame_bytes * submitted) std::this_thread::sleep_for(400ms);
  }
  stop = true;
  application.join();
  EXPECT_TRUE(open(*s));
  EXPECT_EQ(0, not_showable);
  EXPECT_GT(owner.count(owner.keyframe_requests), 2u);  // the slow reader cost frames
  ASSERT_TRUE(keep_up);
  const auto again = std::find_if(shown.begin(), shown.end(),
                                  [&](const auto& p) { return p.first >= caught_up_from; });
  ASSERT_NE(shown.end(), again) << "no picture made after the receiver caught up was shown";
  EXPECT_LT(again->second - *keep_up, 1s)
      << std::chrono::duration_cast<std::chrono::milliseconds>(again->second - *keep_up).count()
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
        send_numbered_audio(*s, n);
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

// A caller far faster than its receiver: a flood of frames dropped on push, and on pop as the
// receiver catches up, is logged a line at the first drop and then at most a line a second for
// each, every line with the number of drops it stands for; what is left when the connection goes
// is logged then. With the send held, the queue keeps its limit of frames and every frame pushed
// beyond it drops one, however fast the machine pushes. Two such floods, further apart than a
// line's interval: the frames kept from the first go out one by one, those of the second after
// a backlog that has stayed high on average, and some of them go on pop.
TEST_F(send_queue_test, a_flood_of_drops_is_logged_once_a_second_with_its_count) {
  zav::test::scoped_temp_dir dir;
  constexpr size_t flood = 100;
  size_t pushed = 0, received = 0;
  const auto begin = clock_type::now();
  {
    auto log = std::make_shared<cfg::logger>("zavs", cfg::log_settings{true, "info", dir.path()});
    auto s = start(log);
    receiver_peer peer(s->port(), "127.0.0.1", 16 << 10);
    start_video_on_socket(*s, peer);
    while (peer.read(300)) {
    }
    auto push = [&](size_t frames) {
      for (size_t i = 0; i < frames; ++i)
        send_video_frame(*s, static_cast<int>(++pushed), false, true, 1000);
    };
    hold_send(*s, peer);
    push(connection::max_queued + flood);
    // Holds the send again once the frames kept are out; it sheds one of them.
    send_text_metadata(*s, holding_bytes);
    const auto first_hold = peer.read(10000);
    ASSERT_TRUE(first_hold && first_hold->payload.size() > holding_bytes);
    for (size_t i = 0; i + 1 < connection::max_queued; ++i) {
      const auto m = peer.read(10000);
      ASSERT_TRUE(m && m->type == message_type_video) << i;
      ++received;
    }
    pollfd second_hold{peer.fd(), POLLIN, 0};
    ASSERT_EQ(1, poll(&second_hold, 1, 10000));
    std::this_thread::sleep_for(connection::drop_log_interval + 100ms);
    push(connection::max_queued + flood);
    // Metadata is never dropped: once it arrives, every frame pushed before it has been sent or
    // dropped. It sheds a frame of the full queue too.
    send_text_metadata(*s, 100);
    for (;;) {
      const auto m = peer.read(10000);
      ASSERT_TRUE(m) << received << " of " << pushed << " frames received";
      if (m->type == message_type_video) ++received;
      if (m->type == message_type_metadata && m->payload.size() < 1000) break;
    }
    EXPECT_TRUE(open(*s));
  }
  const auto seconds = static_cast<size_t>((clock_type::now() - begin) / connection::drop_log_interval);
  const std::string text = zav::test::read_text(cfg::log_file_path(dir.path()));
  const std::vector<size_t> on_push = drop_notes(text, "buffer dropped on push");
  const std::vector<size_t> on_pop = drop_notes(text, "buffer dropped on pop");
  size_t dropped_on_push = 0, dropped = 0;
  for (size_t n : on_push) dropped_on_push += n;
  dropped = dropped_on_push;
  for (size_t n : on_pop) dropped += n;
  EXPECT_EQ(2 * (flood + 1), dropped_on_push) << text;
  EXPECT_EQ(pushed - received, dropped) << pushed << " pushed, " << received << " received\n" << text;
  // A line at the first drop, one at the second flood's first, and the rest when the connection
  // went; at most one a second besides the first and the last.
  ASSERT_GE(on_push.size(), 3u) << text;
  EXPECT_EQ(1u, on_push.front());
  EXPECT_LE(on_push.size(), seconds + 2) << text;
  ASSERT_FALSE(on_pop.empty()) << text;
  EXPECT_EQ(1u, on_pop.front());
  EXPECT_LE(on_pop.size(), seconds + 2) << text;
}

// A receiver of its own sender for the tests that run side by side: the owner gets the keyframe
// requests (no resending) and `let_go_after` tells when the connection went.
struct lone_receiver_rig {
  explicit lone_receiver_rig(std::shared_ptr<cfg::logger> log)
      : s(&monitor, std::move(log), &owner, true, "cam", "HOST (cam)", nullptr, false,
          server_options{}) {
    s.stop_resending();
  }
  bool open() {
    bool open = false;
    s.for_each_connection([&](connection& c) { open = c.is_open(); });
    return open && s.connection_count() == 1;
  }
  bool receiver_ready(bool video, bool audio) {
    return eventually([&] {
      bool ready = false;
      s.for_each_connection([&](connection& c) {
        const connection::state_type st = c.state();
        ready = st.versions_known && st.video_on == video && st.audio_on == audio;
      });
      return ready;
    });
  }
  // Watches the connection until it goes, `limit` has passed since `from` or `done` holds; how
  // long it stayed when it went.
  std::optional<std::chrono::milliseconds> let_go_after(
      clock_type::time_point from, std::chrono::milliseconds limit,
      const std::function<bool()>& done = [] { return false; }) {
    while (clock_type::now() < from + limit && !done()) {
      if (!open())
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - from);
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  zav::common::sender::monitor monitor;
  recording_owner owner;
  server s;
};

// What a run of the stall-rule test saw.
struct stall_rule_outcome {
  bool ready = false;
  std::string peer;  // the receiver as the sender's log names it
  std::optional<std::chrono::milliseconds> let_go_after;  // from the start of the streams
  size_t keyframe_requests = 0;
  int64_t worst_audio_lag_ms = 0;
  uint64_t big_message_bytes = 0;  // what arrived of the large message
  uint32_t messages_sent = 0, messages_delivered = 0;  // metadata pushed, and whole messages read
};

// A receiver that reads one message every `read_interval` of 61 KB audio coming 100 a second
// (and, with `video`, of compressed video at 60 fps whose keyframes are made only on request),
// watched until it is let go or `watch_for` has passed.
stall_rule_outcome slow_reader_run(lone_receiver_rig& r, std::chrono::milliseconds read_interval,
                                   bool video, std::chrono::milliseconds watch_for) {
  stall_rule_outcome o;
  zav::test::send_times times;
  zav::test::paced_reader reader(r.s.port(), read_interval, &times, 16 << 10);
  o.peer = zav::test::address_of(reader.peer);
  reader.start(video, true);
  if (!(o.ready = r.receiver_ready(video, true))) return o;
  const auto begin = clock_type::now();
  zav::test::paced_audio audio(r.s, 10ms, times);
  std::optional<zav::test::keyframes_on_request> frames;
  if (video) frames.emplace(r.s, r.owner, 16667us, 8 << 10, 32 << 10);
  o.let_go_after = r.let_go_after(begin, watch_for);
  if (frames) frames->stop();
  audio.stop();
  reader.stop();
  o.keyframe_requests = r.owner.count(r.owner.keyframe_requests);
  o.worst_audio_lag_ms = reader.worst_audio_lag_ms;
  return o;
}

// The text of a sender's log, once every holder of its logger has let it go.
std::string logged_text(std::shared_ptr<cfg::logger>& log, const zav::test::scoped_temp_dir& dir) {
  log.reset();  // written out
  return zav::test::read_text(cfg::log_file_path(dir.path()));
}

// A receiver of metadata (and, with `video`, of video too) on 16 KB of receive buffer, greeted and
// read up to date; false when its sender did not take it in.
bool greeted_receiver(lone_receiver_rig& r, receiver_peer& peer, bool video, stall_rule_outcome& o) {
  o.peer = zav::test::address_of(peer);
  peer.send_metadata("<zav_version text=\"3\" video=\"7\" audio=\"5\"/>");
  if (video) peer.send_metadata("<zav_enabled_streams video=\"true\" audio=\"false\"/>");
  if (!(o.ready = r.receiver_ready(video, false))) return false;
  while (peer.read(300)) {
  }
  return true;
}

// Metadata pushed to a receiver that reads `rate` bytes a second, and as fast as they come once
// `steady_for` has passed: each message of `bytes`, `at` from the start. Watched until every
// message has arrived, the receiver was let go or `watch_for` has passed.
struct timed_push {
  std::chrono::milliseconds at;
  size_t bytes;
};
stall_rule_outcome steady_metadata_run(lone_receiver_rig& r, const std::vector<timed_push>& pushes,
                                       double rate, std::chrono::nanoseconds steady_for,
                                       std::chrono::milliseconds watch_for) {
  stall_rule_outcome o;
  receiver_peer peer(r.s.port(), "127.0.0.1", 16 << 10);
  if (!greeted_receiver(r, peer, false, o)) return o;
  const auto begin = clock_type::now();
  std::optional<zav::test::steady_reader> reader;
  for (const timed_push& p : pushes) {
    std::this_thread::sleep_until(begin + p.at);
    send_text_metadata(r.s, p.bytes);
    ++o.messages_sent;
    if (!reader) reader.emplace(peer, rate, steady_for);
  }
  o.let_go_after =
      r.let_go_after(begin, watch_for, [&] { return reader->messages == o.messages_sent; });
  o.messages_delivered = reader->messages;
  return o;
}

// The rules that let a receiver go, or keep it, each with a receiver of its own sender, side by
// side: a receiver slower than the audio (video whose keyframes are made only on request beside
// 61 KB audio at 100 a second, one message read every 15 ms) asks for few keyframes (none while
// its audio would shed them), and goes once no frame could be kept for the picture stall limit;
// audio waiting longer than the stall limit lets a receiver go, and what it got came no later
// than that and the socket buffers allow; a send that makes no progress lets the receiver go
// though nothing waits behind it. A receiver whose send moves steadily is kept however long
// metadata waits for it: a large message that moves slowly, a burst that takes its link longer
// than the stall limit, a small message behind a large one. Each rule must be named for the
// receiver it let go.
TEST_F(send_queue_test, a_receiver_is_let_go_by_the_stall_rules_and_only_by_them) {
  using ms = std::chrono::milliseconds;
  using outcome = stall_rule_outcome;
  struct row {
    const char* what;
    std::function<outcome(lone_receiver_rig&)> run;
    std::optional<ms> let_go_by;  // none: kept to the end
    ms not_before;                // the rule's limit
    const char* reason;           // the rule the log names when it lets the receiver go
    size_t max_keyframe_requests;
  };
  const ms limit = std::chrono::duration_cast<ms>(connection::stall_limit);
  const ms picture_limit = std::chrono::duration_cast<ms>(connection::picture_stall_limit);
  const uint64_t big_message = 12 + 8 + holding_bytes + 1;
  const row rows[] = {
      {"a receiver slower than the audio beside keyframes made on request",
       [](lone_receiver_rig& r) { return slow_reader_run(r, 15ms, true, 12s); }, 8s, picture_limit,
       "no video frame could be kept", 4},
      {"audio waiting longer than the stall limit",
       [](lone_receiver_rig& r) { return slow_reader_run(r, 50ms, false, 11s); }, 11s, limit,
       "audio waited", 0},
      {"a send without progress and nothing behind it",
       [](lone_receiver_rig& r) {
         outcome o;
         receiver_peer peer(r.s.port(), "127.0.0.1", 16 << 10);
         if (!greeted_receiver(r, peer, false, o)) return o;
         const auto begin = clock_type::now();
         send_text_metadata(r.s, holding_bytes);  // never read
         o.let_go_after = r.let_go_after(begin, 12s);
         return o;
       },
       12s, limit, "its send made no progress", 0},
      {"a large message that moves slowly but steadily, frames waiting behind it",
       [big_message, limit](lone_receiver_rig& r) {
         outcome o;
         receiver_peer peer(r.s.port(), "127.0.0.1", 16 << 10);
         if (!greeted_receiver(r, peer, true, o)) return o;
         const auto begin = clock_type::now();
         send_text_metadata(r.s, holding_bytes);
         // Intra frames, more than the queue holds, wait behind it.
         zav::test::paced_loop frames(33ms, [&r](uint32_t n) {
           send_video_frame(r.s, int(n + 1), false, true, 1000);
         });
         // Half a megabyte a second: the message takes far longer than the stall limit, whatever
         // the socket buffers hold of it. Watched for twice the stall limit and until half of it
         // has come, which a reader woken seldom on a busy machine takes longer to get.
         zav::test::steady_reader reader(peer, 512e3);
         o.let_go_after = r.let_go_after(begin, limit * 12, [&] {
           return clock_type::now() >= begin + limit * 2 && reader.bytes > big_message / 2;
         });
         reader.stop();
         frames.stop();
         o.big_message_bytes = std::min(reader.bytes.load(), big_message);
         return o;
       },
       std::nullopt, limit, nullptr, 0},
      {"a metadata burst that takes its link longer than the stall limit, read steadily",
       [limit](lone_receiver_rig& r) {
         // Ten megabytes at a megabyte a second, all along.
         return steady_metadata_run(r, std::vector<timed_push>(10, {0ms, 1 << 20}), 1e6,
                                    std::chrono::nanoseconds::max(), limit * 3);
       },
       std::nullopt, limit, nullptr, 0},
      {"a small message waiting behind a large one that moves slowly but steadily",
       [limit](lone_receiver_rig& r) {
         // Steady until the small message has waited well past the stall limit, then as fast as
         // it comes, so that the row ends in time.
         return steady_metadata_run(r, {{0ms, holding_bytes}, {1s, 100}}, 512e3, limit + 3s,
                                    limit * 3);
       },
       std::nullopt, limit, nullptr, 0},
  };
  // Side by side, each waiting for its rule's seconds; the senders log to one file, which the
  // kernel's own give-up (a peer whose window stays shut for the TCP user time-out) never
  // writes to.
  zav::test::scoped_temp_dir log_dir;
  auto log =
      std::make_shared<cfg::logger>("zavs", cfg::log_settings{true, "warning", log_dir.path()});
  std::vector<std::unique_ptr<lone_receiver_rig>> rigs;
  for (size_t i = 0; i < std::size(rows); ++i)
    rigs.push_back(std::make_unique<lone_receiver_rig>(log));
  std::vector<outcome> outcomes(std::size(rows));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < std::size(rows); ++i)
    threads.emplace_back([&, i] { outcomes[i] = rows[i].run(*rigs[i]); });
  for (std::thread& t : threads) t.join();
  rigs.clear();
  const std::string logged = logged_text(log, log_dir);
  for (size_t i = 0; i < std::size(rows); ++i) {
    const row& r = rows[i];
    const outcome& o = outcomes[i];
    SCOPED_TRACE(r.what);
    EXPECT_TRUE(o.ready);
    ASSERT_FALSE(o.peer.empty());
    if (r.let_go_by) {
      EXPECT_TRUE(o.let_go_after.has_value()) << "kept";
      EXPECT_GE(o.let_go_after.value_or(ms::max()), r.not_before);
      EXPECT_LE(o.let_go_after.value_or(ms::max()), *r.let_go_by);
    } else {
      EXPECT_FALSE(o.let_go_after.has_value())
          << "let go after " << o.let_go_after.value_or(ms{}).count() << " ms";
      // It moved all along: every message pushed arrived, or half the large message at least.
      if (o.messages_sent) EXPECT_EQ(o.messages_sent, o.messages_delivered);
      else EXPECT_GT(o.big_message_bytes, big_message / 2);
    }
    // The log names each receiver it lets go ("<peer> let go: <reason>").
    const std::string let_go_line = o.peer + " let go: ";
    if (r.reason) {
      EXPECT_NE(std::string::npos, logged.find(let_go_line + r.reason)) << logged;
    } else {
      EXPECT_EQ(std::string::npos, logged.find(let_go_line)) << logged;
    }
    if (r.max_keyframe_requests) {
      EXPECT_LE(o.keyframe_requests, r.max_keyframe_requests);
    }
    // What the socket buffers hold of 61 KB frames comes on top of the queue's wait.
    EXPECT_LE(o.worst_audio_lag_ms, (limit + 2s).count());
    std::cout << r.what << ": "
              << (o.let_go_after ? "let go after " + std::to_string(o.let_go_after->count()) + " ms"
                                 : std::string("kept"))
              << ", " << o.keyframe_requests << " keyframe requests, worst audio lag "
              << o.worst_audio_lag_ms << " ms, " << o.big_message_bytes
              << " bytes of the large message, " << o.messages_delivered << " of "
              << o.messages_sent << " messages\n";
  }
}

// Fifty receivers that each read a fourth of the 256 KB metadata messages pushed (and 16 KB a
// second besides, so that their sends move however long a push takes), and one that keeps up,
// which the messages are pushed as fast as it takes them to: the slow ones share the messages
// instead of holding a copy each, and the process counts each message once, about what one of
// them holds; every one of them is let go by its own backlog bounds (metadata may wait as long as
// the send moves), and the one that keeps up gets every message.
TEST_F(send_queue_test, many_slow_receivers_hold_shared_messages_within_the_process_budget) {
  using zav::test::paced_reader;
  constexpr int slow_count = 50;
  constexpr size_t message_bytes = 256 << 10;
  // Far more than the bounds take to pass: about 350 messages.
  constexpr uint32_t most_pushed = 2000;
  zav::test::scoped_temp_dir dir;
  auto log = std::make_shared<cfg::logger>("zavs", cfg::log_settings{true, "warning", dir.path()});
  auto s = start(log);
  paced_reader keeping_up(s->port(), 0ms, nullptr);
  keeping_up.start(false, false);
  std::atomic<uint32_t> pushed{0};
  // The system's receive buffers: with 16 KB ones, the sender's kernel gave some of these
  // receivers up at its user time-out (ten seconds) while they still read.
  std::vector<std::unique_ptr<receiver_peer>> slow;
  std::vector<std::unique_ptr<zav::test::steady_reader>> slow_readers;
  for (int i = 0; i < slow_count; ++i) {
    slow.push_back(std::make_unique<receiver_peer>(s->port()));
    slow.back()->send_metadata("<zav_version text=\"3\" video=\"7\" audio=\"5\"/>");
    slow_readers.push_back(std::make_unique<zav::test::steady_reader>(
        *slow.back(), 16e3, std::chrono::nanoseconds::max(),
        [&pushed] { return 64e3 + double(pushed) * (message_bytes + 21) / 4; }));
  }
  ASSERT_TRUE(eventually([&] {
    int greeted = 0;
    s->for_each_connection([&](connection& c) { greeted += c.greeted() ? 1 : 0; });
    return greeted == slow_count + 1;
  }));

  const uint64_t heap_before = zav::test::heap_in_use();
  std::atomic<uint64_t> heap_peak{heap_before};
  std::atomic<int64_t> counted_peak{0};
  std::atomic<bool> done{false};
  std::thread watch([&] {
    while (!done) {
      heap_peak = std::max(heap_peak.load(), zav::test::heap_in_use());
      counted_peak = std::max(counted_peak.load(), connection::process_backlog_bytes());
      std::this_thread::sleep_for(5ms);
    }
  });
  // Only the one that keeps up stays; it is never more than 32 messages behind.
  while (s->connection_count() > 1 && pushed < most_pushed) {
    ASSERT_TRUE(eventually([&] { return keeping_up.metadata + 32 > pushed || keeping_up.ended; }))
        << keeping_up.metadata << " of " << pushed;
    send_text_metadata(*s, message_bytes);
    ++pushed;
  }
  done = true;
  watch.join();
  EXPECT_EQ(1u, s->connection_count());
  EXPECT_TRUE(eventually([&] { return keeping_up.metadata == pushed; }));
  EXPECT_FALSE(keeping_up.ended);
  const uint64_t growth = heap_peak - heap_before;
  std::cout << slow_count << " slow receivers let go after " << pushed << " messages; heap growth "
            << (growth >> 20) << " MiB; the process counted at most " << (counted_peak >> 20)
            << " MiB waiting; the receiver that keeps up got " << keeping_up.metadata << "\n";
  EXPECT_LT(growth, uint64_t{256} << 20);
  // The slow ones hold nearly the same messages: counted once, that is about what one of them
  // may hold.
  EXPECT_LT(counted_peak, int64_t{2} * int64_t(connection::max_backlog_bytes));
  const std::string keeping_up_address = zav::test::address_of(keeping_up.peer);
  std::vector<std::string> slow_addresses;
  for (auto& peer : slow) slow_addresses.push_back(zav::test::address_of(*peer));
  slow_readers.clear();
  slow.clear();
  s.reset();
  const std::string logged = logged_text(log, dir);
  for (const std::string& address : slow_addresses) {
    std::string lines;
    for (const std::string& line : zav::test::lines_of(logged))
      if (line.find(address) != std::string::npos) lines += line + "\n";
    EXPECT_NE(
        std::string::npos,
        lines.find(address + " let go: its audio and metadata waiting passed the backlog bounds"))
        << address << "\n"
        << lines;
  }
  EXPECT_EQ(std::string::npos, logged.find(keeping_up_address + " let go: "));
}

// Sixty receivers that keep up, and bursts of two and of three 10 MiB metadata messages pushed at
// once, far more than the socket buffers take: the process counts each message once however many
// receivers it waits for, so that none of them is let go and every one gets every message.
TEST_F(send_queue_test, receivers_that_keep_up_are_kept_through_bursts_of_large_metadata) {
  using zav::test::paced_reader;
  constexpr int receiver_count = 60;
  constexpr size_t message_bytes = 10u << 20;
  zav::test::scoped_temp_dir dir;
  auto log = std::make_shared<cfg::logger>("zavs", cfg::log_settings{true, "warning", dir.path()});
  auto s = start(log);
  std::vector<std::unique_ptr<paced_reader>> receivers;
  for (int i = 0; i < receiver_count; ++i) {
    receivers.push_back(std::make_unique<paced_reader>(s->port(), 0ms, nullptr));
    receivers.back()->start(false, false);
  }
  ASSERT_TRUE(eventually([&] {
    int greeted = 0;
    s->for_each_connection([&](connection& c) { greeted += c.greeted() ? 1 : 0; });
    return greeted == receiver_count;
  }));
  std::atomic<int64_t> counted_peak{0};
  std::atomic<bool> done{false};
  std::thread watch([&] {
    while (!done) {
      counted_peak = std::max(counted_peak.load(), connection::process_backlog_bytes());
      std::this_thread::sleep_for(2ms);
    }
  });
  uint32_t sent = 0;
  for (const uint32_t burst : {2u, 3u}) {
    for (uint32_t i = 0; i < burst; ++i) send_text_metadata(*s, message_bytes);
    sent += burst;
    EXPECT_TRUE(eventually(
        [&] {
          return std::all_of(receivers.begin(), receivers.end(),
                             [&](const auto& r) { return r->metadata == sent || r->ended; });
        },
        60s));
  }
  done = true;
  watch.join();
  EXPECT_EQ(receiver_count, s->connection_count());
  int complete = 0;
  for (auto& r : receivers) complete += r->metadata == sent && !r->ended ? 1 : 0;
  EXPECT_EQ(receiver_count, complete);
  std::cout << complete << " of " << receiver_count << " receivers got all " << sent
            << " messages; the process counted at most " << (counted_peak >> 20)
            << " MiB waiting\n";
  // The largest burst once, beside what each receiver's items hold of their own.
  EXPECT_LE(counted_peak, int64_t(3 * (message_bytes + 64) + (1 << 20)));
  receivers.clear();
  s.reset();
  const std::string logged = logged_text(log, dir);
  EXPECT_EQ(std::string::npos, logged.find(" let go: ")) << logged;
}

// Receivers whose sends are each held up in a message far larger than what the socket buffers
// take, so that what is pushed after it waits: groups of them, each of a sender, get messages of
// their own or the same ones, and some read everything once the budget has acted (they paused).
// Then the process's budget is set just below what it counts, and a small message to the first
// group's first receiver passes it; or it is set a little above, and receivers that read all
// along get a burst of messages larger than the room left, pushed back to back. The budget lets
// go, of those whose sends are held up, whom going frees the most until the count fits (a
// receiver that shares what it holds only when nobody else would free more), never a receiver
// that keeps up though it alone holds a message of the burst for a moment, and every receiver
// that reads gets every message. The messages are made before the first is pushed: the stall
// rule lets a receiver go once its send has made no progress for five seconds.
TEST_F(send_queue_test, the_process_budget_lets_go_of_those_held_up_whom_going_frees_the_most) {
  constexpr size_t mib = 1 << 20;
  struct group {
    int sender;  // 0 or 1
    int receivers;
    int messages;
    size_t bytes;
    bool shared;    // the same messages to every receiver of the group, else each its own
    bool reads_on;  // reads everything once the budget has acted
    int let_go;     // how many of the group the budget lets go
    // Reads all along, and its messages are the burst pushed once the budget is set.
    bool keeps_up = false;
  };
  struct row {
    const char* what;
    std::vector<group> groups;
    // The budget: what is counted before the burst, less a mebibyte when there is no burst.
    int64_t room = -int64_t(mib);
  };
  const row rows[] = {
      // Those that paused hold 16 MiB each, more than any that reads nothing, but they share it.
      {"receivers that read nothing, each its own messages, beside receivers of a burst (two "
       "senders)",
       {{0, 3, 6, mib, false, false, 1}, {1, 6, 2, 8 * mib, true, true, 0}}},
      {"a pair that holds the most but shares it, beside receivers that hold less of their own",
       {{0, 2, 5, mib, false, false, 1}, {0, 2, 8, mib, true, false, 0}}},
      // Once the first has gone, the other holds the messages alone.
      {"a pair alone over the budget", {{0, 2, 8, mib, true, false, 2}}},
      // Each of the pair frees next to nothing while the other stays, and the first receiver
      // that keeps up is the only holder of the burst's first message when it passes the budget,
      // mid push. Less room than a message of the burst, so that its first push passes the budget
      // however soon the sends take it, and more than both less the pair's.
      {"a pair that reads nothing, beside receivers that keep up with a burst (two senders)",
       {{0, 2, 13, 1000 << 10, true, false, 2}, {1, 6, 2, 10 * mib, true, true, 0, true}},
       17 * int64_t(mib) / 2},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    zav::test::scoped_temp_dir dir;
    auto log =
        std::make_shared<cfg::logger>("zavs", cfg::log_settings{true, "warning", dir.path()});
    std::unique_ptr<server> senders[2] = {start(log), start(log)};
    std::atomic<bool> reading_on{false};
    struct receiver {
      size_t group;
      std::unique_ptr<receiver_peer> peer;
      std::string address;
      std::unique_ptr<zav::test::steady_reader> reader;
    };
    std::vector<receiver> receivers;
    for (size_t g = 0; g < r.groups.size(); ++g) {
      for (int i = 0; i < r.groups[g].receivers; ++i) {
        auto peer = std::make_unique<receiver_peer>(senders[r.groups[g].sender]->port());
        peer->send_metadata("<zav_version text=\"3\" video=\"7\" audio=\"5\"/>");
        const std::string address = zav::test::address_of(*peer);
        std::unique_ptr<zav::test::steady_reader> reader;
        if (r.groups[g].keeps_up) {
          reader = std::make_unique<zav::test::steady_reader>(*peer, std::numeric_limits<double>::infinity());
        } else if (r.groups[g].reads_on) {
          reader = std::make_unique<zav::test::steady_reader>(
              *peer, 0, std::chrono::nanoseconds::max(),
              [&reading_on] { return reading_on ? std::numeric_limits<double>::infinity() : 0.0; });
        }
        receivers.push_back({g, std::move(peer), address, std::move(reader)});
      }
    }
    // Calls `f` with the receiver's connection while its server lists it.
    const auto with_connection = [&](const receiver& k, const std::function<void(connection&)>& f) {
      senders[r.groups[k.group].sender]->for_each_connection([&](connection& c) {
        if (c.peer_text() == k.address) f(c);
      });
    };
    const auto open = [&](const receiver& k) {
      bool open = false;
      with_connection(k, [&](connection& c) { open = c.is_open(); });
      return open;
    };
    const auto waiting = [&](const receiver& k) {
      uint64_t bytes = 0;
      with_connection(k, [&](connection& c) { bytes = c.backlog_bytes(); });
      return bytes;
    };
    ASSERT_TRUE(eventually([&] {
      return std::all_of(receivers.begin(), receivers.end(), [&](const receiver& k) {
        bool greeted = false;
        with_connection(k, [&](connection& c) { greeted = c.greeted(); });
        return greeted;
      });
    }));
    // Messages of `bytes` to the receivers of group `g` (its first only, with `first_only`),
    // `count` of them, the same to all of them or each its own, made but not yet pushed.
    using made = std::vector<std::pair<const receiver*, std::shared_ptr<buffer_pack>>>;
    const auto make = [&](made& out, size_t g, int count, size_t bytes, bool shared,
                          bool first_only = false) {
      for (int n = 0; n < count; ++n) {
        std::shared_ptr<buffer_pack> pack;
        for (const receiver& k : receivers) {
          if (k.group != g) continue;
          if (!pack || !shared) {
            pack = std::make_shared<buffer_pack>(message_type_metadata, true);
            pack->slots[0] = zav::test::text_metadata_message(bytes);
          }
          out.emplace_back(&k, pack);
          if (first_only) break;
        }
      }
    };
    const auto push = [&](made& messages) {
      for (auto& [k, pack] : messages) {
        with_connection(
            *k, [&](connection& c) { senders[r.groups[k->group].sender]->send(*pack, &c); });
      }
      messages.clear();
    };
    made holding, waiting_messages, passing;
    for (size_t g = 0; g < r.groups.size(); ++g) {
      const group& x = r.groups[g];
      if (x.keeps_up) {
        make(passing, g, x.messages, x.bytes, x.shared);
        continue;
      }
      make(holding, g, 1, holding_bytes, x.shared);
      make(waiting_messages, g, x.messages, x.bytes, x.shared);
    }
    if (passing.empty()) make(passing, 0, 1, 100, false, true);
    push(holding);
    // Each send has taken its holding message out of the queue.
    ASSERT_TRUE(eventually([&] {
      return std::all_of(receivers.begin(), receivers.end(),
                         [&](const receiver& k) { return waiting(k) == 0; });
    }));
    push(waiting_messages);
    for (const receiver& k : receivers) {
      const group& g = r.groups[k.group];
      if (!g.keeps_up) {
        EXPECT_EQ(uint64_t(g.messages) * (12 + 8 + g.bytes + 1), waiting(k)) << k.address;
      }
    }
    // The held-up sends have been held up for a while: however soon the budget acts, they are
    // behind, and a send that moves is not. They stalled together, but a busy machine may have
    // let some make their last progress later than others: they are equally behind once the
    // longest hold-up is eight times that spread (the budget's band is an eighth of it), which on a
    // machine far busier than its cores takes seconds.
    ASSERT_TRUE(eventually([&] {
      int64_t first = std::numeric_limits<int64_t>::max(), last = 0;
      for (const receiver& k : receivers) {
        if (r.groups[k.group].keeps_up) continue;
        int64_t progress = 0;
        with_connection(k, [&](connection& c) { progress = c.budget_look().progress_ns; });
        if (progress == 0) return false;
        first = std::min(first, progress);
        last = std::max(last, progress);
      }
      const int64_t now = Utilities::Thread::now_ns();
      return now - last > 2 * std::chrono::nanoseconds(receiver_judge::held_up_limit).count() &&
             8 * (last - first) < now - first;
    }, 60s));
    const int64_t limit = connection::process_backlog_bytes() + r.room;
    std::vector<bool> let_go(receivers.size());
    {
      zav::test::scoped_backlog_budget budget{uint64_t(limit)};
      push(passing);
      EXPECT_LE(connection::process_backlog_bytes(), limit);
      for (size_t i = 0; i < receivers.size(); ++i) let_go[i] = !open(receivers[i]);
    }
    // Those that paused read on.
    reading_on = true;
    for (const receiver& k : receivers) {
      const group& g = r.groups[k.group];
      if (!g.reads_on) continue;
      const uint32_t expected = uint32_t((g.keeps_up ? 0 : 1) + g.messages);
      EXPECT_TRUE(eventually([&] { return k.reader->large >= expected || k.reader->ended; }, 60s));
      EXPECT_EQ(expected, k.reader->large) << k.address;
      EXPECT_FALSE(k.reader->ended) << k.address;
    }
    std::vector<int> group_let_go(r.groups.size());
    for (size_t i = 0; i < receivers.size(); ++i) group_let_go[receivers[i].group] += let_go[i];
    for (size_t g = 0; g < r.groups.size(); ++g)
      EXPECT_EQ(r.groups[g].let_go, group_let_go[g]) << "group " << g;
    std::vector<std::string> addresses;
    for (const receiver& k : receivers) addresses.push_back(k.address);
    receivers.clear();
    for (auto& sender : senders) sender.reset();
    EXPECT_EQ(0, connection::process_backlog_bytes());  // nothing is counted for what is gone
    // Each one let go is named for the budget, and no other is.
    const std::string logged = logged_text(log, dir);
    const std::string budget_line =
        " let go: the process holds more audio and metadata than its budget";
    for (size_t i = 0; i < addresses.size(); ++i)
      EXPECT_EQ(bool(let_go[i]), logged.find(addresses[i] + budget_line) != std::string::npos)
          << addresses[i] << "\n"
          << logged;
  }
}

}  // namespace
