// A blocking accept loop on 127.0.0.1 with a thread per connection, for the test servers.
// Stop() shuts every tracked socket down, so that blocked reads end, and joins all threads.
// Included only by .cpp files of tests/support (it pulls in Asio).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <thread>

namespace grellix::testsupport {

class LoopbackAcceptor {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  // Serves one accepted connection; `id` counts connections from 1.
  using ServeFn = std::function<void(Socket&, int id)>;

  LoopbackAcceptor() = default;
  LoopbackAcceptor(const LoopbackAcceptor&) = delete;
  LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;
  ~LoopbackAcceptor() { Stop(); }

  // Binds 127.0.0.1 on a kernel-chosen port and starts accepting.
  void Start(ServeFn serve);
  void Stop();

  uint16_t Port() const { return port_; }
  int Connections() const;
  boost::asio::io_context& Io() { return io_; }

  // Further sockets (e.g. a proxy's upstream leg) that Stop() must shut down.
  void Track(int fd);
  void Untrack(int fd);

 private:
  void AcceptLoop();

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  uint16_t port_ = 0;
  ServeFn serve_;

  mutable std::mutex mu_;
  bool stopping_ = false;
  int connections_ = 0;
  std::set<int> open_fds_;
  std::list<std::jthread> threads_;
  std::jthread accept_thread_;
};

}  // namespace grellix::testsupport
