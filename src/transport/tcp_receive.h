// The receiving end of the multi-TCP transport: one video or audio stream of one receiver. It
// listens on one port, acknowledges the sender's connections and dials back to the sender from
// its own adapters, reads packets from every connection at once, puts the data packets back in
// sequence order, reading each payload into place in its message, and, on its thread "zav:tcp",
// hands each reassembled message to the destination (whole, through take(), where it can).
#pragma once

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/network_adapters.h"
#include "transport/accept_retry.h"
#include "transport/buffer_destination.h"
#include "transport/tcp_dial_backs.h"
#include "transport/tcp_instance.h"
#include "transport/tcp_packet_intake.h"
#include "transport/tcp_reassembly.h"

namespace ZAV_tcp {

class receive : public tcp_details::instance {
 public:
  using subnet_t = Processing::ZAV::Plugins::Lib::network::subnet_t;

  struct config_type {
    uint16_t port = 0;
    std::vector<subnet_t> adapter_filter;  // local adapters to dial back from; empty: all
    // The sender as seen on the control connection; it may connect even from outside the local
    // adapters' subnets. Unspecified: only peers inside those subnets.
    asio::ip::address peer;
    // How long a missing packet is waited for before its message is given up.
    uint32_t gap_timeout_ms = tcp_default_gap_timeout_ms;
    // Receive storage that queued and unfinished messages may hold; beyond it the queued packets
    // are dropped, as when reassembly cannot keep up.
    size_t max_pinned_bytes = tcp_details::default_max_pinned_bytes;
  };

  // Listens on the port, starts accepting and starts the "zav:tcp" thread. The destination must
  // outlive the receiver; it is called on that thread only.
  receive(const config_type& config, ZAV_multicast::buffer_destination_t* destination);
  // Stops the I/O threads, delivers the complete messages already queued, joins the thread.
  ~receive();

  // True when the port cannot be used (the owner tries another).
  bool failed() const { return failed_; }
  // The listening port; 0 when failed.
  uint16_t port() const { return failed_ ? 0 : port_; }

  // The threads that read the connections. Packets are taken in sequence order and each due
  // payload is read on its own, so a second thread would only hand the reading back and forth.
  // The dial timer and the giving up of a gap rely on there being one (see below).
  static constexpr unsigned io_threads = 1;

  // Connections that one address may open to this receiver; the sender opens one from each of
  // its adapters. Beyond it, or beyond max_connections in all, the oldest connection that has not
  // delivered a data packet yet makes room, and without one the new connection is refused. A
  // dial-back takes a place only once it has connected, by the same rule (without room it is
  // closed).
  static constexpr size_t max_connections_per_address = 4;

  // A dial-back under way carries nothing, so it holds no gap open and takes no place among the
  // connections: a sender behind a firewall that drops unanswered dials (its reopened connections
  // leave from ports nobody listens on) would otherwise keep a place, and every gap, for the two
  // minutes the system tries. It is abandoned when it has not connected within
  // dial_back_timeout_ns: one lost first attempt is tried again after a second, and the sender
  // takes a remote receiver's dial-backs from its other adapters for three seconds after its own
  // dial anyway. At most max_dial_backs_under_way are under way at once, so that a host that
  // connects in a loop cannot make the receiver hold dials without end; beyond it the oldest still
  // waiting for an answer is abandoned (a dial on a working path connects within a round trip,
  // long before it is oldest), and while every one has connected no further dial starts.
  static constexpr int64_t dial_back_timeout_ns = 3'000'000'000;
  static constexpr size_t max_dial_backs_under_way = max_connections;

  // Connections open (a dial-back once it has connected), and connections paused behind an early
  // packet.
  size_t connection_count() const { return live_connections_->load(std::memory_order_relaxed); }
  size_t parked_count();
  // Connections closed because a packet's length could not be right.
  uint64_t malformed_count() const { return malformed_.load(std::memory_order_relaxed); }
  // What reassembly did with the messages so far: delivered, dropped or refused.
  tcp_details::reassembly::counters message_counts() const;
  // Control packets read (the sender's idle markers).
  uint64_t control_count() const { return intake_.control_count(); }
  // Bytes of receive buffers and packet copies held now.
  size_t pinned_bytes() const { return intake_.pinned_bytes(); }

 private:
  struct connection;
  using connection_ref = std::shared_ptr<connection>;
  using intake_type = tcp_details::packet_intake<connection_ref>;
  using parked_packet = intake_type::parked_packet;

