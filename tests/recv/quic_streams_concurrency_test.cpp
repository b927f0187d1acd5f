// Video and audio over QUIC between the library's own send and receive handles: which receivers
// offer it and which senders take it, a receiver whose process-wide QUIC server cannot start, a
// stream offered to another host than the sender, a message longer than any sender means, and a
// receiver on another machine that stops reading and connects again.
//
// Each test runs its body in a child process (a DISABLED_ test of this program) inside a network
// namespace of its own with its own temporary directory, so that the child's process-wide QUIC
// server is its alone and listens on UDP 5960, whatever else runs on this machine.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "recv/tcp_udp_stream.h"
#include "send/connection.h"
#include "sender_peer.h"
#include "stream_test_helpers.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/file_text.h"
#include "support/network_namespace.h"
#include "support/posted_files.h"
#include "support/test_env.h"
#include "wire/message_limits.h"
#include "transport/quic/device.h"
#include "transport/quic/quic_peers.h"

namespace {

using namespace std::chrono_literals;
using namespace zav::test::recv_streams;
using zav::reference::recv::receiver;
using zav::reference::recv::tcp_udp_stream;
using zav::test::network_namespace;
namespace cfg = Processing::ZAV::Config;

// The deadline for what a child waits for: long, as the program also runs under ThreadSanitizer on
// loaded machines.
template <typename Predicate>
bool settles(Predicate predicate, std::chrono::milliseconds timeout = 60s) {
  return zav::test::eventually(predicate, timeout);
}

const char* const all_on_loopback = R"({"zav.unicast.recv.loopback": true,
    "zav.tcp.recv.loopback": true, "zav.rudp.recv.loopback": true})";

// --- running a body in a child inside a namespace

using zav::test::post;
using zav::test::posted;
using zav::test::shared;
using zav::test::wait_posted;

// In the child: into the namespace the parent named, before anything opens a socket.
void enter_namespace() {
  const char* name = std::getenv("ZAV_TEST_NETNS");
  ASSERT_NE(nullptr, name) << "run by its parent test only";
  network_namespace::enter(name);
}

// Runs the child test in `where`, with its own temporary directory (also its log directory: the
// library's log is on) below `shared_dir`.
int run_child(const std::string& test, const network_namespace& where,
              const std::string& shared_dir, const std::string& own) {
  const std::string tmp = shared_dir + "/" + own;
  ::mkdir(tmp.c_str(), 0700);
  return zav::test::run_test_in_child(test, {{"ZAV_TEST_NETNS", where.name()},
                                             {"ZAV_TEST_SHARED", shared_dir},
                                             {"TMPDIR", tmp},
                                             {"zav.log.enable", "true"},
                                             {"zav.log.dir", tmp}});
}

class quic_streams : public testing::Test {
 protected:
  void SetUp() override {
    if (!zav::test::network_namespaces_available()) GTEST_SKIP() << "needs network namespaces";
  }
  int run_alone(const std::string& test) {
    network_namespace machine;
    return run_child("quic_streams_child." + test, machine, dir.path(), "child");
  }
  zav::test::scoped_temp_dir dir;
};

// How often the log of this process holds the line.
size_t log_count(const std::string& line) {
  const char* dir = std::getenv("zav.log.dir");
  const std::string text = zav::test::read_text(cfg::log_file_path(dir ? dir : ""));
  size_t count = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
  return count;
}

std::string first_offer(zav::test::sender_peer& peer) {
  std::string offer;
  settles([&] {
    for (const auto& t : peer.texts())
      if (t.text.rfind("<zav_enabled_streams ", 0) == 0) offer = t.text;
    return !offer.empty();
  });
  return offer;
}

zavlib_send_context* make_sender(const char* json) {
  const ZAVlib_send_create_t settings = {"quic e2e", nullptr, false, false};
  return zavlib_send_context::create(&settings, json, false);
}

