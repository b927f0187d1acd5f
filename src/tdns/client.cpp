/*
 * Runs the client's connection: a strand on the instance's I/O context runs every socket
 * completion, a reconnect thread turns failures into delayed new connect attempts, and caller
 * threads only post into the strand or wait on condition variables. Each connect attempt gets a
 * generation number. Connect, read, write and timer handlers compare the number they captured with
 * generation_ and return when it has moved on, so completions on a closed socket do nothing. Reads
 * feed a nul_framer that hands each complete message to the callback, and writes drain one FIFO
 * queue one message plus its terminator at a time. error_step is the only path from a failure to
 * the reconnect thread, which posts schedule_reconnect back to the strand.
 */
#include "tdns/client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>

#include "core/task_failure.h"
#include "transport/tcp_instance.h"

namespace Processing::ZAV::tDNS::Details {

namespace {

// Bytes asked of each async_read_some; the framer prepares this much room before every read.
constexpr size_t read_window = 1024;
// Sent after every message as a separate buffer of one byte.
constexpr char terminator = '\0';

}  // namespace

// Serves both as the sender that callers use and as the TCP instance whose I/O context drives the
// socket, the strand and the timers.
class client::impl final : public sender, public ZAV_tcp::tcp_details::instance {
 public:
  impl(const asio::ip::tcp::endpoint& server, const char* hello, message_callback callback,
       reconnection_handler* owner, const client_timing& timing)
      : instance(1, 0),
        socket_(get_io_context()),
        strand_(asio::make_strand(get_io_context())),
        reconnect_timer_(get_io_context()),
        connect_timer_(get_io_context()),
        server_(server),
        timing_(timing),
        framer_(timing.max_message),
        callback_(std::move(callback)),
        hello_(hello != nullptr ? std::make_shared<std::string>(hello) : nullptr),
        owner_(owner) {
    // Returns once the reconnect thread runs and the first connect is posted; no connection exists
    // yet when the constructor ends.
    start();
  }

  ~impl() {
    // Set first so that every strand handler, the reconnect loop and any waiter see stopped() and
    // return.
    disconnecting_ = true;
    { std::lock_guard<std::mutex> lock(mutex_); }
    // The empty lock above makes sure the reconnect thread is either waiting or has not yet
    // checked its predicate, so this notify cannot fall between its check and its wait.
    reconnect_cv_.notify_all();
    connection_cv_.notify_all();
    // Joined before the I/O context stops, so no reconnect request can be posted afterwards.
    if (reconnect_thread_.joinable()) reconnect_thread_.join();
    // No handler runs after this: the socket and timers are this thread's alone.
    stop();
    reconnect_timer_.cancel();
    connect_timer_.cancel();
    if (socket_.is_open()) ZAV_tcp::tcp_details::close_socket(socket_);
  }

  // Encodes on the caller's thread and then hands the message to the strand. unwritten_ is raised
  // before the post, so wait_for_writes cannot see zero while the message is still on its way to
  // the strand.
  bool send(const std::string& text, bool raw) override {
    if (disconnecting_ || aborted_) return false;
    msg_encoder* encoder = encoder_.load();
    // Raw text, or a client with no encoder, sends the text as given; an encoder set later applies
    // only to later sends.
    auto message =
        !raw && encoder != nullptr ? encoder->encode(text) : std::make_shared<std::string>(text);
    ++unwritten_;
    asio::post(strand_, [this, message = std::move(message)]() mutable {
      enqueue_write(std::move(message));
    });
    return true;
  }

  bool connection_failed() const { return failed_; }
  const asio::ip::tcp::endpoint& remote_endpoint() const { return server_; }

  // The caller's lock is not mutex_, so on_connect's notify can come between the predicate check
  // and the wait. Waiting in wait_slice pieces bounds that miss: with the default 200 ms, a
  // connection made just before the wait is noticed at most 200 ms late.
  void wait_for_connection(std::unique_lock<std::mutex>& lock) {
    while (!connected_ && !disconnecting_ && !aborted_)
      connection_cv_.wait_for(lock, timing_.wait_slice);
    // failed_ keeps the outcome for connection_failed(); error_text_ changes only on failure and
    // so holds the last reason.
    failed_ = !connected_;
    if (failed_) {
      error_text_ =
          disconnecting_ ? "TCP connection is disconnecting" : "TCP connection was aborted";
    }
  }