  void start_accept();
  void on_accept(const asio::error_code& error, asio::ip::tcp::socket socket);
  // Dials the peer back from the adapter's address for the accepted connection; called under
  // slots_mutex_, so that an eviction of the accepted connection shuts its dial-backs down.
  void dial_back(const connection_ref& accepted, const asio::ip::tcp::endpoint& peer,
                 const asio::ip::address& from);
  void on_connect(const asio::error_code& error, const connection_ref& connection);
  // A dial-back has connected (no error) or failed: it leaves the dials under way, and joins
  // the stream's connections when it connected, was not abandoned meanwhile and finds room.
  // True when it joined.
  bool join_dial_back(const asio::error_code& error, const connection_ref& connection);
  // Whether a dial-back still counted as under way has connected in the kernel already: its
  // handler waits behind the one asking, and the sender may have written on it. Takes
  // dials_mutex_.
  bool dial_back_connected();
  // The open gap's deadline has passed (the reassembly thread asks, once for each time it finds
  // it so). Gives the gap up on the I/O thread, between reads, once no connection still reading
  // holds bytes that this thread has not taken, nor carried a packet since the last look: a
  // receiver that was not run for a while (the whole process stopped, or starved of the
  // processor) finds its gaps overdue when it runs again, with the missing packets waiting in its
  // other connections. Those are taken first. A connection that never stops carrying without
  // filling the gap holds it for another time-out at most.
  void give_up_gap();
  // Arms the dial timer for the oldest dial-back under way, if any; abandons those overdue when
  // it fires. I/O thread only.
  void watch_dial_backs();
  void abandon_overdue_dial_backs();
  void on_read(const asio::error_code& error, size_t bytes, const connection_ref& connection,
               tcp_details::read_position at);
  // A connection's reading or dialling has ended: the gap it leaves may now be one that no
  // connection can fill.
  void end_connection(connection* ending);
  // Takes the whole packets of a connection's buffer (`valid` bytes from `start`), or its packet
  // read into a block, then reads on; a connection resumed on the way is taken next, without
  // recursion.
  void on_packet(connection_ref connection, tcp_details::read_position at);
  // What one handler keeps across the connections it takes: the reads made without the reactor,
  // up to inline_reads, and the time of its last read, which dates the packets taken from it and
  // those of the connections it resumes.
  struct handler_state {
    unsigned reads = 0;
    int64_t now_ns = 0;
  };
  void take_packets(const connection_ref& connection, tcp_details::read_position at,
                    std::vector<parked_packet>& resumed, handler_state& handler);
  static constexpr unsigned inline_reads = 64;
  // When every connection still reading (`ending`, if any, has just ended) waits with a packet
  // parked beyond the gap, gives the gap up at once; the connection whose packet became due goes
  // into `resumed`.
  void resume_if_stuck(connection* ending, std::vector<parked_packet>& resumed);
  // An accepted connection, counted at once, or a dial-back, counted once it has connected.
  connection_ref make_connection(asio::ip::tcp::socket socket, bool dial_back);
  // Makes room for one more connection, accepted from `peer` (or a dial-back that has connected
  // when `accepted` is false): closes the oldest idle accepted connection of that address or of
  // all when a limit is reached, with its idle dial-backs. False when there is no room. Called
  // under slots_mutex_.
  bool make_room(const asio::ip::address& peer, bool accepted);
  void evict(const connection_ref& idle);
  // Closes the connections that carried no data packet since `since_ns` and are not among
  // `waiting` (their packets parked behind the gap given up).
  void close_silent(int64_t since_ns, const std::vector<const connection*>& waiting);
  // The connections counted now (accepted, and dial-backs that joined). Takes slots_mutex_.
  std::vector<connection_ref> members();
  void reassembly_thread();

  bool failed_ = true;
  uint16_t port_ = 0;
  ZAV_multicast::buffer_destination_t* destination_;
  int64_t gap_timeout_ns_;
  std::vector<Processing::ZAV::Plugins::Lib::network::network_adapter_t> adapters_;
  tcp_details::peer_filter peers_;
  // Shared with the connections, which may outlive this object inside handlers that never ran.
  std::shared_ptr<std::atomic<size_t>> live_connections_;
  std::atomic<uint64_t> malformed_{0};
  std::atomic<uint64_t> delivered_{0}, dropped_backlog_{0}, dropped_incomplete_{0}, refused_{0};

  // The accepted connections, oldest first, for the limits above; on the I/O threads. Taken
  // before the intake lock (a connection evicted or joining changes the count under both) and
  // before dials_mutex_.
  std::mutex slots_mutex_;
  std::vector<std::weak_ptr<connection>> accepted_;
  // Every connection that has been counted, the dial-backs of an accepted connection that ended
  // too; those that ended are forgotten as others come. Under slots_mutex_.
  std::vector<std::weak_ptr<connection>> members_;

  // The packet order, under its lock, whose condition wakes the reassembly thread.
  intake_type intake_;

  // The dial-backs under way. A leaf lock: taken under slots_mutex_ and under the intake lock, and
  // nothing is locked under it.
  std::mutex dials_mutex_;
  tcp_details::dials_under_way<connection_ref> dialling_{max_dial_backs_under_way};

  asio::ip::tcp::acceptor acceptor_;
  accept_retry accept_retry_{get_io_context()};
  // The timers below are touched by the I/O thread alone, without a lock, and a gap is given up
  // between two reads only while no read handler can be half way through a connection's bytes:
  // both hold while that thread is the only one.
  static_assert(io_threads == 1, "the dial and gap timers and give_up_gap() rely on one I/O thread");
  asio::steady_timer dial_timer_{get_io_context()};
  bool dial_timer_armed_ = false;
  asio::steady_timer gap_timer_{get_io_context()};
  // Under the intake lock: a look at an overdue gap is asked for or under way (the reassembly
  // thread asks for no other meanwhile); when the looks began (-1: none yet) and when the last one
  // was, and whether it found nothing left to take.
  bool gap_check_asked_ = false;
  int64_t gap_looks_since_ = -1;
  int64_t gap_last_look_ = 0;
  bool gap_nothing_left_ = false;
  std::thread thread_;
};

}  // namespace ZAV_tcp