// A metadata frame from the sender reaches the receiver (it travels on the TCP connection).
bool metadata_arrives(zavlib_send_context* sender, receiver_wrapper& h) {
  auto send = reinterpret_cast<ZAVlib_send_instance_t>(sender);
  auto recv = reinterpret_cast<ZAVlib_recv_instance_t>(&h);
  const char text[] = "<camera note=\"over TCP\"/>";
  return settles([&] {
    ZAVlib_metadata_frame_t m{};
    m.length = sizeof text;
    m.timecode = ZAVLIB_SYNTHESIZE_TIMECODE;
    m.data = const_cast<char*>(text);
    ZAVlib_send_send_metadata(send, &m);
    ZAVlib_metadata_frame_t got{};
    for (int i = 0; i < 20; ++i) {
      const int32_t type = ZAVlib_recv_capture_v3(recv, nullptr, nullptr, &got, 50);
      if (type == ZAVLIB_FRAME_TYPE_METADATA) {
        const bool same = std::string(got.data) == text;
        ZAVlib_recv_free_metadata(recv, &got);
        if (same) return true;
      }
    }
    return false;
  });
}

// --- the parents

TEST_F(quic_streams, on_loopback_receivers_offer_it_when_allowed_and_senders_prefer_it) {
  EXPECT_EQ(0, run_alone("DISABLED_loopback_choices"));
}

TEST_F(quic_streams, a_receiver_without_a_quic_server_offers_the_next_transport) {
  EXPECT_EQ(0, run_alone("DISABLED_no_server"));
}

TEST_F(quic_streams, a_stream_from_another_host_or_too_long_a_message_is_refused) {
  EXPECT_EQ(0, run_alone("DISABLED_hostile_peers"));
}

// Default settings on two machines: the receiver offers QUIC and the sender takes it. The
// receiver's process is then stopped: the sender's QUIC sends go unacknowledged, the 21st fails
// and closes the connection; once the receiver runs again it connects again, over QUIC.
TEST_F(quic_streams, between_two_machines_with_defaults_and_a_receiver_that_stops_reading) {
  network_namespace sending_machine, receiving_machine;
  zav::test::connect_namespaces(sending_machine, "10.47.0.1/24", receiving_machine,
                                "10.47.0.2/24");
  const std::string d = dir.path();
  ::setenv("ZAV_TEST_SHARED", d.c_str(), 1);
  int sender_status = -1, receiver_status = -1;
  std::thread sending([&] {
    sender_status = run_child("quic_streams_child.DISABLED_sending_machine", sending_machine, d, "a");
  });
  std::thread receiving([&] {
    receiver_status =
        run_child("quic_streams_child.DISABLED_receiving_machine", receiving_machine, d, "b");
  });
  pid_t receiver_pid = 0;
  if (wait_posted("receiving") && wait_posted("receiver_pid")) {
    receiver_pid = std::stoi(zav::test::read_text(shared("receiver_pid")));
    ::kill(receiver_pid, SIGSTOP);
    EXPECT_TRUE(wait_posted("closed", 60s)) << "the sender kept the connection";
    ::kill(receiver_pid, SIGCONT);
  } else {
    ADD_FAILURE() << "QUIC frames never arrived";
    post("closed");
  }
  sending.join();
  receiving.join();
  EXPECT_EQ(0, sender_status);
  EXPECT_EQ(0, receiver_status);
}

