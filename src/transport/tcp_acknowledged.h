// What a TCP connection's peer has acknowledged, from the kernel's connection record: the
// multi-TCP sender tells a connection whose path has stopped from one that is merely busy, one
// whose peer holds it back with a closed window, one whose peer's application has stopped reading
// it, and one on a long path; and how much more its send buffer takes, so that the sender writes
// where the bytes are taken now.
#pragma once

#include <cstdint>

namespace ZAV_tcp::tcp_details {

struct acknowledged_state {
  uint64_t bytes_acked = 0;  // bytes the peer has acknowledged since the connection opened
  // Segments sent and not yet acknowledged. A peer that closes its window acknowledges what it
  // has before it does, so a connection held back that way has none.
  bool in_flight = false;
  // Bytes written and not acknowledged: in flight, or held back by a closed window.
  bool queued = false;
  // The peer's receive window takes a segment (true when the kernel does not say).
  bool window_open = true;
  // The peer's receive window in bytes as its last acknowledgment gave it (0 when the kernel does
  // not say). What the peer's kernel takes in and its application has not read narrows it; it
  // widens back to its full width only once the application has read what the kernel holds.
  uint32_t window = 0;
  // Bytes written that wait in the send buffer unsent (0 when the kernel does not say).
  uint32_t unsent = 0;
  int64_t round_trip_ns = 0;  // the kernel's smoothed round-trip time
  // The retransmission timer's time-out now, back-off included, and the times it has run out
  // since the peer last acknowledged new bytes.
  int64_t retransmit_timeout_ns = 0;
  uint8_t backoff = 0;
  // How long ago the peer's last acknowledgment of any kind came (cumulative, duplicate or
  // selective, or an answer to a window probe or a resend), and how long ago the last segment
  // carrying data left, resends included; -1 when unknown. Both count in the kernel's ticks: an
  // answer in the same tick as a send may be its answer.
  int64_t since_last_ack_ns = -1;
  int64_t since_last_send_ns = -1;
};

// False when the socket cannot say.
bool read_acknowledged(int fd, acknowledged_state& out);

// How many bytes one write may hand the socket now and have taken whole, without waiting: what
// its send buffer has free, less the kernel's overhead per segment. At least one largest packet
// while the socket polls writable (a buffer so small that a packet never fits whole is written
// as before, in parts); none while its peer's window is closed and it holds `parked_limit` bytes
// or more, some of them unsent (their count goes to `parked_unsent`, which is 0 otherwise); the
// largest value when the socket cannot say.
int64_t send_room(int fd, int64_t parked_limit, uint32_t* parked_unsent = nullptr);

// Nothing signals that a closed window opened while the socket's buffer has room: from this call
// the socket polls writable only once fewer than `unsent` of its bytes wait unsent (the kernel has
// sent some, the window having opened) and its buffer has room, and a write takes bytes only
// while fewer than twice that wait. unsent 0: as before (the system's rule).
void wake_when_sent(int fd, uint32_t unsent);

}  // namespace ZAV_tcp::tcp_details
