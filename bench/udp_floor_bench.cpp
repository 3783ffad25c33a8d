// The floor under the transport's CPU figures: bare UDP on 127.0.0.1 with
// the same shape of traffic and nothing above it. One thread sends MiB of
// 1200-byte datagrams in bursts of three, paced to a rate; another reads
// them with recvmmsg and answers every second one with a 48-byte
// acknowledgement, as SCTP's SACKs do. Prints each side's CPU seconds per
// 100 MB as one JSON line; the transport bench runs it at the rates it
// measured and prints its peer's CPU as a ratio to this.
//   build/bench/udp_floor_bench [--mib 64] [--rate 12.5]   (rate in MiB/s)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <thread>

namespace {

constexpr size_t kDatagram = 1200;
constexpr size_t kAck = 48;
constexpr int kBurst = 3;

double ThreadCpuSeconds() {
  rusage r{};
  getrusage(RUSAGE_THREAD, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double Arg(int argc, char** argv, std::string_view name, double fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (name == argv[i]) return std::atof(argv[i + 1]);
  return fallback;
}

// A UDP socket on 127.0.0.1 connected to the other one's port.
void Pair(int fds[2]) {
  sockaddr_in a[2]{};
  for (int k = 0; k < 2; ++k) {
    fds[k] = socket(AF_INET, SOCK_DGRAM, 0);
    int size = 4 << 20;
    setsockopt(fds[k], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    a[k].sin_family = AF_INET;
    a[k].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fds[k], reinterpret_cast<sockaddr*>(&a[k]), sizeof a[k]);
    socklen_t len = sizeof a[k];
    getsockname(fds[k], reinterpret_cast<sockaddr*>(&a[k]), &len);
  }
  for (int k = 0; k < 2; ++k)
    connect(fds[k], reinterpret_cast<sockaddr*>(&a[1 - k]), sizeof a[1 - k]);
}

bool Readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

}  // namespace

int main(int argc, char** argv) {
  const double mib = Arg(argc, argv, "--mib", 64);
  const double rate = Arg(argc, argv, "--rate", 12.5) * 1024 * 1024;  // bytes per second
  const long total = static_cast<long>(mib * 1024 * 1024 / kDatagram);
  int fds[2];
  Pair(fds);
  const int tx = fds[0], rx = fds[1];

  std::atomic<bool> done{false};
  double rx_cpu = 0;
  std::thread receiver([&] {
    double c0 = ThreadCpuSeconds();
    std::array<std::array<char, 2048>, 32> bufs{};
    std::array<iovec, 32> iov{};
    std::array<mmsghdr, 32> msgs{};
    char ack[kAck] = {};
    long got = 0;
    while (got < total) {
      for (size_t k = 0; k < msgs.size(); ++k) {
        iov[k] = iovec{bufs[k].data(), bufs[k].size()};
        msgs[k] = mmsghdr{};
        msgs[k].msg_hdr.msg_iov = &iov[k];
        msgs[k].msg_hdr.msg_iovlen = 1;
      }
      int n = recvmmsg(rx, msgs.data(), msgs.size(), MSG_DONTWAIT, nullptr);
      if (n <= 0) {
        if (!Readable(rx, 2000)) break;  // the sender gave up on lost datagrams
        continue;
      }
      for (int k = 0; k < n; ++k)
        if (++got % 2 == 0 || got == total) {
          std::memcpy(ack, &got, sizeof got);
          (void)send(rx, ack, sizeof ack, 0);
        }
    }
    rx_cpu = ThreadCpuSeconds() - c0;
    done = true;
  });

  double c0 = ThreadCpuSeconds();
  std::array<char, kDatagram> datagram{};
  std::array<iovec, kBurst> iov{};
  std::array<mmsghdr, kBurst> msgs{};
  for (int k = 0; k < kBurst; ++k) {
    iov[k] = iovec{datagram.data(), datagram.size()};
    msgs[k].msg_hdr.msg_iov = &iov[k];
    msgs[k].msg_hdr.msg_iovlen = 1;
  }
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  long sent = 0;
  char ack[kAck];
  while (sent < total) {
    // Sleep until this burst is due, then read what acknowledgements came.
    double due = static_cast<double>(sent) * kDatagram / rate;
    timespec at = start;
    at.tv_sec += static_cast<time_t>(due);
    at.tv_nsec += static_cast<long>((due - static_cast<double>(static_cast<time_t>(due))) * 1e9);
    if (at.tv_nsec >= 1000000000) {
      at.tv_sec += 1;
      at.tv_nsec -= 1000000000;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
    while (recv(tx, ack, sizeof ack, MSG_DONTWAIT) > 0) {
    }
    int n = sendmmsg(tx, msgs.data(), static_cast<unsigned>(std::min<long>(kBurst, total - sent)), 0);
    if (n > 0) sent += n;
  }
  while (!done) {
    if (Readable(tx, 100))
      while (recv(tx, ack, sizeof ack, MSG_DONTWAIT) > 0) {
      }
  }
  double tx_cpu = ThreadCpuSeconds() - c0;
  receiver.join();
  const double per100 = 1e8 / (static_cast<double>(total) * kDatagram);
  std::printf("{\"send_cpu_per_100mb\":%.3f,\"receive_cpu_per_100mb\":%.3f}\n", tx_cpu * per100,
              rx_cpu * per100);
  close(tx);
  close(rx);
  return 0;
}