  // Only marks the client stopped and wakes connection waiters; the socket stays open until
  // destruction, and each later strand handler returns on stopped().
  void abort() {
    aborted_ = true;
    connection_cv_.notify_all();
  }

  bool is_aborted() const { return aborted_; }

  // Polls every 2 ms, since unwritten_ is changed by strand handlers without any lock or
  // condition. Gives false early when the client is stopped with messages left.
  bool wait_for_writes(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (unwritten_ != 0 && !stopped()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return unwritten_ == 0;
  }

  void set_encoder(msg_encoder* encoder) { encoder_ = encoder; }

 private:
  bool stopped() const { return disconnecting_ || aborted_; }

  void start() {
    // The handshake below makes sure the reconnect thread runs before the first connect attempt is
    // posted, so even a first attempt that fails finds it there.
    reconnect_thread_ = std::thread([this] { reconnect_loop(); });
    std::unique_lock<std::mutex> lock(mutex_);
    started_cv_.wait(lock, [this] { return thread_started_.load(); });
    asio::post(strand_, [this] { connect_step(); });
    // failed_ starts true; from here on connection_failed() reports false until a
    // wait_for_connection ends without a connection.
    failed_ = false;
  }

  // Strand: one connect attempt, bounded by the connect time-out.
  void connect_step() {
    if (stopped()) return;
    // The timer and connect handlers carry this number, and a handler of an older attempt does
    // nothing.
    const uint64_t attempt = ++generation_;
    asio::error_code ignored;
    // Closes the socket left by an earlier attempt so that async_connect starts on a fresh one.
    if (socket_.is_open()) socket_.close(ignored);
    connect_timer_.expires_after(timing_.connect_timeout);
    connect_timer_.async_wait(
        asio::bind_executor(strand_, [this, attempt](const asio::error_code& ec) {
          // Acts only when this attempt is still current and unconnected; a cancelled or
          // superseded timer returns.
          if (ec || attempt != generation_ || connected_) return;
          asio::error_code ignored_close;
          socket_.close(ignored_close);  // the pending connect completes with an error
        }));
    socket_.async_connect(server_,
                          asio::bind_executor(strand_, [this, attempt](const asio::error_code& ec) {
                            on_connect(attempt, ec);
                          }));
  }

  void on_connect(uint64_t attempt, const asio::error_code& ec) {
    // A stale completion must not cancel the timer or change the state of the current attempt.
    if (attempt != generation_) return;
    connect_timer_.cancel();
    // Cleared even on failure, so that the error below does reach the reconnect thread through
    // error_step.
    connecting_ = false;
    if (stopped()) return;
    if (ec) {
      error_step(ec);
      return;
    }
    const int fd = socket_.native_handle();
    // Disables the send delay and enables keep-alive probes, the first after 60 s idle and then
    // every 10 s.
    ZAV_tcp::tcp_details::set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    ZAV_tcp::tcp_details::set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    ZAV_tcp::tcp_details::set_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, 60);
    ZAV_tcp::tcp_details::set_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, 10);
    // Messages queued for an earlier connection are not replayed: each connection starts with an
    // empty queue and a fresh framer.
    clear_writes();
    writing_ = false;
    framer_.reset();
    // Set before the hello is queued, since enqueue_write drops messages while connected_ is
    // false.
    connected_ = true;
    connection_cv_.notify_all();
    start_read(attempt);
    // A hello client resends its hello on each connection; an owned client is told only of
    // reconnections, never of the first connection.
    if (hello_) {
      enqueue_write(hello_);
    } else if (!first_attempt_ && owner_ != nullptr) {
      owner_->on_reconnected();
    }
    first_attempt_ = false;
  }

  void start_read(uint64_t attempt) {
    // Reads straight into the framer's own buffer, at most read_window bytes at a time.
    char* room = framer_.prepare(read_window);
    socket_.async_read_some(
        asio::buffer(room, read_window),
        asio::bind_executor(strand_, [this, attempt](const asio::error_code& ec, size_t n) {
          on_read(attempt, ec, n);
        }));
  }

