// Messages back to back on one TCP connection between a sender and a receiver: the header, the
// type header and the payload of each, with nothing between them and nothing between messages.
//
// The reading side never trusts a declared size: a header is checked against the rules of the
// direction it arrives from and against size caps before anything is allocated for it. A message
// that breaks them is not read; the caller closes the connection and logs the reason.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "wire/message_limits.h"
#include "wire/wire_message.h"

namespace zav::reference {

// The longest piece of one gathered socket write.
constexpr size_t max_write_piece = 4096;

// Told after every write that moved bytes, with how many it moved, so that a caller can time a
// connection's stall from its last progress rather than from the start of a long message.
struct write_progress {
  void (*moved)(void* context, size_t bytes) = nullptr;
  void* context = nullptr;
};

// Writes every byte of the pieces, in order, to a connected stream socket: pieces cut to at most
// 4096 bytes, at most IOV_MAX of them per sendmsg (without SIGPIPE), continuing after partial
// writes. An interrupted call is repeated and a full socket waited for. False on any other error:
// the connection is lost.
bool write_pieces(int fd, const scatter_list& pieces, write_progress progress = {});

// Where a reader takes its bytes from.
class byte_source {
 public:
  virtual ~byte_source() = default;
  // Fills exactly n bytes; false when the stream ends or fails first. `between_messages` is set
  // for the first bytes of a message, which a connection may wait for as long as it likes.
  virtual bool read_exact(uint8_t* dst, size_t n, bool between_messages = false) = 0;
};

// Reads from a connected stream socket. An interrupted call is repeated; an orderly close or an
// error is the end. Between messages a connection may stay idle for ever (a receive time-out
// waits on); once a message has begun, a peer that sends nothing for `idle_limit` is taken to
// be gone, so that one stopping mid-message cannot hold the reader.
class socket_source final : public byte_source {
 public:
  static constexpr std::chrono::milliseconds default_idle_limit{10'000};

  explicit socket_source(int fd, std::chrono::milliseconds idle_limit = default_idle_limit)
      : fd_(fd), idle_limit_(idle_limit) {}
  bool read_exact(uint8_t* dst, size_t n, bool between_messages = false) override;

 private:
  int fd_;
  std::chrono::milliseconds idle_limit_;
};

// Reads from bytes in memory.
class memory_source final : public byte_source {
 public:
  memory_source(const uint8_t* data, size_t size) : data_(data), left_(size) {}
  bool read_exact(uint8_t* dst, size_t n, bool between_messages = false) override;
  size_t remaining() const { return left_; }

 private:
  const uint8_t* data_;
  size_t left_;
};

// Whose messages a connection reads: a receiver reads a sender's video, audio and metadata; a
// sender reads only a receiver's metadata.
enum class read_role { from_sender, from_receiver };

// The caps, by default those of message_limits.h.
struct read_limits {
  uint32_t max_type_header = zav::reference::max_type_header;
  uint32_t max_metadata_text = zav::reference::max_metadata_text;
  uint32_t max_metadata_payload = zav::reference::max_metadata_payload;
  uint32_t max_media_payload = zav::reference::max_media_payload;
};

// Why a header must not be read, or null when it may.
const char* check_header(const wire_header& header, read_role role, const read_limits& limits);

enum class read_status {
  message,  // a whole message was read
  closed,   // the stream ended or failed
  refused,  // the header broke a rule or a cap; nothing more was read
};

struct read_outcome {
  read_status status;
  // With status message: the caller's reference.
  wire_message* message = nullptr;
  // With status refused: why, for the log line of the closing connection.
  const char* reason = nullptr;
};

// Reads the next message. A receiver's messages get 32 bytes of payload slack for video (the
// decoder reads slightly past the end); none otherwise. Storage grows with the bytes that have
// arrived (never more than read_ahead_bytes, or what has arrived, beyond them), so a declared size
// costs nothing until its bytes come.
constexpr size_t read_ahead_bytes = 1u << 20;
read_outcome read_message(byte_source& source, read_role role, const read_limits& limits = {});

}  // namespace zav::reference
