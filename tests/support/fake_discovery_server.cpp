/*
 * A loopback TCP discovery server run on its own asio I/O thread for tests. It accepts
 * connections, splits each byte stream into messages at zero bytes, records every message raw and
 * decoded, answers probes as set_probe_answer chooses, and passes other messages to the message
 * hook. mutex_ guards what test threads read (open_, messages_, accepted_, answer_, listener_id_),
 * and changed_ wakes the wait_* calls after each change. Calls from test threads reach the I/O
 * thread through run_on_io, which posts and blocks; calls from a hook run inline. The constructor
 * starts the thread before start; the destructor stops, then stops the context and joins.
 */
#include "support/fake_discovery_server.h"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

#include <array>
#include <future>

#include "tdns/message_encoding.h"
#include "tdns/uuid.h"

namespace zav::test {

namespace tDNS = Processing::ZAV::tDNS;

struct fake_discovery_server::connection {
  // One accepted socket with a sequential id, a 4096-byte read buffer, and the bytes received
  // after the last zero byte.
  explicit connection(asio::ip::tcp::socket s, size_t n) : socket(std::move(s)), id(n) {}
  asio::ip::tcp::socket socket;
  size_t id;
  std::array<char, 4096> chunk{};
  std::string pending;
};

fake_discovery_server::fake_discovery_server(uint16_t port)
    : port_(port), listener_id_(tDNS::random_id_text()) {
  // The work guard keeps run from returning while there is no work, so functions posted before the
  // acceptor exists still run.
  thread_ = std::thread([this] {
    auto guard = asio::make_work_guard(context_);
    context_.run();
  });
  // start blocks until the acceptor is bound, so port_ holds the real port by the time the
  // constructor returns.
  start();
}

fake_discovery_server::~fake_discovery_server() {
  stop();
  context_.stop();
  thread_.join();
}

asio::ip::tcp::endpoint fake_discovery_server::endpoint() const {
  return {asio::ip::make_address("127.0.0.1"), port_};
}

void fake_discovery_server::set_probe_answer(probe_answer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  answer_ = answer;
}

void fake_discovery_server::set_listener_id(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  listener_id_ = id;
}

void fake_discovery_server::start() {
  run_on_io([this] {
    // A second start while listening does nothing; after stop it listens again on port_, the port
    // bound the first time.
    if (acceptor_) return;
    const asio::ip::tcp::endpoint local(asio::ip::make_address("127.0.0.1"), port_);
    acceptor_ = std::make_unique<asio::ip::tcp::acceptor>(context_);
    acceptor_->open(local.protocol());
    acceptor_->set_option(asio::socket_base::reuse_address(true));
    acceptor_->bind(local);
    acceptor_->listen();
    // With port 0 the system picks a free port, and port_ records which one.
    port_ = acceptor_->local_endpoint().port();
    accept_next();
  });
}

void fake_discovery_server::stop() {
  run_on_io([this] {
    if (acceptor_) {
      asio::error_code ignored;
      acceptor_->close(ignored);
      acceptor_.reset();
    }
  });
  drop_connections();
}

void fake_discovery_server::drop_connections() {
  run_on_io([this] {
    // The open map is swapped out under the lock and the sockets are closed outside it; each
    // pending read then fails and fires the close hook.
    std::map<size_t, std::shared_ptr<connection>> closing;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closing.swap(open_);
    }
    for (auto& [id, c] : closing) {
      asio::error_code ignored;
      c->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      c->socket.close(ignored);
    }
    changed_.notify_all();
  });
}

void fake_discovery_server::accept_next() {
  acceptor_->async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket socket) {
    // The acceptor closed by stop makes the pending accept fail, and the loop ends here.
    if (ec) return;  // closed by stop()
    std::shared_ptr<connection> c;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      c = std::make_shared<connection>(std::move(socket), accepted_++);
      open_[c->id] = c;
    }
    changed_.notify_all();
    read_next(c);
    // Accepting goes on only while the acceptor still exists.
    if (acceptor_) accept_next();
  });
}

void fake_discovery_server::read_next(const std::shared_ptr<connection>& c) {
  c->socket.async_read_some(asio::buffer(c->chunk),
                            [this, c](const asio::error_code& ec, size_t n) {
                              // Any read error, whether the peer closed or the socket was closed
                              // here, removes the connection and fires the close hook once.
                              if (ec) {
                                {
                                  std::lock_guard<std::mutex> lock(mutex_);
                                  open_.erase(c->id);
                                }
                                changed_.notify_all();
                                if (close_hook_) close_hook_(c->id);
                                return;
                              }
                              c->pending.append(c->chunk.data(), n);
                              size_t zero;
                              // One chunk may hold several messages or part of one; each zero byte
                              // ends a message, and the bytes after the last one stay in pending.
                              while ((zero = c->pending.find('\0')) != std::string::npos) {
                                std::string raw = c->pending.substr(0, zero);
                                c->pending.erase(0, zero + 1);
                                on_message(c, std::move(raw));
                                // A probe answered with drop_connection has closed the socket, so
                                // reading stops and neither hook hears of this connection again.
                                if (!c->socket.is_open()) return;
                              }
                              read_next(c);
                            });
}