  void on_read(uint64_t attempt, const asio::error_code& ec, size_t n) {
    if (attempt != generation_ || stopped()) return;
    if (ec) {
      error_step(ec);
      return;
    }
    // commit passes each complete message to deliver and gives false when a message grows past the
    // framer's maximum, which counts as a connection failure.
    if (!framer_.commit(n, [this](const char* text) { deliver(text); })) {
      error_step(asio::error::message_size);
      return;
    }
    // The callback may take a while, during which abort() or destruction can begin; checked again
    // before reading on.
    if (attempt != generation_ || stopped()) return;
    start_read(attempt);
  }

  // A message whose handling fails is reported and dropped; the next one is read as usual.
  void deliver(const char* text) {
    // Without a callback, messages are read and discarded.
    if (!callback_) return;
    try {
      callback_(text);
    } catch (...) {
      Utilities::Thread::report_task_failure("tdns:client", std::current_exception());
    }
  }

  // Strand: the queued messages will not be written.
  void clear_writes() {
    // Lowers unwritten_ by the queue's length, so wait_for_writes counts these messages as
    // dropped.
    unwritten_ -= write_queue_.size();
    write_queue_.clear();
    queued_bytes_ = 0;
  }

  // Strand: messages leave one after the other, each whole.
  void enqueue_write(std::shared_ptr<std::string> message) {
    // Runs on the strand for each sent message and for the hello.
    if (stopped() || !connected_) {
      --unwritten_;  // no connection: the message is lost
      return;
    }
    // Counts the terminator too: a 5-byte text takes 6 queued bytes.
    const size_t bytes = message->size() + 1;
    // The first waiting message is queued whatever its size; the limit applies only once something
    // waits. With the default 32 MiB limit and 31 MiB queued, a 2 MiB message is dropped and the
    // connection is rebuilt.
    if (!write_queue_.empty() && queued_bytes_ + bytes > timing_.max_unwritten_bytes) {
      // A peer that reads nothing while it makes us send would hold the memory for good. The
      // reconnection closes the socket before it drops what waits (the front may be in flight).
      --unwritten_;
      error_step(asio::error::no_buffer_space);
      return;
    }
    queued_bytes_ += bytes;
    write_queue_.push_back(std::move(message));
    // Only one async_write runs at a time; on_written starts the next.
    if (!writing_) write_next();
  }

  // Text and terminator go out as one gathered write, so nothing can fall between them. The text
  // stays alive because it is the queue's front, which only on_written pops.
  void write_next() {
    writing_ = true;
    const uint64_t attempt = generation_;
    const std::string& text = *write_queue_.front();
    const std::array<asio::const_buffer, 2> buffers = {asio::buffer(text),
                                                       asio::buffer(&terminator, 1)};
    asio::async_write(
        socket_, buffers,
        asio::bind_executor(strand_, [this, attempt](const asio::error_code& ec, size_t) {
          on_written(attempt, ec);
        }));
  }

  void on_written(uint64_t attempt, const asio::error_code& ec) {
    // After a newer attempt has begun, the queue belongs to the new connection and is left alone.
    if (attempt != generation_ || stopped()) return;
    if (ec) {
      clear_writes();
      writing_ = false;
      error_step(ec);
      return;
    }
    // Takes back the bytes that enqueue_write added for this message.
    queued_bytes_ -= write_queue_.front()->size() + 1;
    write_queue_.pop_front();
    --unwritten_;
    if (write_queue_.empty()) {
      writing_ = false;
    } else {
      write_next();
    }
  }

  // Strand: a failed operation asks the reconnect thread for a new connection, once per break.
  void error_step(const asio::error_code& ec) {
    // A success code does nothing.
    if (!ec) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // While the reconnect thread is already handling a break, later failures of the same
    // connection are ignored, so the owner hears of each loss once.
    if (connecting_ || reconnect_requested_) return;
    connected_ = false;
    reconnect_requested_ = true;
    reconnect_cv_.notify_all();
    if (owner_ != nullptr) owner_->on_connection_lost();
  }

