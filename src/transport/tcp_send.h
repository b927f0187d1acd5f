// The sending end of the multi-TCP transport: one video or audio stream of one sender-receiver
// connection, spread over several TCP connections. The sender dials the receiver from every
// usable adapter, out of its own listening port, and accepts the receiver's dial-backs on that
// port; the packets of each message go round robin over every connection that can take them
// now, paced over seven eighths of the frame's duration when the receiver is on another machine
// (a share of that when messages wait behind it, so that a backlog drains). Only the receiver may
// join through the listener: once the first dials have settled, only from the address dialled
// and the control connection's (see admits()).
// A connection that cannot take a packet (its buffer full, or a megabyte waiting behind its
// peer's closed window) is passed over while another can, and takes packets again once it can;
// while every connection is passed over so, the sender waits until one of them sends its waiting
// bytes. Before each message, and while a write is held back, the judge (connection_judge) says
// what each connection is: one whose own path or peer has stopped while another carries (silent,
// unread, held back for good, gone) is given up and a new one dialled in its place, to the
// receiver's address that it ran to, one replacement at a time, the next later each time a
// replacement leaves soon after it joined or before it carried; so is one that ends under the
// stream (its peer closes or resets it, a write to it fails) while others go on. With none
// carrying (an outage of the whole path, a receiver that paused) all are kept, up to ten seconds
// without an acknowledgment. Each give-up, close, end and replacement goes to the log, but for
// the ends of a receiver that leaves: every connection ending at once is no fault.
//
// Calling order: construct, test failed(), make a packetize bound to it, then for each message
// packetize and call operator(); destroy the packetize and then the sender, never while a send
// call is in progress. Messages still waiting when the sender goes complete with false.
#pragma once

#include <poll.h>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/logger.h"
#include "core/network_adapters.h"
#include "transport/accept_retry.h"
#include "transport/tcp_connection_judge.h"
#include "transport/tcp_instance.h"
#include "transport/tcp_packetize.h"

namespace ZAV_tcp {

class send : public tcp_details::instance {
 public:
  using packetize = ZAV_tcp::packetize;
  using send_message_t = packetize::send_message_t;
  using message_ref = packetize::message_ref;
  using completion_type = std::function<void(bool)>;
  using subnet_t = Processing::ZAV::Plugins::Lib::network::subnet_t;

  struct config_type {
    asio::ip::address address;  // the receiver, as seen on the control connection
    uint16_t port = 0;          // the receiver's multi-TCP port
    uint32_t wait = 0;          // microseconds to wait for a first connection; 0: do not wait
    std::vector<subnet_t> adapter_filter;  // local adapters that may be used; empty: all
    // Where a connection given up, closed or replaced is logged (none: nowhere), each line
    // starting with `log_prefix` (who the stream goes to).
    std::shared_ptr<Processing::ZAV::Config::logger> logger;
    std::string log_prefix;
  };

  // A frame lasts numerator / denominator seconds; a zero field means unknown (no pacing).
  struct frame_duration_t {
    int32_t numerator = 1;
    int32_t denominator = 0;
  };

  // The listening port is the first free one from here up.
  static constexpr uint16_t first_listen_port = 7960;
  // Messages that may wait for the I/O thread; a further send call blocks.
  static constexpr uint32_t max_waiting = 3;

  // One data packet as it left, for diagnostics and tests.
  struct transmit_event {
    uint16_t sequence = 0;
    uint8_t flags = 0;
    uint64_t length = 0;
    size_t position = 0;     // the connection's place in the list
    size_t connections = 0;  // the list's length
    const void* connection = nullptr;  // identifies the connection while it is listed
    bool paced = false;
    int64_t deadline_ns = 0;  // now_ns clock; 0 when not paced
    int64_t written_ns = 0;   // when the write began
  };
  using transmit_observer = std::function<void(const transmit_event&)>;

