// A real TCP server on a loopback address for proxy tests: it accepts
// connections, records what each one sends, and can answer, close, or stop
// reading altogether.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::testsupport {

class TcpServer {
 public:
  enum class Mode { kRecord, kReplyAndClose, kNeverRead };
  // family AF_INET (127.0.0.1) or AF_INET6 ([::1]); port 0 picks a free one.
  explicit TcpServer(Mode mode, int family = 2 /*AF_INET*/, std::string reply = {});
  // kReplyAndClose with a reply chosen per request (its full header text).
  explicit TcpServer(std::function<std::string(const std::string& request)> responder)
      : TcpServer(Mode::kReplyAndClose) {
    responder_ = std::move(responder);
  }
  ~TcpServer();

  uint16_t port() const { return port_; }
  // Waits until the received bytes of connection i satisfy pred.
  bool WaitReceived(size_t i, const std::function<bool(const std::string&)>& pred,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until connection i has seen the end of its stream.
  bool WaitClosed(size_t i, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::string Received(size_t i);
  size_t Accepted();

 private:
  void Serve(int fd, size_t index);

  Mode mode_;
  std::string reply_;
  std::function<std::string(const std::string&)> responder_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> received_;
  std::vector<bool> closed_;
  std::vector<int> fds_;
  std::vector<std::thread> workers_;
};

}  // namespace vantrel::testsupport