  void reconnect_loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Set under mutex_, so start() cannot miss it.
    thread_started_ = true;
    started_cv_.notify_one();
    for (;;) {
      reconnect_cv_.wait(lock, [this] { return reconnect_requested_ || stopped(); });
      if (stopped()) return;
      reconnect_requested_ = false;
      // connecting_ stays set until on_connect of the next attempt, which keeps error_step from
      // asking again meanwhile.
      connecting_ = true;
      // Any connection after this counts as a reconnection for the owner's notification.
      first_attempt_ = false;
      connected_ = false;
      // The socket and queue belong to the strand, so the teardown runs there.
      asio::post(strand_, [this] { schedule_reconnect(); });
    }
  }

  // Strand: drop the broken connection and try again after the delay.
  void schedule_reconnect() {
    if (stopped()) return;
    // Advancing the generation first makes every completion on the closed socket, the in-flight
    // write included, return without touching the queue.
    ++generation_;
    asio::error_code ignored;
    if (socket_.is_open()) socket_.close(ignored);
    clear_writes();
    writing_ = false;
    // A wait still pending from before ends with an error and so does not connect; only this
    // expiry does.
    reconnect_timer_.cancel();
    reconnect_timer_.expires_after(timing_.reconnect_delay);
    reconnect_timer_.async_wait(asio::bind_executor(strand_, [this](const asio::error_code& ec) {
      if (!ec) connect_step();
    }));
  }

  // True until start() has finished.
  std::atomic<bool> failed_{true};
  std::string error_text_;  // why the last wait ended without a connection
  asio::ip::tcp::socket socket_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::steady_timer reconnect_timer_;
  asio::steady_timer connect_timer_;
  const asio::ip::tcp::endpoint server_;
  const client_timing timing_;
  // Holds the bytes of the message being received across reads; its limit is timing.max_message.
  nul_framer framer_;
  const message_callback callback_;

  std::atomic<bool> connected_{false};
  std::atomic<bool> connecting_{false};
  std::atomic<bool> reconnect_requested_{false};
  std::atomic<bool> disconnecting_{false};
  std::atomic<bool> thread_started_{false};
  // True until the first connection is made or a reconnection is requested.
  std::atomic<bool> first_attempt_{true};
  std::atomic<bool> aborted_{false};

  // Guards the reconnect request and the start-up handshake.
  std::mutex mutex_;
  std::condition_variable connection_cv_;
  std::condition_variable reconnect_cv_;
  std::condition_variable started_cv_;
  std::thread reconnect_thread_;

  // Null in the owned form; shared so that each connection queues the same string.
  const std::shared_ptr<std::string> hello_;
  // Null in the hello form.
  reconnection_handler* const owner_;
  // Atomic because set_encoder and send may run on different caller threads.
  std::atomic<msg_encoder*> encoder_{nullptr};

  // Strand only: the current connection's number (completions of older ones are ignored) and
  // the messages waiting to be written, the front one being written while writing_ is set.
  uint64_t generation_ = 0;
  std::deque<std::shared_ptr<std::string>> write_queue_;
  size_t queued_bytes_ = 0;  // of write_queue_, terminators included
  // Messages accepted by send and neither written nor dropped yet.
  std::atomic<size_t> unwritten_{0};
  // Strand only: an async_write is running.
  bool writing_ = false;
};

// A null hello becomes an empty text, so this form always sends a hello on connect, at least the
// terminator.
client::client(const asio::ip::tcp::endpoint& server, const char* hello, message_callback callback,
               const client_timing& timing)
    : impl_(std::make_unique<impl>(server, hello != nullptr ? hello : "", std::move(callback),
                                   nullptr, timing)) {}

// A null hello together with the owner selects the owned form.
client::client(const asio::ip::tcp::endpoint& server, message_callback callback,
               reconnection_handler* owner, const client_timing& timing)
    : impl_(std::make_unique<impl>(server, nullptr, std::move(callback), owner, timing)) {}

// Defined here, where impl is complete, since unique_ptr needs its destructor.
client::~client() = default;

bool client::send(const std::string& text, bool raw) {
  return impl_->send(text, raw);
}
bool client::connection_failed() const {
  return impl_->connection_failed();
}
const asio::ip::tcp::endpoint& client::remote_endpoint() const {
  return impl_->remote_endpoint();
}
void client::wait_for_connection(std::unique_lock<std::mutex>& lock) {
  impl_->wait_for_connection(lock);
}
bool client::wait_for_writes(std::chrono::milliseconds timeout) {
  return impl_->wait_for_writes(timeout);
}

void client::abort() {
  impl_->abort();
}
bool client::is_aborted() const {
  return impl_->is_aborted();
}
void client::set_encoder(msg_encoder* encoder) {
  impl_->set_encoder(encoder);
}

}  // namespace Processing::ZAV::tDNS::Details