  // What the sender's judge was shown and said, for diagnostics and tests: a look at every listed
  // connection (`look` set), or a verdict on the connection at `position` of the last look.
  struct judge_event {
    int64_t now_ns = 0;
    const std::vector<tcp_details::connection_sample>* look = nullptr;
    size_t position = 0;
    int64_t held_since_ns = tcp_details::connection_judge::not_held;
    tcp_details::connection_verdict verdict;
  };
  using judge_observer = std::function<void(const judge_event&)>;

  // Sets up the listener and starts the outgoing connections; blocks up to config.wait.
  explicit send(const config_type& config);
  // Stops the I/O thread (a transmission in progress ends at its next packet), then closes the
  // connections.
  ~send();

  bool failed() const { return failed_; }

  // Waits until a connection exists or the time has passed; false at once when failed.
  bool wait_for_connection(uint32_t microseconds);
  bool connected();

  // Queues the message for transmission; blocks while 3 messages wait already. The completion
  // runs on the I/O thread (on the destroying thread for messages never sent): true when every
  // packet went out. The message's memory must stay valid until then. Returns whether a
  // connection exists at the time of the call.
  bool operator()(const message_ref& message, frame_duration_t duration, completion_type completion);

  // The listening port, which every outgoing connection leaves from too.
  uint16_t port() const { return port_; }
  bool receiver_is_local() const { return receiver_is_local_; }
  size_t connection_count();
  // Connections given up so far because their peer acknowledged or read nothing while others' did.
  uint64_t given_up_count() const { return given_up_.load(std::memory_order_acquire); }

  // Called on the I/O thread for every packet written. Set before the first message.
  void set_transmit_observer(transmit_observer observer) { observer_ = std::move(observer); }
  // Called on the I/O thread for every look and verdict of the judge. Set before the first message.
  void set_judge_observer(judge_observer observer) { judge_observer_ = std::move(observer); }

 private:
  struct wrap_message;
  using socket_ref = std::shared_ptr<asio::ip::tcp::socket>;

