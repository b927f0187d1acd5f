/*
 * Sends one stream's messages over UDP to a multicast group or one unicast receiver. For a
 * receiver on another machine, set-up binds a probe socket per adapter and sends probes; each echo
 * from an accepted address opens a connected data socket for that path, while a group or a
 * receiver on this machine gets one data socket at once. Callers fill a bounded queue that one
 * sending thread, started by the first message, drains: it spreads each message's groups over the
 * data sockets, or sends from the default socket while there are none, sizes send buffers and
 * calls completions. sockets_mutex_ keeps probe handlers adding paths apart from that thread.
 */
#include "transport/udp_send.h"

#include <asio/ip/multicast.hpp>
#include <asio/post.hpp>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <random>
#include <stdexcept>

#include "core/io_device.h"
#include "core/thread_attributes.h"
#include "transport/udp_group_batch.h"

namespace ZAV_multicast {
namespace {

namespace network = Processing::ZAV::Plugins::Lib::network;

constexpr int send_io_threads = 1;
constexpr int send_io_priority = -50;
// Messages in a row whose share stays below the low mark before the send buffers shrink to fit the
// smaller share.
constexpr uint32_t shrink_after = 120;
constexpr int probe_write_wait_ms = 100;

// Sends one probe; a socket that is not writable is waited for, any other error ends the send.
bool send_probe(int fd, const asio::ip::udp::endpoint& destination, uint32_t stream_id) {
  uint8_t probe[udp_header_size];
  make_probe(probe, stream_id);
  // Three tries; after a busy or interrupted send it waits up to probe_write_wait_ms for the
  // socket to turn writable, and the poll result goes unchecked because the next sendto decides.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (::sendto(fd, probe, sizeof probe, MSG_NOSIGNAL, destination.data(),
                 static_cast<socklen_t>(destination.size())) >= 0) {
      return true;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    pollfd writable{fd, POLLOUT, 0};
    ::poll(&writable, 1, probe_write_wait_ms);
  }
  return false;
}

asio::ip::address wildcard_of(const asio::ip::udp::endpoint& destination) {
  if (destination.address().is_v6()) return asio::ip::address_v6::any();
  return asio::ip::address_v4::any();
}

bool is_ipv4_wildcard(const asio::ip::address& address) {
  return address.is_v4() && address.to_v4() == asio::ip::address_v4::any();
}

}  // namespace

void send_buffer_sizing::update(uint32_t share) {
  const auto scaled = [share](uint64_t percent) {
    // Clamped to INT_MAX because high ends up as an int socket option.
    return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{share} * percent / 100, INT_MAX));
  };
  // Grows at once, shrinks late: a share of 100000 sets low 75000 and high 150000; a share of
  // 160000 then exceeds high and moves them to 120000 and 240000, while shares from low up to high
  // change nothing.
  if (high < share) {
    low = scaled(75);
    high = scaled(150);
    below = 0;
  } else if (share >= low) {
    below = 0;
  } else if (++below == shrink_after) {
    below = 0;
    low = scaled(75);
    high = scaled(150);
  }
}

send::send(const config_unicast_type& config) : send(config, 0) {}

send::send(const config_multicast_type& config) : send(config, config.hops) {}

send::send(const config_unicast_type& config, int32_t hops)
    : device_(hops > 255
                  ? throw std::out_of_range("multicast hops value out of range")
                  : std::make_unique<details::device::instance>(send_io_threads, send_io_priority)),
      destination_(config.address, config.port),
      adapter_filter_(config.adapter_filter),
      stream_id_(config.stream_id) {
  // Paired with remove_user at the end of the destructor, after the queue has been emptied.
  copy_pool_.add_user();
  default_socket_ = std::make_unique<socket>(device_->get_io_context());
  failed_ = !set_up(hops);
}