// The soak, run by hand (--gtest_also_run_disabled_tests, best on a Release build): 1080p at
// 59.94 frames per second, Kestrel-compressed, for 10 s between two machines, over QUIC and then
// over multi-TCP; every frame of the 10 s arrives, and it prints the CPU time per frame of both
// processes for each transport and QUIC's as a ratio to multi-TCP's.
TEST_F(quic_streams, DISABLED_soak_1080p60_between_two_machines) {
  double cpu[2][2] = {};  // [QUIC, multi-TCP][sender, receiver], seconds per frame
  const char* const send_json[2] = {"{}", R"({"zav.rudp.send.enable": false})"};
  for (int t = 0; t < 2; ++t) {
    SCOPED_TRACE(t == 0 ? "QUIC" : "multi-TCP");
    zav::test::scoped_temp_dir run_dir;
    network_namespace sending_machine, receiving_machine;
    zav::test::connect_namespaces(sending_machine, "10.47.0.1/24", receiving_machine,
                                  "10.47.0.2/24");
    const std::string d = run_dir.path();
    ::setenv("ZAV_TEST_SHARED", d.c_str(), 1);
    post("send_json", send_json[t]);
    post("mode", std::to_string(t == 0 ? tcp_udp_stream::kind_quic
                                       : tcp_udp_stream::kind_multi_tcp));
    int status[2] = {-1, -1};
    std::thread sending([&] {
      status[0] = run_child("quic_streams_child.DISABLED_soak_sender", sending_machine, d, "a");
    });
    status[1] = run_child("quic_streams_child.DISABLED_soak_receiver", receiving_machine, d, "b");
    sending.join();
    EXPECT_EQ(0, status[0]);
    EXPECT_EQ(0, status[1]);
    if (!posted("sender_cpu") || !posted("receiver_cpu")) continue;
    cpu[t][0] = std::stod(zav::test::read_text(shared("sender_cpu")));
    cpu[t][1] = std::stod(zav::test::read_text(shared("receiver_cpu")));
  }
  std::printf("CPU ms per frame      sender  receiver\n");
  std::printf("  QUIC               %7.3f  %7.3f\n", cpu[0][0] * 1e3, cpu[0][1] * 1e3);
  std::printf("  multi-TCP          %7.3f  %7.3f\n", cpu[1][0] * 1e3, cpu[1][1] * 1e3);
  if (cpu[1][0] > 0 && cpu[1][1] > 0)
    std::printf("  QUIC / multi-TCP   %7.2fx %7.2fx\n", cpu[0][0] / cpu[1][0], cpu[0][1] / cpu[1][1]);
}

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// --- the children

TEST(quic_streams_child, DISABLED_soak_sender) {
  enter_namespace();
  const ZAVlib_send_create_t settings = {"quic soak", nullptr, true, false};
  zavlib_send_context* sender = zavlib_send_context::create(
      &settings, zav::test::read_text(shared("send_json")).c_str(), false);
  ASSERT_NE(nullptr, sender);
  post("port", std::to_string(sender->get_port()));
  const int w = 1920, h = 1080;
  std::vector<uint8_t> picture(size_t(w) * 2 * h);
  ZAVlib_video_frame_v2_t frame{};
  frame.width = w;
  frame.height = h;
  frame.fourcc = ZAVLIB_FOURCC('U', 'Y', 'V', 'Y');
  frame.rate_numerator = 60000;
  frame.rate_denominator = 1001;
  frame.field_mode = ZAVLIB_FRAME_FORMAT_PROGRESSIVE;
  frame.data = picture.data();
  frame.stride_or_size = 2 * w;
  auto send = [&](int64_t index) {
    // A moving picture, numbered by its timecode.
    for (int y = 0; y < h; ++y)
      std::memset(&picture[size_t(y) * 2 * w], int((y + index * 4) & 0xff), size_t(2) * w);
    frame.timecode = index;
    ZAVlib_send_send_video_v2(reinterpret_cast<ZAVlib_send_instance_t>(sender), &frame);
  };
  int64_t index = 1;
  // Until the receiver takes frames by the transport under test.
  for (; !posted("ready") && index < 60 * 120; ++index) send(index);
  const int64_t first = index, last = index + 600;  // 10 s
  const double cpu_start = process_cpu_seconds();
  for (; index < last; ++index) send(index);
  post("sender_cpu", std::to_string((process_cpu_seconds() - cpu_start) / 600));
  post("range", std::to_string(first) + " " + std::to_string(last));
  EXPECT_TRUE(wait_posted("done"));
  zavlib_send_context::destroy(sender);
}