void fake_discovery_server::on_message(const std::shared_ptr<connection>& c, std::string raw) {
  const bool probe = raw.rfind("<query/>", 0) == 0;
  probe_answer answer;
  std::string listener_id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Every message, probe or not, is recorded with its decoded form before any answer.
    messages_.push_back({raw, tDNS::Details::decode_message(raw), c->id, probe});
    answer = answer_;
    listener_id = listener_id_;
  }
  changed_.notify_all();
  if (!probe) {
    // A non-probe reaches the hook decoded; a probe reaches it only after its answer, with the raw
    // text also given as the decoded form.
    if (message_hook_) message_hook_({raw, tDNS::Details::decode_message(raw), c->id, false});
    return;
  }
  // Only a probe containing "<listener/>" gets a listener id in the compatible answer.
  const bool listener = raw.find("<listener/>") != std::string::npos;
  switch (answer) {
    case probe_answer::compatible:
      write_to(c, *tDNS::Details::encode_message(listener ? "<compatible/><listener_id>" +
                                                                listener_id + "</listener_id>"
                                                          : "<compatible/>") +
                      '\0');
      break;
    case probe_answer::silent:
      break;
    case probe_answer::no_listener_id:
      write_to(c,
               *tDNS::Details::encode_message("<compatible/><listener_id></listener_id>") + '\0');
      break;
    case probe_answer::old_protocol:
      write_to(c, std::string("<sources></sources>") + '\0');
      break;
    case probe_answer::drop_connection: {
      asio::error_code ignored;
      c->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      c->socket.close(ignored);
      std::lock_guard<std::mutex> lock(mutex_);
      open_.erase(c->id);
      return;
    }
  }
  if (message_hook_) message_hook_({raw, raw, c->id, true});
}

void fake_discovery_server::write_to(const std::shared_ptr<connection>& c,
                                     const std::string& bytes) {
  asio::error_code ignored;
  // A blocking write on the I/O thread; errors are ignored, so a write to a closed peer is lost
  // silently.
  asio::write(c->socket, asio::buffer(bytes), ignored);
}

void fake_discovery_server::send_bytes(const std::string& bytes) {
  run_on_io([this, &bytes] {
    std::map<size_t, std::shared_ptr<connection>> targets;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Writes go to a copy of the map, so the lock is not held during them.
      targets = open_;
    }
    for (auto& [id, c] : targets) write_to(c, bytes);
  });
}

void fake_discovery_server::send_text(const std::string& text, bool raw) {
  // Text is encoded unless raw; either way a zero byte ends it.
  send_bytes((raw ? text : *tDNS::Details::encode_message(text)) + '\0');
}

void fake_discovery_server::send_text_to(size_t connection, const std::string& text, bool raw) {
  const std::string bytes = (raw ? text : *tDNS::Details::encode_message(text)) + '\0';
  // Capturing by reference works because run_on_io returns only after the function has run; an
  // unknown or closed connection id sends nothing.
  run_on_io([&] {
    std::shared_ptr<fake_discovery_server::connection> target;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto found = open_.find(connection);
      if (found == open_.end()) return;
      target = found->second;
    }
    write_to(target, bytes);
  });
}

std::string fake_discovery_server::listener_id() {
  std::lock_guard<std::mutex> lock(mutex_);
  return listener_id_;
}

void fake_discovery_server::set_hooks(message_hook on_message, close_hook on_close) {
  // The hooks are set on the I/O thread, so a read handler never sees them half set.
  run_on_io([&] {
    message_hook_ = std::move(on_message);
    close_hook_ = std::move(on_close);
  });
}

std::vector<fake_discovery_server::message> fake_discovery_server::messages() {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

std::vector<fake_discovery_server::message> fake_discovery_server::non_probe_messages() {
  std::vector<message> out;
  for (auto& m : messages()) {
    if (!m.probe) out.push_back(std::move(m));
  }
  return out;
}

size_t fake_discovery_server::probes() {
  size_t count = 0;
  for (const auto& m : messages()) count += m.probe;
  return count;
}

size_t fake_discovery_server::connections_accepted() {
  std::lock_guard<std::mutex> lock(mutex_);
  return accepted_;
}

size_t fake_discovery_server::open_connections() {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_.size();
}

bool fake_discovery_server::wait_for_messages(size_t count, std::chrono::milliseconds timeout) {
  // wait_for runs the predicate with mutex_ held, so the fields are read directly.
  return wait_until([&] { return messages_.size() >= count; }, timeout);
}

bool fake_discovery_server::wait_for_connections(size_t count, std::chrono::milliseconds timeout) {
  return wait_until([&] { return accepted_ >= count; }, timeout);
}

bool fake_discovery_server::wait_for_open_connections(size_t count,
                                                      std::chrono::milliseconds timeout) {
  // Unlike the other waits, this needs exact equality.
  return wait_until([&] { return open_.size() == count; }, timeout);
}

bool fake_discovery_server::wait_until(const std::function<bool()>& predicate,
                                       std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, predicate);
}

void fake_discovery_server::run_on_io(const std::function<void()>& fn) {
  // A hook already runs on the I/O thread, where posting and waiting would deadlock, so fn runs
  // inline.
  if (context_.get_executor().running_in_this_thread()) {
    fn();  // a hook that sends
    return;
  }
  std::promise<void> done;
  asio::post(context_, [&] {
    try {
      fn();
      done.set_value();
    } catch (...) {
      // An exception, such as a failed bind in start, is rethrown in the caller by get.
      done.set_exception(std::current_exception());
    }
  });
  done.get_future().get();
}

}  // namespace zav::test