send::~send() {
  // Closing a probe socket ends its pending receive with an error; wait for all of them.
  for (const auto& probe : probe_sockets_) {
    // Each close is posted to the I/O context that runs the probe handlers; the pending receive
    // then ends with an error and counts itself off.
    asio::post(device_->get_io_context(), [probe] {
      std::error_code ignored;
      probe->udp.shutdown(asio::socket_base::shutdown_both, ignored);
      probe->udp.close(ignored);
    });
  }
  {
    std::unique_lock lock(receive_count_mutex_);
    // pending_receives_ is lowered by one per started probe receive and raised by one when a
    // receive ends with an error, so zero means no handler can still open a data socket or touch
    // this object.
    receive_count_condition_.wait(lock, [this] { return pending_receives_ == 0; });
  }

  if (thread_started_.load()) {
    // The empty item is the stop marker; data sockets are closed only after the sending thread
    // that writes to them has returned.
    enqueue({});
    thread_.join();
  }

  std::error_code ignored;
  for (const auto& data : data_sockets_) {
    data->udp.shutdown(asio::socket_base::shutdown_both, ignored);
    data->udp.close(ignored);
  }
  default_socket_->udp.shutdown(asio::socket_base::shutdown_both, ignored);
  default_socket_->udp.close(ignored);

  // Whatever is left in the queue is dropped without its completion being called.
  queued_item left;
  while (queue_.pop(left)) left = {};
  copy_pool_.remove_user();
  device_->stop();
}

bool send::set_up(int32_t hops) {
  std::vector<network::network_adapter_t> adapters = network::enumerate_adapters(false);
  if (!adapter_filter_.empty()) adapters = network::filter_adapters_by_subnets(adapters, adapter_filter_);
  adapters = network::select_preferred_adapters(adapters);
  for (const auto& adapter : adapters) {
    if (adapter.address.is_v4() && adapter.netmask.is_v4()) own_subnets_.push_back({adapter.address, adapter.netmask});
  }

  bool probe_path = false;
  if (destination_.address().is_multicast()) {
    // A group with no usable adapter is sent without parity.
    if (adapters.empty()) parity_ = false;
  } else {
    // A receiver on this machine is reached through the loopback interface, without parity.
    if (network::address_on_adapters(destination_.address(), adapters)) {
      // A receiver on this machine is addressed through loopback, keeping its port.
      destination_ = {asio::ip::address_v4::loopback(), destination_.port()};
    }
    if (destination_.address().is_loopback()) {
      parity_ = false;
    } else {
      // When adapters share a hardware address, or none were found, one probe socket on the
      // wildcard address leaves the path to routing.
      if (network::adapters_share_hardware_address(adapters) || adapters.empty()) {
        network::network_adapter_t wildcard;
        wildcard.address = wildcard_of(destination_);
        adapters = {wildcard};
      } else {
        // Otherwise each adapter probes from its own address, without the loopback adapter.
        std::erase_if(adapters, [](const network::network_adapter_t& adapter) {
          return adapter.address == asio::ip::address(asio::ip::address_v4::loopback());
        });
      }
      probe_path = true;
    }
  }

  std::error_code error;
  default_socket_->udp.open(destination_.protocol(), error);
  if (error) return false;
  // Only the multicast constructor passes hops; unicast keeps the system default.
  if (hops > 0) default_socket_->udp.set_option(asio::ip::multicast::hops(hops), error);

  // Without probing, the one data socket is opened from the default socket toward the destination.
  if (!probe_path) return open_data_socket(default_socket_->udp, destination_);
  return set_up_probe_sockets(adapters);
}

bool send::set_up_probe_sockets(const std::vector<network::network_adapter_t>& adapters) {
  for (const auto& adapter : adapters) {
    auto probe = std::make_shared<socket>(device_->get_io_context());
    std::error_code error;
    probe->udp.open(destination_.protocol(), error);
    if (error) continue;
    bool bound = false;
    // Ports from first_probe_port upward are tried until one is free; an error other than address
    // in use ends the search, and then the system picks a port.
    for (uint32_t port = first_probe_port; port <= 65535 && !bound; ++port) {
      probe->udp.bind({adapter.address, static_cast<uint16_t>(port)}, error);
      bound = !error;
      if (error && error != asio::error::address_in_use) break;  // no other port will do better
    }
    if (!bound) {
      probe->udp.bind({adapter.address, 0}, error);
      bound = !error;
    }
    if (!bound) continue;

    const bool first = send_probe(probe->udp.native_handle(), destination_, stream_id_);
    const bool second = send_probe(probe->udp.native_handle(), destination_, stream_id_);
    // An adapter whose two probes both failed to send gets no probe socket.
    if (!first && !second) continue;
    {
      std::lock_guard lock(receive_count_mutex_);
      // Counted down before the receive starts so that the destructor waits for its end; the
      // handler's count up on error balances it.
      --pending_receives_;
    }
    probe_sockets_.push_back(probe);
    start_probe_receive(probe.get());
  }
  return !probe_sockets_.empty();
}