TEST(quic_streams_child, DISABLED_soak_receiver) {
  enter_namespace();
  ASSERT_TRUE(wait_posted("port"));
  const int32_t mode = std::stoi(zav::test::read_text(shared("mode")));
  const std::string url = "10.47.0.1:" + zav::test::read_text(shared("port"));
  const ZAVlib_recv_create_v3_t s = {
      {"STUDIO (Source)", url.c_str()}, ZAVLIB_RECV_COLOR_FORMAT_UYVY_BGRA,
      ZAVLIB_RECV_BANDWIDTH_HIGHEST, true, "Soak"};
  handle_ptr h(receiver_wrapper::create(&s, "{}"));
  ASSERT_NE(nullptr, h);
  auto handle = reinterpret_cast<ZAVlib_recv_instance_t>(h.get());
  std::set<int64_t> seen;
  double cpu_start = 0;
  bool ready = false;
  std::optional<std::chrono::steady_clock::time_point> last_due;
  bool counted = false;
  for (auto until = std::chrono::steady_clock::now() + 120s;
       std::chrono::steady_clock::now() < until;) {
    ZAVlib_video_frame_v2_t v{};
    if (ZAVlib_recv_capture_v3(handle, &v, nullptr, nullptr, 100) == ZAVLIB_FRAME_TYPE_VIDEO) {
      seen.insert(v.timecode);
      ZAVlib_recv_free_video_v2(handle, &v);
      if (!ready && h->native_receiver()->receive_mode(video) == mode) {
        ready = true;
        cpu_start = process_cpu_seconds();
        post("ready");
      }
    }
    if (posted("range")) {
      std::istringstream range(zav::test::read_text(shared("range")));
      int64_t first = 0, last = 0;
      range >> first >> last;
      if (!last_due) last_due = std::chrono::steady_clock::now() + 10s;
      if (seen.count(last - 1) || std::chrono::steady_clock::now() > *last_due) {
        post("receiver_cpu", std::to_string((process_cpu_seconds() - cpu_start) / 600));
        int64_t lost = 0;
        for (int64_t i = first; i < last; ++i) lost += seen.count(i) ? 0 : 1;
        EXPECT_EQ(0, lost) << "of 600 frames";
        EXPECT_EQ(mode, h->native_receiver()->receive_mode(video));
        counted = true;
        break;
      }
    }
  }
  EXPECT_TRUE(ready);
  EXPECT_TRUE(counted) << "the sender never finished its 600 frames";
  post("done");
}

TEST(quic_streams_child, DISABLED_loopback_choices) {
  enter_namespace();
  {
    SCOPED_TRACE("offers");
    struct row {
      const char* name;
      const char* json;
      bool quic;
    };
    const row rows[] = {
        {"defaults: none for a sender on this machine", "{}", false},
        {"allowed on loopback", R"({"zav.rudp.recv.loopback": true})", true},
        {"switched off", R"({"zav.rudp.recv.loopback": true, "zav.rudp.recv.enable": false})",
         false},
    };
    for (const row& r : rows) {
      SCOPED_TRACE(r.name);
      zav::test::sender_peer peer;
      handle_ptr h = make_receiver(peer.url(), r.json);
      ASSERT_NE(nullptr, h);
      const std::string offer = first_offer(peer);
      ASSERT_NE("", offer);
      SCOPED_TRACE(offer);
      for (const std::string kind : {"video", "audio"}) {
        EXPECT_EQ(r.quic, !attribute(offer, kind + "_quic_port_v1").empty());
        EXPECT_EQ(r.quic, !attribute(offer, kind + "_quic_id_v1").empty());
        EXPECT_EQ(r.quic,
                  h->native_receiver()->has_stream(kind == "video" ? video : audio,
                                                   tcp_udp_stream::kind_quic));
      }
      if (r.quic) {
        // The process's one server, on the first port of its range.
        EXPECT_EQ("5960", attribute(offer, "video_quic_port_v1"));
        EXPECT_EQ("5960", attribute(offer, "audio_quic_port_v1"));
        EXPECT_NE(attribute(offer, "video_quic_id_v1"), attribute(offer, "audio_quic_id_v1"));
      }
    }
  }
  struct row {
    const char* name;
    const char* send_json;
    int32_t mode;
  };
  const row rows[] = {
      {"QUIC beats multi-TCP and UDP", R"({"zav.unicast.send.enable": true})",
       tcp_udp_stream::kind_quic},
      {"a sender without QUIC takes multi-TCP",
       R"({"zav.unicast.send.enable": true, "zav.rudp.send.enable": false})",
       tcp_udp_stream::kind_multi_tcp},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    zavlib_send_context* sender = make_sender(r.send_json);
    ASSERT_NE(nullptr, sender);
    handle_ptr h = make_receiver("127.0.0.1:" + std::to_string(sender->get_port()), all_on_loopback);
    ASSERT_NE(nullptr, h);
    auto feed = std::make_unique<media_feed>(sender);
    receiver* native = h->native_receiver();
    for (int kind : {video, audio}) {
      SCOPED_TRACE(kind);
      EXPECT_TRUE(arrives_by(*h, kind, r.mode));
      // The endpoints the sender did not take close.
      EXPECT_TRUE(settles([&] {
        return native->has_stream(kind, tcp_udp_stream::kind_quic) == (r.mode == 4) &&
               native->has_stream(kind, tcp_udp_stream::kind_multi_tcp) == (r.mode == 3) &&
               !native->has_stream(kind, tcp_udp_stream::kind_udp_unicast);
      }));
    }
    EXPECT_TRUE(metadata_arrives(sender, *h));
    h.reset();  // while frames still flow
    feed.reset();
    zavlib_send_context::destroy(sender);
  }
  // One line per QUIC stream that carried something: the video and the audio stream of the first
  // receiver.
  EXPECT_TRUE(settles(
      [] { return log_count("STUDIO (Source) receiving via QUIC\n") == 2; }))
      << log_count("STUDIO (Source) receiving via QUIC\n");
}

