// Messages back to back on one TCP connection between a sender and a receiver: the header, the
// type header and the payload of each, with nothing between them and nothing between messages.
//
// The reading side never trusts a declared size: a header is checked against the rules of the
// direction it arrives from and against size caps before anything is allocated for it. A message
// that breaks them is not read; the caller closes the connection and logs the reason.
#pragma once

#include <cstddef>
#include <cstdint>

#include "transport/message_limits.h"
#include "transport/wire_message.h"

namespace zav::reference {

// The longest piece of one gathered socket write.
constexpr size_t max_write_piece = 4096;

// Writes every byte of the pieces, in order, to a connected stream socket: pieces cut to at most
// 4096 bytes, at most IOV_MAX of them per sendmsg (without SIGPIPE), continuing after partial
// writes. An interrupted call is repeated and a full socket waited for. False on any other error:
// the connection is lost.
bool write_pieces(int fd, const scatter_list& pieces);

// Where a reader takes its bytes from.
class byte_source {
 public:
  virtual ~byte_source() = default;
  // Fills exactly n bytes; false when the stream ends or fails first.
  virtual bool read_exact(uint8_t* dst, size_t n) = 0;
};

// Reads from a connected stream socket. An interrupted call is repeated; a receive time-out of
// an idle connection waits on; an orderly close or an error is the end.
class socket_source final : public byte_source {
 public:
  explicit socket_source(int fd) : fd_(fd) {}
  bool read_exact(uint8_t* dst, size_t n) override;

 private:
  int fd_;
};

// Reads from bytes in memory.
class memory_source final : public byte_source {
 public:
  memory_source(const uint8_t* data, size_t size) : data_(data), left_(size) {}
  bool read_exact(uint8_t* dst, size_t n) override;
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
// decoder reads slightly past the end); none otherwise.
read_outcome read_message(byte_source& source, read_role role, const read_limits& limits = {});

}  // namespace zav::reference