void send::start_probe_receive(socket* probe) {
  probe->udp.async_receive_from(
      asio::buffer(probe->echo, sizeof probe->echo), probe->echo_source,
      [this, probe](const std::error_code& error, size_t length) {
        if (error) {
          std::lock_guard lock(receive_count_mutex_);
          if (++pending_receives_ == 0) receive_count_condition_.notify_all();
          return;
        }
        // Every accepted echo asks for a path; an existing pair of local address and peer is found
        // again rather than duplicated.
        if (is_probe_of(probe->echo, length, stream_id_) && echo_accepted(probe->echo_source)) {
          open_data_socket(probe->udp, probe->echo_source);
        }
        start_probe_receive(probe);
      });
}

bool send::echo_accepted(const asio::ip::udp::endpoint& source) const {
  // The stream id travels in clear, so an echo proves nothing about who sent it: only the
  // receiver's own address and the networks this machine is directly on may open paths.
  if (source.address() == destination_.address()) return true;
  // An IPv6 source other than the destination itself is never accepted, since own_subnets_ holds
  // IPv4 subnets only.
  if (!source.address().is_v4()) return false;
  return std::any_of(own_subnets_.begin(), own_subnets_.end(), [&](const subnet_t& subnet) {
    return network::subnet_contains(subnet, source.address());
  });
}

bool send::open_data_socket(asio::ip::udp::socket& base, const asio::ip::udp::endpoint& target) {
  // The sending thread holds the same mutex for each whole message, so a path never appears
  // halfway through one.
  std::lock_guard lock(sockets_mutex_);
  std::error_code error;
  asio::ip::address local = base.local_endpoint(error).address();
  // A failure to read the local address is treated as the IPv4 wildcard.
  if (error) local = asio::ip::address_v4::any();

  for (const auto& data : data_sockets_) {
    std::error_code peer_error;
    const auto peer = data->udp.remote_endpoint(peer_error);
    if (!peer_error && data->path_local == local && peer == target) return true;
  }
  // Past max_data_paths an echo opens nothing and false is returned.
  if (data_sockets_.size() >= max_data_paths) return false;

  auto data = std::make_shared<socket>(device_->get_io_context());
  data->path_local = local;
  data->udp.open(destination_.protocol(), error);
  if (error) return false;
  // The data socket sends from the address the probe used, with a system-chosen port; an IPv4
  // wildcard needs no bind.
  if (!is_ipv4_wildcard(local)) {
    data->udp.bind({local, 0}, error);
    if (error) return false;
  }
  asio::ip::multicast::hops hops;
  base.get_option(hops, error);
  // Multicast hops are carried over only when the base socket reports a nonzero value.
  if (!error && hops.value() != 0) data->udp.set_option(hops, error);
  // Connecting fixes the peer, so sends need no address and remote_endpoint identifies the path.
  data->udp.connect(target, error);
  if (error) return false;
  data_sockets_.push_back(std::move(data));
  return true;
}

size_t send::probe_socket_count() const { return probe_sockets_.size(); }

int send::multicast_hops() const {
  asio::ip::multicast::hops hops;
  std::error_code ignored;
  default_socket_->udp.get_option(hops, ignored);
  return hops.value();
}

std::vector<std::pair<asio::ip::udp::endpoint, asio::ip::udp::endpoint>> send::data_paths() const {
  std::lock_guard lock(sockets_mutex_);
  std::vector<std::pair<asio::ip::udp::endpoint, asio::ip::udp::endpoint>> paths;
  for (const auto& data : data_sockets_) {
    std::error_code ignored;
    paths.emplace_back(data->udp.local_endpoint(ignored), data->udp.remote_endpoint(ignored));
  }
  return paths;
}

bool send::operator()(std::shared_ptr<send_message_t> message, std::pair<int, int>,
                      completion_type completion) {
  // An empty message is the sending thread's stop marker: a caller cannot queue one.
  if (!message || message->group_count == 0) {
    // A rejected message still gets its completion, with false.
    if (completion) completion(false);
    return false;
  }
  // exchange starts the thread once, on the first accepted message.
  if (!thread_started_.exchange(true)) thread_ = std::thread([this] { send_main(); });
  enqueue({std::move(completion), std::move(message)});
  return true;
}