  void start_accept();
  void on_accept(const asio::error_code& error, asio::ip::tcp::socket socket);
  void on_connect(const asio::error_code& error, const socket_ref& socket);
  void on_acknowledge(const asio::error_code& error, size_t bytes, const socket_ref& socket,
                      const std::shared_ptr<uint8_t[]>& header);
  // False when the connection is refused (and closed).
  bool add_connection(const socket_ref& socket);
  // Whether a connection accepted from this address may join the stream (see known_peer_).
  bool admits(const asio::ip::address& address) const;
  // Nothing is ever read from a listed connection; a read stays pending on each so that a peer
  // that closes it takes it off the list (see lose()) before packets are lost on it.
  void watch(const socket_ref& socket);
  using packet_t = packetize::packet_t;
  void transmit(wrap_message& wrap, frame_duration_t duration);
  // Writes one packet on connection j, or on the next that can take it whole now (see
  // measure_rooms), or, when that connection fails, on the next; failed connections leave the
  // list. False when none is left or when interrupted.
  bool write_on_next(packet_t* packet, size_t& j, bool paced, int64_t deadline);
  // A connection whose send buffer cannot take a largest packet whole now is passed over: the
  // stream goes on over the others, and it stays listed and takes packets again once it has room.
  // It is held back from the first time it was passed over until it next has room or its peer
  // acknowledges more, and the rules of a write held back apply meanwhile (drop_held).
  //
  // Reads every connection's room into room_, waiting until one can take `bytes` whole; j keeps
  // naming the same connection while others leave the list. False when no connection is left or
  // when interrupted.
  bool measure_rooms(uint64_t bytes, size_t& j);
  // Waits until a connection polls writable, or a connection parked behind its peer's closed
  // window (unsent_ names them) sends bytes, for recheck_ns at most; connections that report an
  // error leave the list. False when none is left or when interrupted.
  bool wait_for_room();
  // The connection at `position` was passed over: since when it has been held back (from now on
  // when it was not, or when its peer has acknowledged bytes since), after look().
  int64_t held_since(size_t position, int64_t now);
  // It took a write (or has room for one): no longer held back.
  void release(size_t position);
  // The connection at `position` is held back (see held_since): given up or closed when the judge
  // says so, as a write held back would be. True when it left the list.
  bool drop_held(size_t position, int64_t now);
  // Asked while a write to the connection at `position` is held back since `held_since_ns`: the
  // judge's verdict on it (see connection_judge::judge).
  tcp_details::connection_verdict judge_held(size_t position, int64_t held_since_ns);
  // The judge's verdict at `now` on the connection at `position` of its last look, shown to the
  // judge observer.
  tcp_details::connection_verdict judge_at(size_t position, int64_t now, int64_t held_since_ns);
  // A write on the connection at `position` failed: it leaves the list as the verdict that ended
  // the write says, or closed when the socket failed it.
  void drop_failed(size_t position, const tcp_details::connection_verdict& verdict);
  // Acts on a verdict for the connection at `position`: gives it up (a new one is dialled in its
  // place) or closes it, and logs why. True when it left the list.
  bool act_on(size_t position, const tcp_details::connection_verdict& verdict);
  // Unpaced packets go out in rounds: the next packets of every connection, laid out round robin
  // as one by one, in one gathered write per connection. Advances `packet` and `j`; false when
  // no connection is left or when interrupted. `first`: the message's first round.
  template <typename Stamp>
  bool transmit_round(packet_t*& packet, size_t& j, Stamp& stamp, bool first);
  void observe(const packet_t* packet, size_t position, bool paced, int64_t deadline, int64_t started);
  // What is known of a listed connection from when it joined (I/O thread only): its addresses,
  // read while its socket could still tell them (a reset one no longer can), and whether it
  // joined in place of one owed.
  struct joined_connection {
    const void* connection;
    asio::ip::tcp::endpoint local, remote;
    int64_t joined_ns;
    bool replacement;
    bool settled;  // a replacement that has stayed for replacement_settle_ns
  };
  const joined_connection& joined_of(const socket_ref& connection) const;
  // Takes the connection at `position` off the list (its socket closed or reset already) and
  // returns what was known of it.
  joined_connection take_off(size_t position);
  // Closes the connection at `position` and takes it off the list, with nothing owed for it.
  void remove_connection(size_t position);
  // The connection at `position` ended under the stream: its peer closed or reset it, or a write
  // to it failed. It leaves the list, and a replacement is owed for it as for one given up, unless
  // it was the last one, or its peer took nothing of it and it was no replacement (see the
  // definition). It is logged once the stream has gone on without it (see leave_window_ns).
  void lose(size_t position);
  // Before each message, the judge's verdict on every connection (see connection_judge): one
  // whose path or peer stopped leaves the list, so that the message's packets go to the others
  // rather than into its buffers, where they would be lost.
  void judge_connections();
  // Gives the judge a look at every listed connection, at most once every watch_interval_ns while
  // the list stays as it was; the judge's places are the list's until the list changes.
  void look(int64_t now);
  void give_up(size_t position);
  // Takes the connection at `position` off the list, reset (`reset`) or closed, and owes the
  // stream one dialled in its place (reopen_given_up); a replacement that leaves within
  // replacement_settle_ns of joining, or that never carried (`carried` false), counts as a failed
  // dial.
  void owe_replacement(size_t position, bool reset, bool carried = true);
  // Dials one connection in place of each owed, one at a time, while another connection is
  // being acknowledged. To the receiver's address that its forerunner ran to first, and to the
  // dialled address every other time when that is another one: a receiver whose adapter filter
  // leaves the dialled address out ends every dial there, and one that uses two addresses may
  // hold through the dialled one the two connections that one pair of addresses may have. From
  // the listening port first, as at the start, so that the receiver dials back too, and from a
  // port of the system's choice every other time to the same address (that pair of addresses and
  // ports may be held by a listed connection or by one that ended and is still closing, or be
  // what the path stopped).
  void reopen_given_up();
  // A dial made by reopen_given_up() ended; `added` when its connection joined the list.
  void reopen_ended(const socket_ref& socket, bool added);
  // The next dial waits, a second at first and twice as long each time up to eight.
  void back_off_reopening(int64_t now);
  // Logs the ends noted at least leave_window_ns ago, and waits for the others.
  void log_ends();
  uint32_t next_random();

