// Stream keys and the process's incoming-stream router.
//
// Every QUIC data stream of every sender arrives at the process's one server, on any number of
// connections. A stream names the receive transport it is meant for by its first 16 bytes, the
// stream key: the receiving side picks a 32-bit id per stream, announces it (with the server's
// port) to the sender and registers the id's key here; the sender writes the same key first on its
// stream. The router reads the first 16 bytes of every new peer stream and hands the stream to the
// key's owner, or shuts it down when nobody registered the key. A key serves one stream.
//
// Threads: the stream callbacks run on the QUIC worker, several connections at a time; the router
// mutex guards the keys and the pending streams, and a key's handler runs under it (so it must not
// add or remove keys). Lock order: a stream's callback lock, then the router mutex.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "transport/quic/device.h"
#include "transport/quic/stream.h"

namespace ZAV_quic {

// Bytes 0-3: the id in little-endian order, each byte XORed with a fixed mask; bytes 4-15: a fixed
// tail. Every instance of the system uses the same mask and tail; compared as plain bytes.
struct stream_key {
  std::array<uint8_t, 16> bytes{};
  auto operator<=>(const stream_key&) const = default;
};

stream_key make_stream_key(uint32_t id);

namespace details {

class receiver_type {
 public:
  // Takes the stream over (moves it out of the argument and opens it) or leaves it, refused; a
  // refused stream is shut down and the key stays registered for another.
  using handler_type = std::function<void(vlm_quic::stream_type&)>;

  // One new peer stream whose key is still being read.
  struct stream_incoming_type {
    vlm_quic::stream_type stream;
    uint32_t received = 0;
    std::array<uint8_t, 16> key{};
    bool refused = false;  // shut down: whatever else comes is dropped
  };

  receiver_type() = default;
  virtual ~receiver_type() = default;
  receiver_type(const receiver_type&) = delete;
  receiver_type& operator=(const receiver_type&) = delete;

  // Registers the handler for the key; a key already registered keeps its first handler.
  void add_stream_key(const stream_key& key, handler_type handler);
  void remove_stream_key(const stream_key& key);

  // The callbacks installed on the device's connections and on every pending stream.
  void on_new_stream(vlm_quic::stream_type& stream);
  uint32_t on_incoming_data(std::shared_ptr<stream_incoming_type> incoming, const uint8_t* data,
                            uint32_t length);
  void on_incoming_closed(const std::shared_ptr<stream_incoming_type>& incoming);

  // Streams whose key is still incomplete (for tests).
  size_t pending_count();

 protected:
  // Takes every pending stream out of the router, for its owner to close.
  std::vector<std::shared_ptr<stream_incoming_type>> take_pending();
  void clear_keys();

 private:
  bool remove_pending(const stream_incoming_type* incoming);

  std::mutex mutex_;
  std::map<stream_key, handler_type> keys_;
  std::vector<std::shared_ptr<stream_incoming_type>> pending_;
};

// The router of the process: installed as the device's new-stream handler.
class receiver_impl_type : public receiver_type {
 public:
  receiver_impl_type();
  // Removes the handler, closes the streams still pending, drops the keys, lets the device go.
  ~receiver_impl_type() override;

  // Without a device the router registers keys and never receives a stream.
  bool failed() const { return !device_ || device_->failed(); }

 private:
  std::shared_ptr<device_impl_type> device_;
};

// The live router, or a new one (also when its device failed).
std::shared_ptr<receiver_impl_type> get_receiver();

}  // namespace details
}  // namespace ZAV_quic
