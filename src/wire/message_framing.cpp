#include "wire/message_framing.h"

#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

namespace zav::reference {

namespace {

#ifndef IOV_MAX
constexpr int iov_max = 1024;
#else
constexpr int iov_max = IOV_MAX;
#endif

// Waits until the socket can take (or give) bytes, or fails; a closed or failed socket wakes the
// wait and the next call reports it. With a limit (milliseconds, -1 for none), false when the
// socket stayed quiet that long.
bool wait_for(int fd, short events, int limit_ms = -1) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int ready = poll(&p, 1, limit_ms);
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return true;  // the next call on the socket reports what is wrong
  }
}

// Reads `size` bytes into storage that grows as they arrive: `grow(room)` is asked for room for
// `room` bytes in all, at most read_ahead_bytes (or as many as have arrived) beyond them, and
// returns where the next `n` bytes go. False when the source ends first or storage runs out
// (then *out_of_storage is set).
template <typename Grow>
bool read_growing(byte_source& source, uint64_t size, Grow grow, bool* out_of_storage) {
  uint64_t done = 0;
  while (done < size) {
    const uint64_t n = std::min<uint64_t>(size - done, std::max<uint64_t>(read_ahead_bytes, done));
    uint8_t* const at = grow(done, n);
    if (!at) {
      *out_of_storage = true;
      return false;
    }
    if (!source.read_exact(at, static_cast<size_t>(n))) return false;
    done += n;
  }
  return true;
}

}  // namespace

bool write_pieces(int fd, const scatter_list& pieces, write_progress progress) {
  iovec iov[iov_max];
  size_t piece = 0;   // the first piece not yet fully written
  size_t offset = 0;  // bytes of it already written
  for (;;) {
    while (piece < pieces.size() && offset == pieces[piece].size) {
      ++piece;
      offset = 0;
    }
    if (piece == pieces.size()) return true;

    // The next batch: at most iov_max entries of at most max_write_piece bytes.
    int count = 0;
    size_t p = piece, o = offset;
    while (count < iov_max && p < pieces.size()) {
      const size_t left = pieces[p].size - o;
      if (left == 0) {
        ++p;
        o = 0;
        continue;
      }
      const size_t n = left < max_write_piece ? left : max_write_piece;
      iov[count].iov_base = const_cast<uint8_t*>(pieces[p].data + o);
      iov[count].iov_len = n;
      ++count;
      o += n;
    }

    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    const ssize_t sent = sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait_for(fd, POLLOUT);
        continue;
      }
      return false;
    }
    if (sent == 0) return false;
    if (progress.moved) progress.moved(progress.context, static_cast<size_t>(sent));

    // Move past what went out.
    size_t done = static_cast<size_t>(sent);
    while (done > 0) {
      const size_t left = pieces[piece].size - offset;
      if (done < left) {
        offset += done;
        done = 0;
      } else {
        done -= left;
        ++piece;
        offset = 0;
      }
    }
  }
}

bool socket_source::read_exact(uint8_t* dst, size_t n, bool between_messages) {
  bool idle_allowed = between_messages;
  while (n > 0) {
    // Without a limit while the connection may idle; otherwise a quiet peer is gone.
    const ssize_t got = idle_allowed || idle_limit_.count() <= 0
                            ? ::recv(fd_, dst, n, 0)
                            : ::recv(fd_, dst, n, MSG_DONTWAIT);
    if (got > 0) {
      dst += got;
      n -= static_cast<size_t>(got);
      idle_allowed = false;
      continue;
    }
    if (got == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      const int limit = idle_allowed || idle_limit_.count() <= 0
                            ? -1
                            : static_cast<int>(std::min<int64_t>(idle_limit_.count(), INT_MAX));
      if (!wait_for(fd_, POLLIN, limit)) return false;
      continue;
    }
    return false;
  }
  return true;
}

bool memory_source::read_exact(uint8_t* dst, size_t n, bool) {
  if (n > left_) {
    left_ = 0;
    return false;
  }
  if (n != 0) std::memcpy(dst, data_, n);
  data_ += n;
  left_ -= n;
  return true;
}

