#include "transport/quic/send.h"

#include <endian.h>
#include <time.h>

#include <cerrno>
#include <memory>
#include <random>
#include <thread>

#include "core/block_pool.h"
#include "transport/tcp_instance.h"

namespace ZAV_quic {

namespace {

namespace network = Processing::ZAV::Plugins::Lib::network;
namespace memory = Processing::ZAV::Plugins::Lib::memory;
namespace tcp_details = ZAV_tcp::tcp_details;

// The records of every packetizer come from one pool, so that a running stream allocates from the
// system only while its frames grow. Built by its first use, as the other transports' pools are, so
// that loading the library allocates nothing.
memory::block_pool& record_pool() {
  static memory::process_block_pool pool;
  return pool.get();
}

// What a data callback answers to drop everything the receiver sends.
constexpr uint32_t drop_everything = 0xFFFFFFFF;

vlm_quic::address_type from_text(const asio::ip::address& address) {
  vlm_quic::address_type parsed;
  parsed.parse(address.to_string());
  return parsed;
}

size_t pick(size_t count) {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, count - 1)(generator);
}

}  // namespace

bool send_type::choose_addresses(const config_unicast_type& config,
                                 vlm_quic::address_type& remote, vlm_quic::address_type& local) {
  const asio::ip::address receiver = tcp_details::plain_address(config.address);
  const auto machine = network::enumerate_adapters(false);
  remote = vlm_quic::address_type();
  local = vlm_quic::address_type();
  local.parse("0.0.0.0");
  if (tcp_details::is_loopback(receiver) || network::address_on_adapters(receiver, machine)) {
    remote.parse("127.0.0.1");
  } else {
    // A scoped IPv6 address has no text form that the address parser takes, and the engine dials
    // by text: such a receiver cannot be reached.
    if (receiver.is_unspecified() || (receiver.is_v6() && receiver.to_v6().scope_id() != 0))
      return false;
    remote = from_text(receiver);
    std::vector<network::network_adapter_t> candidates;
    try {
      candidates = tcp_details::usable_adapters(machine, config.subnets);
    } catch (const std::exception&) {
      candidates.clear();  // subnets that are not IPv4 match no adapter
    }
    // The adapters are IPv4: they are of no use towards an IPv6 receiver.
    if (!candidates.empty() && receiver.is_v4())
      local = from_text(candidates[pick(candidates.size())].address);
  }
  remote.set_port(config.port);
  local.set_port(0);
  return true;
}

send_type::send_type(const config_unicast_type& config)
    : slot_wait_ns_(int64_t{config.disconnect_timeout_ms != 0 ? config.disconnect_timeout_ms
                                                              : default_slot_wait_ms} *
                    1'000'000),
      device_(details::get_device()) {
  ::sem_init(&slot_released_, 0, 0);
  if (device_->failed()) return;

  vlm_quic::connection_options_type options;
  if (!choose_addresses(config, options.remote_address(), options.local_address())) return;
  options.set_encrypt(false);
  options.set_send_buffering(false);
  // One packet of each stream with data in turn: the audio of a receiver shares the connection
  // with its video, and must not wait behind a backlog of video frames.
  options.set_scheduling(vlm_quic::engine::scheduling_round_robin);
  options.set_disconnect_timeout(config.disconnect_timeout_ms);

  stream_ = vlm_quic::stream_type(device_->manager(), options);
  if (!stream_.is_open()) return;
  // Clear before the stream can report anything, so that a close or a failed key send that comes
  // at once is not overwritten.
  failed_.store(false, std::memory_order_release);
  if (!stream_.open([this] { cancel(); },
                    [](const uint8_t*, uint32_t) { return drop_everything; })) {
    failed_.store(true, std::memory_order_release);
    return;
  }
  auto key = std::make_shared<const std::array<uint8_t, 16>>(config.key.bytes);
  const void* pointer = key->data();
  const uint32_t length = static_cast<uint32_t>(key->size());
  const bool sent = stream_.send(1, &pointer, &length, [this, key](bool ok) {
    if (!ok) failed_.store(true, std::memory_order_release);
  });
  if (!sent) failed_.store(true, std::memory_order_release);
}