bool send::operator()(buffer_source_t& source, std::pair<int, int> frame_duration,
                      completion_type completion) {
  struct copy_header {
    completion_type completion;
    size_t size;
  };
  // The data starts on a 16-byte boundary after the header: a 40-byte header takes 48 bytes.
  constexpr size_t header_bytes = (sizeof(copy_header) + 15) & ~size_t{15};
  const size_t size = source.total_size();
  void* block = copy_pool_.allocate(header_bytes + size, 8);
  auto* header = new (block) copy_header{std::move(completion), size};
  uint8_t* bytes = static_cast<uint8_t*>(block) + header_bytes;
  size_t copied = 0;
  while (copied < size) {
    const size_t n = source.read(bytes + copied, size - copied);
    if (n == 0) break;  // the source ran dry before its announced size
    // min keeps copied within size should read report more than asked.
    copied += std::min(n, size - copied);
  }
  // done is called whether or not the copy was complete.
  source.done();

  // The block holds the data the packetized message points into, so it is released only here,
  // after the caller's completion has run.
  auto finish = [pool = &copy_pool_, header, block](bool sent) {
    if (header->completion) header->completion(sent);
    header->~copy_header();
    pool->release(block);
  };
  if (size == 0 || copied < size) {
    finish(false);
    return false;
  }

  std::shared_ptr<send_message_t> message;
  {
    std::lock_guard lock(packetizer_mutex_);
    // The packetizer asks for spans by index; only (0, 0) gets the copy, so the message is built
    // from one contiguous span.
    const auto& results = packetizer_([&](size_t i, size_t j) -> udp_span {
      return i == 0 && j == 0 ? udp_span{bytes, size} : udp_span{};
    });
    message = results.front();
  }
  return (*this)(std::move(message), frame_duration, std::move(finish));
}

void send::enqueue(queued_item item) {
  // Blocks the caller while the queue is full instead of growing it.
  free_slots_.wait();
  // A free-slot token guarantees room.
  while (!queue_.push(std::move(item))) Utilities::Thread::spin_pause();
  queued_items_.post();
}

void send::send_main() {
  Utilities::Thread::set_thread_name("zav:udp-send");
  std::random_device device("default");
  // Seeds minstd_rand with a value from 1 to 2147483646.
  uint32_t seed = device() % 2147483647u;
  if (seed == 0) seed = 1;
  std::minstd_rand generator(seed);
  send_buffer_sizing sizing;

  for (;;) {
    queued_items_.wait();
    queued_item item;
    queue_.pop_claimed(item);
    // The slot is freed as soon as the item is taken, before its send, so a caller can queue the
    // next message meanwhile.
    free_slots_.post();
    if (!item.message) return;

    std::lock_guard lock(sockets_mutex_);
    // One random draw per message sets where its round robin over the paths starts.
    send_message(*item.message, sizing, static_cast<uint32_t>(generator()));
    if (item.completion) {
      try {
        item.completion(true);
      } catch (...) {
        // A failing completion must not end the stream.
      }
    }
  }
}

void send::send_message(const send_message_t& message, send_buffer_sizing& sizing, uint32_t draw) {
  const uint64_t paths = data_sockets_.size();
  // With wire_bytes 300000, 4 groups and 2 paths the message is shared by 2, giving 150000 bytes
  // per socket; 1 group over 2 paths keeps the full 300000.
  const uint64_t shared = paths == 0 ? 1 : std::min<uint64_t>(message.group_count, paths);
  const auto share = static_cast<uint32_t>(
      std::min<uint64_t>((message.wire_bytes + shared - 1) / shared, UINT32_MAX));
  sizing.update(share);

  uint32_t next = draw;
  udp_group_batch batch;
  for (const udp_group* group = message.first_group; group; group = group->next) {
    socket* target;
    const sockaddr* address = nullptr;
    socklen_t address_length = 0;
    if (paths != 0) {
      // Groups go round robin from draw + 1: draw 7 over 3 paths sends groups to paths 2, 0, 1, 2.
      next = static_cast<uint32_t>((uint64_t{next} + 1) % paths);
      target = data_sockets_[next].get();
    } else {
      target = default_socket_.get();
      address = destination_.data();
      address_length = static_cast<socklen_t>(destination_.size());
    }
    // The size last set is kept per socket, so the option is set again only when high changes.
    if (target->send_buffer_size != sizing.high) {
      std::error_code ignored;
      target->udp.set_option(asio::socket_base::send_buffer_size(static_cast<int>(sizing.high)), ignored);
      target->send_buffer_size = sizing.high;
    }
    // Each group is built with its place in the message, the stream id and the parity choice.
    batch.build(*group, sequence_, group == message.first_group, group->next == nullptr, stream_id_,
                parity_);
    // address is null for a connected data socket and the destination for the default socket.
    batch.send(target->udp.native_handle(), address, address_length, &target->segmentation);
  }
}

}  // namespace ZAV_multicast
