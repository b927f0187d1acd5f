// Records what the multi-TCP sender's judge is shown and says while a real stream meets each of
// the faults and healthy hold-ups its rules must tell apart, one trace file per case (format in
// tests/support/judge_trace.h), for the judge's table test to replay. Root only (network
// namespaces); each case sets up its own path:
//
//   relay_stall_64k      loopback through a relay with a 64 KB receive buffer that stops reading
//                        the dial for good; 1000 B every 10 ms
//   relay_stall_default  the same with the system's default receive buffer
//   paused_receiver      a receiver process on loopback stopped (SIGSTOP) for 1.5 s and resumed;
//                        200 KB every 10 ms (MESSAGE_BYTES and PAUSE_MS in the environment change
//                        them; with RUNS, it runs until a connection is given up, that many times
//                        at most)
//   paused_receiver_forwarded
//                        the same between two namespaces through the forwarder (no loss, no
//                        delay); 20 KB every 10 ms
//   paused_receiver_80ms the same through the forwarder holding each frame 40 ms each way;
//                        720p59.94-sized video (210 KB frames), 10 s after the resume (the
//                        receiver catches up on one connection while the other waits behind its
//                        closed window, its peer's kernel answering each resend)
//   paused_receiver_80ms_4s
//                        the same stopped for 4 s
//   lossy_audio          two namespaces through a bridge that drops 20 % of packets and holds each
//                        20 ms each way, 720p59.94-sized video beside 10 ms audio frames; the audio
//                        sender's trace around its first connection that waits half a second
//                        for an acknowledgment (at a few per cent of loss the kernel's recovery
//                        mends nearly every loss without its retransmission timer, and such a wait
//                        may take many minutes to come; LOSS, DELAY_MS and RUN_SECONDS in the
//                        environment change the share lost, the delay each way and the longest
//                        wait for it)
//   outages              two namespaces, three outages of the whole path of 0.8 s, 2.5 s apart;
//                        200 KB at 59.94
//   slow_dial            two namespaces through a bridge that holds the dial 250 ms each way
//                        while the dial-back's path stays short; 20 KB at 59.94
//   half_open            two namespaces through a bridge that drops every segment of the dial
//                        for good; 20 KB at 59.94
//   half_open_100ms      the same through a bridge that holds each frame 50 ms each way
//   half_open_200ms      the same, 100 ms each way
//   thin_lossy_200ms     two namespaces through a bridge that drops 5 % of packets and holds each
//                        100 ms each way, one stream of 200 B every 20 ms for a minute; the trace
//                        around the longest wait for a cumulative acknowledgment, while the peer's
//                        kernel answers with selective ones
//
// Usage: bench_multi_tcp_judge_traces DIRECTORY [case ...]   (no directory: prints this and exits)
//        bench_multi_tcp_judge_traces --replay FILE ...     what this build's judge says of each
//                                                          trace: the first connection it gives
//                                                          up or closes, if any
#include <climits>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/ack_waits.h"
#include "support/eventually.h"
#include "support/judge_trace.h"
#include "support/lossy_bridge.h"
#include "support/message_stream.h"
#include "support/network_namespace.h"
#include "support/receiver_process.h"
#include "support/tcp_proxy.h"
#include "support/udp_streams.h"
#include "transport/tcp_receive.h"
#include "transport/tcp_send.h"