const char* check_header(const wire_header& header, read_role role, const read_limits& limits) {
  const wire_header h = header;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&header);
  if (role == read_role::from_receiver) {
    if (std::memcmp(bytes, "GET", 3) == 0 || std::memcmp(bytes, "POST", 4) == 0) {
      return "an HTTP request instead of a message";
    }
    if ((h.version & 0x7fff) == 0) return "message version 0";
    if (h.type != message_type_metadata) return "a receiver may send only metadata";
    if (h.type_header_size < 8 || h.type_header_size > limits.max_type_header) {
      return "type header size out of range";
    }
    if (h.payload_size > limits.max_metadata_payload) return "metadata payload too large";
    return nullptr;
  }

  // A sender's version and type-header size stand as sent: a 0 here is not a builder's "use the
  // default", and a type header shorter than its fixed part has no frame description to hand on.
  if ((h.version & 0x7fff) == 0) return "message version 0";
  // The fixed part is what the first version of each type carries: video 48, audio 24,
  // metadata 8 bytes.
  if (h.type <= message_type_metadata &&
      h.type_header_size < default_type_header_size(h.type, 1)) {
    return "type header shorter than its fixed part";
  }
  switch (h.type) {
    case message_type_metadata:
      if (h.type_header_size > limits.max_type_header) return "type header too large";
      if (h.payload_size > limits.max_metadata_payload) return "metadata payload too large";
      return nullptr;
    case message_type_video:
    case message_type_audio:
      if (h.type_header_size > uint64_t{limits.max_type_header} + limits.max_metadata_text) {
        return "type header too large";
      }
      if (h.payload_size > limits.max_media_payload) return "media payload too large";
      return nullptr;
    default:
      return "unknown message type";
  }
}

read_outcome read_message(byte_source& source, read_role role, const read_limits& limits) {
  wire_header header;
  if (!source.read_exact(reinterpret_cast<uint8_t*>(&header), sizeof header, true)) {
    return {read_status::closed};
  }
  if (const char* reason = check_header(header, role, limits)) {
    return {read_status::refused, nullptr, reason};
  }

  const uint32_t type_header_size = header.type_header_size;
  const uint32_t payload_size = header.payload_size;
  const uint32_t slack =
      role == read_role::from_sender && header.type == message_type_video ? 32 : 0;
  // A receiver's metadata always has a payload: an empty one gives the message no storage.
  if (role == read_role::from_receiver && payload_size == 0) {
    return {read_status::refused, nullptr, "no storage for the message"};
  }

  // Neither the type header nor the payload is given room before its bytes come: the declared
  // sizes may be large, and the peer may never send them.
  bool out_of_storage = false;
  std::vector<uint8_t> type_header;
  const auto grow_type_header = [&](uint64_t done, uint64_t n) -> uint8_t* {
    try {
      type_header.resize(static_cast<size_t>(done + n));
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    return type_header.data() + done;
  };
  if (!read_growing(source, type_header_size, grow_type_header, &out_of_storage)) {
    if (out_of_storage) return {read_status::refused, nullptr, "no storage for the type header"};
    return {read_status::closed};
  }

  wire_header built = header;
  built.payload_size = 0;  // the payload grows as it is read
  wire_message_ref message;
  try {
    message = wire_message_ref::adopt(wire_message::wire_message_from_header(built, 0));
  } catch (const std::bad_alloc&) {
  }
  if (!message || message->type_header_size() != type_header_size) {
    return {read_status::refused, nullptr, "no storage for the message"};
  }
  std::memcpy(message->type_header(), type_header.data(), type_header_size);
  type_header = {};

  const auto grow_payload = [&](uint64_t done, uint64_t n) -> uint8_t* {
    if (!message->reserve_payload(done + n + slack)) return nullptr;
    return message->extend_payload(static_cast<uint32_t>(n));
  };
  if (!read_growing(source, payload_size, grow_payload, &out_of_storage)) {
    if (out_of_storage) return {read_status::refused, nullptr, "no storage for the payload"};
    return {read_status::closed};
  }

  return {read_status::message, message.detach()};
}

}  // namespace zav::reference