send_type::~send_type() {
  // Every send has completed once the close returns: no completion refers to this any more.
  stream_.close();
  stream_ = vlm_quic::stream_type();
  ::sem_destroy(&slot_released_);
  device_.reset();
}

void send_type::cancel() {
  // The post wakes a waiting send, or the next one, which then finds the transport failed; the
  // slot count no longer matters once it is.
  failed_.store(true, std::memory_order_release);
  ::sem_post(&slot_released_);
}

// False when the wait timed out or the transport failed meanwhile.
bool send_type::take_slot() {
  int32_t free = slots_.load(std::memory_order_acquire);
  while (free > 0)
    if (slots_.compare_exchange_weak(free, free - 1, std::memory_order_acq_rel)) return true;
  if (slots_.fetch_sub(1, std::memory_order_acq_rel) > 0) return true;

  // On the monotonic clock: a change of the wall clock neither cuts the wait short nor stretches
  // it.
  timespec deadline{};
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += slot_wait_ns_ / 1'000'000'000;
  deadline.tv_nsec += slot_wait_ns_ % 1'000'000'000;
  deadline.tv_sec += deadline.tv_nsec / 1'000'000'000;
  deadline.tv_nsec %= 1'000'000'000;
  for (;;) {
    if (::sem_clockwait(&slot_released_, CLOCK_MONOTONIC, &deadline) == 0) return !failed();
    if (errno == EINTR) continue;
    if (errno != ETIMEDOUT) return true;
    // Withdraw. A counter still negative means no release was meant for this waiter; otherwise
    // one happened just now and its post is (or is about to be) there. That release may be a
    // send cancelled as the connection ended at its disconnect time-out, as long as this wait.
    if (slots_.fetch_add(1, std::memory_order_acq_rel) < 0) return false;
    slots_.fetch_sub(1, std::memory_order_acq_rel);
    while (::sem_trywait(&slot_released_) != 0) std::this_thread::yield();
    return !failed();
  }
}

void send_type::release_slot() {
  if (slots_.fetch_add(1, std::memory_order_acq_rel) < 0) ::sem_post(&slot_released_);
}

bool send_type::operator()(const packetize_type::message_ref& message, std::pair<int, int>,
                           completion_type completion) {
  if (failed() || !message || message->count == 0) {
    if (completion) completion(false);
    return false;
  }
  if (!take_slot()) {
    failed_.store(true, std::memory_order_release);
    if (completion) completion(false);
    return false;
  }
  message->completion = std::move(completion);
  return stream_.send(message->count, message->pointers, message->lengths,
                      [this, message](bool ok) {
                        // Failed first: whoever is told of the failure finds the transport
                        // failed.
                        if (!ok) cancel();
                        auto done = std::move(message->completion);
                        message->completion = nullptr;
                        if (done) done(ok);
                        release_slot();
                      });
}

const std::vector<send_type::packetize_type::message_ref>& send_type::packetize_type::operator()(
    const getter_type& getter) {
  messages_.clear();
  const memory::allocator<send_message_t> allocate(&record_pool());
  for (uint64_t i = 0;; ++i) {
    const auto first = getter(i, 0);
    if (!first.first) return messages_;
    auto record = std::allocate_shared<send_message_t>(allocate);
    uint64_t total = 0;
    uint32_t count = 1;
    bool sendable = true;
    for (auto part = first; part.first; part = getter(i, count - 1)) {
      if (count == max_buffers || part.second > UINT32_MAX) {
        // Beyond what one record describes: the record stays unsendable, the remaining parts of
        // this message are skipped.
        sendable = false;
        break;
      }
      record->pointers[count] = part.first;
      record->lengths[count] = static_cast<uint32_t>(part.second);
      total += part.second;
      ++count;
    }
    if (sendable && total <= UINT32_MAX) {
      record->count = count;
      record->prefix = htole32(static_cast<uint32_t>(total));
      record->pointers[0] = &record->prefix;
      record->lengths[0] = sizeof record->prefix;
    }
    messages_.push_back(std::move(record));
  }
}

}  // namespace ZAV_quic