namespace {

using namespace std::chrono_literals;
using ZAV_tcp::receive;
using sender_type = ZAV_tcp::send;
using zav::test::judge_trace_recorder;
using zav::test::message_stream;
using zav::test::timed_destination;

constexpr sender_type::frame_duration_t every_10_ms{1, 100}, video_frame{1001, 60000}, audio_frame{480, 48000};
constexpr int64_t second = 1'000'000'000;

bool save(const std::string& path, zav::test::judge_trace trace, const std::string& about) {
  trace.comments.insert(trace.comments.begin(), about);
  const bool ok = zav::test::write_judge_trace(path, trace);
  std::printf("%s: %zu events%s\n", path.c_str(), trace.events.size(), ok ? "" : " (not written)");
  return ok;
}

bool connected(sender_type& sender) {
  return !sender.failed() && zav::test::eventually([&] { return sender.connection_count() == 2; }, 20s);
}

// The dial goes through a relay; the relay stops reading it for good.
bool relay_stall(const std::string& path, int relay_buffer, const std::string& about) {
  timed_destination destination;
  receive receiver({}, &destination);
  zav::test::tcp_proxy relay(receiver.port(), relay_buffer);
  sender_type::config_type config;
  config.address = asio::ip::make_address("127.0.0.1");
  config.port = relay.port();
  config.wait = 2'500'000;
  sender_type sender(config);
  judge_trace_recorder recorder(sender);
  if (!connected(sender)) return false;
  message_stream stream(sender, 1000, every_10_ms);
  std::this_thread::sleep_for(2s);
  recorder.mark("fault");
  relay.stall();
  zav::test::eventually([&] { return sender.given_up_count() > 0; }, 10s);
  std::this_thread::sleep_for(500ms);
  stream.stop();
  return save(path, recorder.take("fault", 1 * second, 5 * second), about);
}

std::string self_path() {
  char self[PATH_MAX] = {};
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  return length > 0 ? std::string(self) : std::string();
}

// A receiver in a process of its own that the recording stops and resumes: on loopback, or
// between two namespaces through the forwarder (`bridge`; `where` says which), one message of
// `default_bytes` each `frame`, stopped for `default_pause_ms` and watched for `after` past the
// resume. Runs until the sender gives a connection up, RUNS times at most (1 unless the
// environment says), and keeps the last run.
bool paused_receiver(const std::string& path, const zav::test::lossy_bridge* bridge, const char* where,
                     size_t default_bytes, sender_type::frame_duration_t frame = every_10_ms,
                     std::chrono::seconds after = 2s, int default_pause_ms = 1500) {
  const size_t bytes =
      std::getenv("MESSAGE_BYTES") ? std::strtoul(std::getenv("MESSAGE_BYTES"), nullptr, 10) : default_bytes;
  const int pause_ms = std::getenv("PAUSE_MS") ? std::atoi(std::getenv("PAUSE_MS")) : default_pause_ms;
  const int runs = std::getenv("RUNS") ? std::max(1, std::atoi(std::getenv("RUNS"))) : 1;
  for (int run = 1; run <= runs; ++run) {
    zav::test::receiver_process receiver({self_path(), "--receiver"}, bridge ? bridge->b.name() : "");
    if (receiver.port() == 0) return false;
    std::unique_ptr<sender_type> sender;
    if (bridge) {
      sender = zav::test::sender_within(bridge->a, bridge->address(2), receiver.port(), 2'500'000);
    } else {
      sender_type::config_type config;
      config.address = asio::ip::make_address("127.0.0.1");
      config.port = receiver.port();
      config.wait = 2'500'000;
      sender = std::make_unique<sender_type>(config);
    }
    judge_trace_recorder recorder(*sender);
    if (!connected(*sender)) return false;
    auto stream = std::make_unique<message_stream>(*sender, bytes, frame);
    std::this_thread::sleep_for(2s);
    recorder.mark("fault");
    receiver.pause();
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    receiver.resume();
    recorder.mark("resume");
    std::this_thread::sleep_for(after);
    stream.reset();
    const uint64_t given_up = sender->given_up_count();
    std::printf("paused receiver, run %d: %llu given up\n", run, static_cast<unsigned long long>(given_up));
    if (given_up == 0 && run < runs) continue;
    char about[300];
    std::snprintf(about, sizeof about, "a receiver process %s stopped for %d ms and resumed; %zu B every %.2f ms",
                  where, pause_ms, bytes, 1000.0 * frame.numerator / frame.denominator);
    return save(path, recorder.take("fault", 1 * second, pause_ms * 1'000'000LL + after.count() * second), about);
  }
  return false;
}

struct bridged_stream {
  std::unique_ptr<zav::test::lossy_bridge> bridge;
  timed_destination destination;
  std::unique_ptr<receive> receiver;
  std::unique_ptr<sender_type> sender;