  bool failed_ = true;
  bool receiver_is_local_ = false;
  uint16_t port_ = 0;

  std::mutex in_flight_mutex_;
  std::condition_variable in_flight_condition_;
  uint32_t in_flight_ = 0;  // messages posted whose transmission has not started

  uint16_t next_sequence_ = 0;
  uint64_t random_state_ = 1;

  // Connections are added and removed on the I/O thread only, always under the list lock; the
  // I/O thread reads the list without it.
  std::mutex list_mutex_;
  std::condition_variable list_condition_;
  std::vector<socket_ref> connections_;

  // Packets of one connection per gathered write in a round: 240 KiB, three and three quarter
  // loopback segments of 64 KiB less headers. Sixteen packets would end each write 212 bytes
  // past a fourth segment, a segment of its own that costs both ends as much as a full one;
  // four packets per write took nearly twice the segments per byte. Far below a
  // connection's send buffer (1 MiB), and never more than it has room for, so that a write never
  // waits for the receiver to take a packet that a later write of the same round carries: a
  // connection that runs ahead stops being read until the packets before its own arrive.
  static constexpr size_t round_packets_per_connection = 15;
  struct round_entry {
    packet_t* packet;
    size_t connection;  // its place in the list
    bool written;
  };
  std::vector<round_entry> round_;             // the round's packets in sequence order
  std::vector<std::vector<iovec>> gathered_;   // each connection's scatter list for the round
  struct share {
    size_t packets = 0;
    uint64_t bytes = 0;
  };
  std::vector<share> shares_;                  // each connection's share of the round
  std::vector<size_t> order_;                  // the connections in the order of their first packets
  std::vector<int64_t> room_;                  // each connection's room before the round (send_room)
  std::vector<uint32_t> unsent_;               // bytes waiting behind a parked connection's closed window
  std::vector<pollfd> polled_;                 // the list's state before a message's first round
  struct held_back {
    socket_ref connection;
    int64_t since_ns;
    uint64_t bytes_acked;  // its peer's count then
  };
  std::vector<held_back> held_;  // connections passed over for want of room (I/O thread only)
  // A connection whose peer's window is closed takes nothing more once its buffer holds this
  // much: more bytes would only wait there, and when the peer has stopped reading for good they
  // are lost with the connection, which is given up soon after as unread (see connection_judge).
  // Half of a connection's send buffer; well above what a peer that parks one of two connections
  // for two seconds, while it waits on the other, leaves there from a 5 Mbit/s stream (600 KB).
  // While every connection is parked so, the wait for room ends when one of them sends bytes.
  static constexpr int64_t parked_limit = 1 << 20;

  // The acknowledgment state is read again only after this long, unless the list has changed: the
  // rules that it serves count in tenths of a second, and a message or a round may take far less.
  static constexpr int64_t watch_interval_ns = 2'000'000;
  static_assert(tcp_details::connection_judge::unwritable_limit_ns == unwritable_limit_ns);

  tcp_details::connection_judge judge_;
  std::vector<tcp_details::connection_sample> samples_;  // the judge's last look, in list order
  int64_t looked_ns_ = 0;                                // when it was taken
  std::atomic<uint64_t> given_up_{0};
  judge_observer judge_observer_;