TEST(quic_streams_child, DISABLED_no_server) {
  enter_namespace();
  zavlib_send_context* sender = make_sender("{}");
  ASSERT_NE(nullptr, sender);
  {
    // Port names cannot be claimed: the process's server fails, for good.
    zav::test::scoped_env no_tmp{"TMPDIR", std::string("/nonexistent/quic")};
    ASSERT_TRUE(ZAV_quic::details::get_server()->failed());
  }
  handle_ptr h = make_receiver("127.0.0.1:" + std::to_string(sender->get_port()), all_on_loopback);
  ASSERT_NE(nullptr, h);
  auto feed = std::make_unique<media_feed>(sender);
  for (int kind : {video, audio}) {
    SCOPED_TRACE(kind);
    EXPECT_TRUE(arrives_by(*h, kind, tcp_udp_stream::kind_multi_tcp));
    EXPECT_FALSE(h->native_receiver()->has_stream(kind, tcp_udp_stream::kind_quic));
  }
  h.reset();
  feed.reset();
  zavlib_send_context::destroy(sender);
}

// A wire message of the given type that the receiver's intake takes (its payload is not looked
// at before the receive mode is set).
std::string wire_message_bytes(uint16_t type) {
  std::string out(12 + 8 + 16, '\x5a');
  const uint16_t version = 3;
  const uint32_t type_header = 8, payload = 16;
  std::memcpy(&out[0], &version, 2);
  std::memcpy(&out[2], &type, 2);
  std::memcpy(&out[4], &type_header, 4);
  std::memcpy(&out[8], &payload, 4);
  return out;
}

// A raw QUIC client of this library's protocol that opens one stream to 127.0.0.1:port from the
// given local address and writes the key of `id` on it.
struct raw_client {
  raw_client(const char* local, uint16_t port, uint32_t id) {
    auto options = zav::test::quic::options_to(port);
    options.local_address().parse(local);
    stream = vlm_quic::stream_type(manager, options);
    if (!stream.is_open() || !stream.open([] {}, [](const uint8_t*, uint32_t n) { return n; }))
      return;
    const auto key = ZAV_quic::make_stream_key(id);
    opened = zav::test::quic::send_text(
        stream, std::string(key.bytes.begin(), key.bytes.end()), nullptr);
  }
  bool send(const std::string& bytes) { return zav::test::quic::send_text(stream, bytes, nullptr); }
  // n zero bytes, from one buffer that every send refers to.
  bool send_zeros(uint64_t n) {
    static const auto zeros = std::make_shared<const std::string>(size_t{1} << 20, '\0');
    for (; n > 0;) {
      const uint32_t length = uint32_t(std::min<uint64_t>(n, zeros->size()));
      const void* pointer = zeros->data();
      if (!stream.send(1, &pointer, &length, [keep = zeros](bool) {})) return false;
      n -= length;
    }
    return true;
  }

  vlm_quic::library_handle library = zav::test::quic::make_library();
  vlm_quic::connection_manager_type manager{library};
  vlm_quic::stream_type stream;
  bool opened = false;
};

std::string length_prefix(uint64_t n) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[size_t(i)] = char(n >> (8 * i));
  return out;
}