  bridged_stream(int net, double loss, std::chrono::microseconds delay, std::chrono::microseconds slow_dial = 0us)
      : bridge(std::make_unique<zav::test::lossy_bridge>(net, loss, delay, 1)) {
    receiver = bridge->b.within([&] { return std::make_unique<receive>(receive::config_type{}, &destination); });
    if (slow_dial.count() != 0) bridge->slow_port(receiver->port(), slow_dial);
    sender = zav::test::sender_within(bridge->a, bridge->address(2), receiver->port(), 5'000'000);
  }
  ~bridged_stream() {
    sender.reset();
    receiver.reset();
  }
};

bool lossy_audio(const std::string& path) {
  // Before the senders: their judge observers use them until they go.
  std::atomic<bool> seen{false};
  std::atomic<judge_trace_recorder*> recording{nullptr};
  std::atomic<int64_t> longest{0};
  std::atomic<int> deepest{0};
  const double loss = std::getenv("LOSS") ? std::atof(std::getenv("LOSS")) : 0.2;
  const auto delay = std::chrono::milliseconds(std::getenv("DELAY_MS") ? std::atoi(std::getenv("DELAY_MS")) : 20);
  const auto limit = std::chrono::seconds(std::getenv("RUN_SECONDS") ? std::atoi(std::getenv("RUN_SECONDS")) : 600);
  bridged_stream video(201, loss, delay);
  timed_destination audio_destination;
  auto audio_receiver =
      video.bridge->b.within([&] { return std::make_unique<receive>(receive::config_type{}, &audio_destination); });
  auto audio = zav::test::sender_within(video.bridge->a, video.bridge->address(2), audio_receiver->port(), 5'000'000);
  // The event: a connection that has waited half a second for an acknowledgment.
  judge_trace_recorder recorder(*audio, [&](const sender_type::judge_event& e) {
    using ZAV_tcp::tcp_details::connection_state;
    judge_trace_recorder* const r = recording.load();
    if (e.look) {
      for (const auto& c : *e.look) deepest = std::max<int>(deepest, c.kernel.backoff);
      return;
    }
    if (e.verdict.state == connection_state::recovering || e.verdict.state == connection_state::silent)
      longest = std::max(longest.load(), e.verdict.for_ns);
    if (seen || !r) return;
    if ((e.verdict.state == connection_state::recovering || e.verdict.state == connection_state::silent) &&
        e.verdict.for_ns >= ZAV_tcp::tcp_details::connection_judge::silent_limit_ns) {
      seen = true;
      r->mark("fault");
    }
  });
  recording = &recorder;
  if (!connected(*video.sender) || !connected(*audio)) return false;
  message_stream video_stream(*video.sender, 210'000, video_frame);
  message_stream audio_stream(*audio, 1952, audio_frame);
  const bool found = zav::test::eventually([&] { return seen.load(); }, limit);
  std::this_thread::sleep_for(3s);
  audio_stream.stop();
  video_stream.stop();
  std::printf("lossy audio: %s (the longest %lld ms, the deepest back-off %d); %llu given up\n",
              found ? "a wait of half a second seen" : "none seen", static_cast<long long>(longest / 1'000'000),
              deepest.load(), static_cast<unsigned long long>(audio->given_up_count()));
  if (!found) return false;
  char about[320];
  std::snprintf(about, sizeof about,
                "two namespaces through a bridge that drops %g %% of packets and holds each %lld ms each way: 10 ms "
                "audio frames of 1952 B beside 210 KB video at 59.94, around the first audio connection that waited "
                "half a second for an acknowledgment",
                loss * 100, static_cast<long long>(delay.count()));
  const bool ok = save(path, recorder.take("fault", 2 * second, 3 * second), about);
  audio.reset();
  audio_receiver.reset();
  return ok;
}

bool outages(const std::string& path) {
  zav::test::network_namespace sending, receiving;
  const std::string link = zav::test::connect_namespaces(sending, "10.202.0.1/24", receiving, "10.202.0.2/24").first;
  timed_destination destination;
  auto receiver = receiving.within([&] { return std::make_unique<receive>(receive::config_type{}, &destination); });
  auto sender = zav::test::sender_within(sending, "10.202.0.2", receiver->port(), 5'000'000);
  judge_trace_recorder recorder(*sender);
  if (!connected(*sender)) return false;
  message_stream stream(*sender, 200'000, video_frame);
  std::this_thread::sleep_for(2s);
  recorder.mark("fault");
  for (int i = 0; i < 3; ++i) {
    sending.run("ip link set " + link + " down");
    std::this_thread::sleep_for(800ms);
    sending.run("ip link set " + link + " up");
    std::this_thread::sleep_for(1700ms);
  }
  std::this_thread::sleep_for(1s);
  stream.stop();
  std::printf("outages: %llu given up\n", static_cast<unsigned long long>(sender->given_up_count()));
  const bool ok = save(path, recorder.take("fault", 1 * second, 9 * second),
                       "two namespaces, three outages of the whole path of 0.8 s, 2.5 s apart; 200 KB at 59.94");
  sender.reset();
  return ok;
}

bool slow_dial(const std::string& path) {
  bridged_stream path_(203, 0, 0us, 250ms);
  judge_trace_recorder recorder(*path_.sender);
  if (!connected(*path_.sender)) return false;
  message_stream stream(*path_.sender, 20'000, video_frame);
  std::this_thread::sleep_for(1s);
  recorder.mark("fault");
  std::this_thread::sleep_for(4s);
  stream.stop();
  std::printf("slow dial: %llu given up\n", static_cast<unsigned long long>(path_.sender->given_up_count()));
  return save(path, recorder.take("fault", 1 * second, 4 * second),
              "two namespaces through a bridge that holds the dial 250 ms each way beside a short dial-back; "
              "20 KB at 59.94");
}

bool half_open(const std::string& path, std::chrono::milliseconds delay) {
  bridged_stream path_(204, 0, delay);
  judge_trace_recorder recorder(*path_.sender);
  if (!connected(*path_.sender)) return false;
  message_stream stream(*path_.sender, 20'000, video_frame);
  std::this_thread::sleep_for(2s);
  recorder.mark("fault");
  path_.bridge->drop_flow(path_.sender->port(), path_.receiver->port());
  zav::test::eventually([&] { return path_.sender->given_up_count() > 0; }, 20s);
  std::this_thread::sleep_for(500ms);
  stream.stop();
  std::printf("half open, %lld ms each way: %llu given up\n", static_cast<long long>(delay.count()),
              static_cast<unsigned long long>(path_.sender->given_up_count()));
  std::string about = "two namespaces through a bridge that drops every segment of the dial for good";
  if (delay.count() != 0) about += ", holding each frame " + std::to_string(delay.count()) + " ms each way";
  return save(path, recorder.take("fault", 1 * second, 3 * second), about + "; 20 KB at 59.94");
}

bool thin_lossy(const std::string& path) {
  zav::test::ack_waits waits;  // before the sender: its judge observer uses it until the sender goes
  zav::test::lossy_bridge bridge(208, 0.05, 100ms, 1);
  timed_destination destination;
  auto receiver = bridge.b.within([&] { return std::make_unique<receive>(receive::config_type{}, &destination); });
  auto sender = zav::test::sender_within(bridge.a, bridge.address(2), receiver->port(), 10'000'000);
  judge_trace_recorder recorder(*sender, [&](const sender_type::judge_event& e) {
    if (e.look) waits.look(e.now_ns, *e.look);
  });
  if (!connected(*sender)) return false;
  const int seconds = std::getenv("RUN_SECONDS") ? std::atoi(std::getenv("RUN_SECONDS")) : 60;
  message_stream stream(*sender, 200, {1, 50});
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stream.stop();
  std::this_thread::sleep_for(1s);
  std::printf("thin lossy stream: the longest wait for a cumulative acknowledgment %lld ms, %llu of half a second or "
              "more; %llu given up\n",
              static_cast<long long>(waits.longest_ns() / 1'000'000),
              static_cast<unsigned long long>(waits.over_half_second()),
              static_cast<unsigned long long>(sender->given_up_count()));
  if (waits.longest_ns() == 0) return false;
  recorder.mark("fault", waits.longest_from_ns());
  const bool ok = save(path, recorder.take("fault", 2 * second, 3 * second),
                       "two namespaces through a bridge that drops 5 % of packets and holds each 100 ms each way: one "
                       "stream of 200 B every 20 ms, around its longest wait for a cumulative acknowledgment in " +
                           std::to_string(seconds) + " s");
  sender.reset();
  receiver.reset();
  return ok;
}

int replay(int count, char** paths) {
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    zav::test::judge_trace trace;
    std::string error;
    if (!zav::test::read_judge_trace(paths[i], trace, error)) {
      std::printf("%s: %s\n", paths[i], error.c_str());
      ++failures;
      continue;
    }
    const zav::test::judge_replay result = zav::test::replay_judge_trace(trace);
    const int64_t from = trace.mark("fault").value_or(0);
    if (!result.acted) {
      std::printf("%s: nothing given up in %zu verdicts\n", paths[i], result.verdicts);
      continue;
    }
    std::printf("%s: connection %llu %s at %+lld ms from the fault (%s for %lld ms; the fault struck %llu)\n", paths[i],
                static_cast<unsigned long long>(result.connection),
                result.verdict.action == ZAV_tcp::tcp_details::connection_verdict::action_type::give_up ? "given up"
                                                                                                       : "closed",
                static_cast<long long>((result.at_ns - from) / 1'000'000),
                ZAV_tcp::tcp_details::state_name(result.verdict.state),
                static_cast<long long>(result.verdict.for_ns / 1'000'000),
                static_cast<unsigned long long>(trace.struck));
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--receiver") == 0) return zav::test::serve_receiver_process();
  if (argc > 1 && std::strcmp(argv[1], "--replay") == 0) return replay(argc - 2, argv + 2);
  if (argc < 2) {
    std::printf("usage: %s DIRECTORY [case ...]: records the judge's traces (root only)\n", argv[0]);
    return 0;
  }
  const std::string directory = argv[1];
  std::vector<std::string> cases(argv + 2, argv + argc);
  const auto wanted = [&](const char* name) {
    return cases.empty() || std::find(cases.begin(), cases.end(), name) != cases.end();
  };
  int failures = 0;
  const auto run = [&](const char* name, const std::function<bool(const std::string&)>& record) {
    if (!wanted(name)) return;
    if (!record(directory + "/" + name + ".trace")) {
      std::printf("%s: not recorded\n", name);
      ++failures;
    }
  };
  run("relay_stall_64k", [](const std::string& p) {
    return relay_stall(p, 64 * 1024,
                       "loopback through a relay with a 64 KB receive buffer that stops reading the dial "
                       "for good; 1000 B every 10 ms");
  });
  run("relay_stall_default", [](const std::string& p) {
    return relay_stall(p, 0,
                       "loopback through a relay with the default receive buffer that stops reading the dial "
                       "for good; 1000 B every 10 ms");
  });
  run("paused_receiver", [](const std::string& p) { return paused_receiver(p, nullptr, "on loopback", 200'000); });
  run("paused_receiver_forwarded", [](const std::string& p) {
    const zav::test::lossy_bridge bridge(205, 0, 0us, 1);
    return paused_receiver(p, &bridge, "between two namespaces through the forwarder", 20'000);
  });
  for (const auto& [name, pause_ms] : {std::pair{"paused_receiver_80ms", 1500}, {"paused_receiver_80ms_4s", 4000}}) {
    run(name, [pause_ms](const std::string& p) {
      const zav::test::lossy_bridge bridge(207, 0, 40ms, 1);
      return paused_receiver(p, &bridge,
                             "between two namespaces through the forwarder holding each frame 40 ms each way",
                             210'000, video_frame, 10s, pause_ms);
    });
  }
  run("lossy_audio", lossy_audio);
  run("outages", outages);
  run("slow_dial", slow_dial);
  run("half_open", [](const std::string& p) { return half_open(p, 0ms); });
  run("half_open_100ms", [](const std::string& p) { return half_open(p, 50ms); });
  run("half_open_200ms", [](const std::string& p) { return half_open(p, 100ms); });
  run("thin_lossy_200ms", thin_lossy);
  return failures == 0 ? 0 : 1;
}