  // Reopening (I/O thread only). Once a connection has been given up or lost, a connection joins
  // the list only in place of one owed, so that the receiver's dial-backs do not outnumber the
  // connections the stream had.
  static constexpr int64_t reopen_wait_ns = 3'000'000'000;   // for a dial's acknowledgment
  static constexpr int64_t reopen_pause_ns = 1'000'000'000;  // after a failed dial, doubling
  static constexpr int64_t reopen_longest_pause_ns = 8'000'000'000;
  bool gave_up_ = false;
  // A connection owed: where its forerunner ran, from this machine's adapter to the receiver's.
  struct owed_place {
    asio::ip::address local, peer;
  };
  std::vector<owed_place> owed_;
  socket_ref reopening_;  // the dial under way
  int64_t reopen_started_ns_ = 0;
  int64_t next_reopen_ns_ = 0;
  // Failed dials, and replacements that left before they settled or carried.
  unsigned reopen_failures_ = 0;
  asio::ip::tcp::endpoint destination_;
  // A replacement given up or lost within this long of joining, or lost before it carried,
  // counts as a failed dial: a path that stops every new connection after a few bytes, or a
  // receiver that closes each one, would otherwise cost a connection's share of the stream, and a
  // dial, every second or two for as long as it lasts.
  static constexpr int64_t replacement_settle_ns = 5'000'000'000;
  std::vector<joined_connection> joined_;  // one for each listed connection

  // Connections given up, closed, ended and replaced go to the log, a line at most every second
  // for each.
  struct {
    std::shared_ptr<Processing::ZAV::Config::logger> logger;
    std::string prefix;
  } log_;
  static constexpr std::chrono::seconds note_interval{1};
  Processing::ZAV::Config::counted_note given_up_note_{note_interval}, closed_note_{note_interval},
      ended_note_{note_interval}, replaced_note_{note_interval};
  // A connection that ends is logged once the stream has gone on without it for this long: a
  // receiver that leaves closes every connection at once, and its owner then lets the sender go,
  // which is no fault to warn of. Those ends come within a message's time of each other.
  static constexpr int64_t leave_window_ns = 500'000'000;
  struct ended_connection {
    asio::ip::tcp::endpoint local, remote;
    bool owed;
    int64_t ended_ns;
  };
  std::vector<ended_connection> ended_;  // not logged yet, oldest first (I/O thread only)
  asio::steady_timer ended_timer_{get_io_context()};
  bool ended_timer_armed_ = false;

  tcp_details::peer_filter peers_;
  // Who may join the stream through the listener: the receiver's address and the address that this
  // sender's own dials go to (loopback for a receiver on this machine, which dials back from there
  // only). While the first dials are under way, and for `dial_back_window_ns` after the last of
  // them connected or was acknowledged, dial-backs from the receiver's other adapters may come from
  // anywhere the peer filter allows (a dial-back whose first attempt was lost comes a second
  // later); what that window let in stays only as long as its connection lasts. Nothing on the
  // wire ties a dial-back to a dial, so no address is taken for the receiver's own by when it
  // connected: a neighbour that connected in the same moment would come back whenever it likes,
  // for a share of every message or the place owed to the receiver after a give-up. So a
  // connection given up is replaced by this sender's own dial, which needs no admission, to the
  // address its forerunner ran to (one admitted before, or dialled) or to the dialled one (see
  // reopen_given_up), and that dial opens no window: a neighbour that connects meanwhile would
  // take its place.
  static constexpr int64_t dial_back_window_ns = 3'000'000'000;
  void open_dial_back_window();
  asio::ip::address known_peer_;
  asio::ip::address dialled_;
  std::atomic<int64_t> dial_back_until_ns_{0};
  asio::ip::tcp::acceptor acceptor_;
  accept_retry accept_retry_{get_io_context()};
  transmit_observer observer_;
};

}  // namespace ZAV_tcp
