/*
 * Accepts loopback connections on one thread and serves each on its own thread until Stop() ends
 * them. The accept loop, the connection threads and Stop() share the stop flag, descriptor set and
 * thread list under mu_.
 */
#include "support/loopback_acceptor.h"

#include <sys/socket.h>

#include <memory>

namespace grellix::testsupport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

void LoopbackAcceptor::Start(ServeFn serve) {
  serve_ = std::move(serve);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(ep.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  accept_thread_ = std::jthread([this] { AcceptLoop(); });
}

void LoopbackAcceptor::AcceptLoop() {
  for (;;) {
    tcp::socket sock(io_);
    boost::system::error_code ec;
    acceptor_.accept(sock, ec);
    std::lock_guard lock(mu_);
    // Checked under mu_ after accept() returns, so a connection that arrives during Stop() is
    // dropped and starts no thread.
    if (stopping_) return;
    if (ec) continue;
    int id = ++connections_;
    open_fds_.insert(sock.native_handle());
    threads_.emplace_back([this, id, s = std::make_shared<tcp::socket>(std::move(sock))] {
      serve_(*s, id);
      Untrack(s->native_handle());
    });
  }
}

void LoopbackAcceptor::Stop() {
  std::list<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    if (stopping_ || !acceptor_.is_open()) return;
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Once the accept loop has ended, nothing can add to threads_ after the swap below.
  if (accept_thread_.joinable()) accept_thread_.join();
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  // Joined without holding mu_, because each connection thread takes it in Untrack() before it
  // ends.
  threads.clear();  // joins
  boost::system::error_code ec;
  acceptor_.close(ec);
}

int LoopbackAcceptor::Connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

void LoopbackAcceptor::Track(int fd) {
  std::lock_guard lock(mu_);
  open_fds_.insert(fd);
  // Stop() may already have gone through open_fds_, so a late socket is shut down here.
  if (stopping_) ::shutdown(fd, SHUT_RDWR);
}

void LoopbackAcceptor::Untrack(int fd) {
  std::lock_guard lock(mu_);
  open_fds_.erase(fd);
}

}  // namespace grellix::testsupport