TEST(quic_streams_child, DISABLED_hostile_peers) {
  enter_namespace();
  zav::test::sender_peer peer;  // the sender, at 127.0.0.1
  handle_ptr h = make_receiver(peer.url(), R"({"zav.rudp.recv.loopback": true})");
  ASSERT_NE(nullptr, h);
  const std::string offer = first_offer(peer);
  const uint16_t port = uint16_t(std::stoi(attribute(offer, "video_quic_port_v1")));
  const uint32_t id = uint32_t(std::stoul(attribute(offer, "video_quic_id_v1")));
  receiver* native = h->native_receiver();
  const std::string video_message = wire_message_bytes(0);
  const std::string framed_video = length_prefix(video_message.size()) + video_message;

  // Another host with the right key: refused and logged; nothing of it arrives.
  {
    raw_client stranger("127.0.0.2", port, id);
    ASSERT_TRUE(stranger.opened);
    ASSERT_TRUE(stranger.send(framed_video));
    EXPECT_TRUE(settles([] {
      return log_count("STUDIO (Source) refused a QUIC stream from 127.0.0.2: not the sender\n") ==
             1;
    }));
    std::this_thread::sleep_for(300ms);
    EXPECT_NE(tcp_udp_stream::kind_quic, native->receive_mode(video));
  }

  // The sender's host still gets the key. A length beyond the largest message is skipped, bytes
  // and all, and the message after it arrives.
  raw_client sender_side("127.0.0.1", port, id);
  ASSERT_TRUE(sender_side.opened);
  ASSERT_TRUE(sender_side.send(length_prefix(zav::reference::max_message_bytes + 1)));
  ASSERT_TRUE(sender_side.send_zeros(zav::reference::max_message_bytes + 1));
  ASSERT_TRUE(sender_side.send(framed_video));
  EXPECT_TRUE(settles(
      [&] { return native->receive_mode(video) == tcp_udp_stream::kind_quic; }, 120s));
}

TEST(quic_streams_child, DISABLED_sending_machine) {
  enter_namespace();
  zavlib_send_context* sender = make_sender("{}");
  ASSERT_NE(nullptr, sender);
  auto feed = std::make_unique<media_feed>(sender);
  post("port", std::to_string(sender->get_port()));
  auto* server = sender->get_sender()->get_server();
  // The one connection's video and audio go over QUIC.
  auto on_quic = [&] {
    bool quic = false;
    server->for_each_connection([&](zav::reference::send::connection& c) {
      quic = c.has_quic(true) && c.has_quic(false);
    });
    return quic;
  };
  EXPECT_TRUE(settles(on_quic, 60s));
  // The receiver stopped: its connection goes.
  EXPECT_TRUE(settles([&] { return server->connection_count() == 0; }, 60s));
  post("closed");
  // It comes back, over QUIC again.
  EXPECT_TRUE(settles(on_quic, 60s));
  post("reconnected");
  EXPECT_TRUE(wait_posted("done"));
  feed.reset();
  zavlib_send_context::destroy(sender);
}

TEST(quic_streams_child, DISABLED_receiving_machine) {
  enter_namespace();
  post("receiver_pid", std::to_string(::getpid()));
  ASSERT_TRUE(wait_posted("port"));
  const std::string url = "10.47.0.1:" + zav::test::read_text(shared("port"));
  handle_ptr h = make_receiver(url, "{}");
  ASSERT_NE(nullptr, h);
  for (int kind : {video, audio}) EXPECT_TRUE(arrives_by(*h, kind, tcp_udp_stream::kind_quic));
  EXPECT_EQ(5960, ZAV_quic::details::get_server()->port());
  // Two lines at least: on a loaded machine the sender may already have given this receiver up
  // once and taken it back.
  EXPECT_TRUE(settles(
      [] { return log_count("STUDIO (Source) receiving via QUIC\n") >= 2; }))
      << log_count("STUDIO (Source) receiving via QUIC\n");
  post("receiving");
  // Stopped and continued meanwhile; frames come over QUIC again.
  EXPECT_TRUE(wait_posted("reconnected"));
  for (int kind : {video, audio}) EXPECT_TRUE(arrives_by(*h, kind, tcp_udp_stream::kind_quic));
  // At least once more per stream: a receiver that falls behind again after its stop (a loaded
  // machine) is given up and connects once more.
  EXPECT_TRUE(settles(
      [] { return log_count("STUDIO (Source) receiving via QUIC\n") >= 4; }))
      << log_count("STUDIO (Source) receiving via QUIC\n");
  post("done");
}

}  // namespace
