// Proxy tunnel. Each stream has one task that connects and then pumps the
// server's bytes to the phone, and one writer task that drains the stream's
// queue into the local connection, so a server that stops reading holds up
// only its own stream (and is cut off once its queue passes the bound).
#include "proxy/tunnel.h"

#include <condition_variable>
#include <deque>
#include <vector>

#include "common/log.h"
#include "common/strings.h"
#include "common/tasks.h"
#include "proxy/limits.h"
#include "proxy/loopback.h"

namespace vantrel {

using namespace proxy;

// State that HandleFrame, the dial task, the writer task and closeStream share. Every field except
// hostFrom and hostTo is guarded by mu; those two are set before the stream is published.
// pendingBytes is the sum of the sizes in pending. conn is set by dial only while closed is false
// and is taken away by closeStream.
struct Tunnel::Stream {
  std::mutex mu;
  std::condition_variable wake;  // queue or closed changed
  std::shared_ptr<LoopbackConn> conn;
  std::deque<std::string> pending;
  size_t pendingBytes = 0;
  bool closed = false;
  std::string hostFrom;
  std::string hostTo;

  std::string rewrite(std::string_view payload) const {
    if (hostFrom.empty()) return std::string(payload);
    std::string out;
    out.reserve(payload.size());
    size_t pos = 0;
    for (;;) {
      size_t hit = payload.find(hostFrom, pos);
      if (hit == std::string_view::npos) break;
      out.append(payload.substr(pos, hit - pos));
      out.append(hostTo);
      pos = hit + hostFrom.size();
    }
    out.append(payload.substr(pos));
    return out;
  }
};

namespace {

// Reads a big-endian value, and the caller guarantees 4 bytes from at. For example, bytes 00 00 01
// 02 give 258.
uint32_t ReadU32(std::string_view b, size_t at) {
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

// The request line of an HTTP request at the start of a payload, or empty.
std::string_view RequestLine(std::string_view payload) {
  size_t lf = payload.find('\n');
  // An empty first line is rejected, and so is a line at or past kMaxLoggedLine (200) bytes, so
  // only short request lines get logged.
  if (lf == std::string_view::npos || lf < 1 || lf >= kMaxLoggedLine) return {};
  std::string_view line = payload.substr(0, lf);
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  for (const char* m : {"GET ", "POST ", "HEAD ", "PUT "})
    if (line.starts_with(m)) return line;
  return {};
}

}  // namespace

// Header layout as in kHeaderSize. For example, type 2 with id 258 gives the bytes 02 00 00 01 02,
// followed by the body.
std::string MakeFrame(unsigned char type, uint32_t id, std::string_view body) {
  std::string f(kHeaderSize, '\0');
  f[0] = static_cast<char>(type);
  f[1] = static_cast<char>(id >> 24);
  f[2] = static_cast<char>(id >> 16);
  f[3] = static_cast<char>(id >> 8);
  f[4] = static_cast<char>(id);
  f.append(body);
  return f;
}

std::string MakeOpenFrame(uint32_t id, uint16_t port, std::string_view host) {
  std::string body;
  // The port is stored big-endian, so 8081 (0x1F91) becomes 1F 91, followed by the host text.
  body.push_back(static_cast<char>(port >> 8));
  body.push_back(static_cast<char>(port & 0xFF));
  body.append(host);
  return MakeFrame(kOpen, id, body);
}

Tunnel::Tunnel(std::shared_ptr<WhitelistManager> whitelist, SendFunc send)
    : whitelist_(std::move(whitelist)), send_(std::move(send)) {}

std::shared_ptr<Tunnel> NewTunnel(std::shared_ptr<WhitelistManager> whitelist,
                                  Tunnel::SendFunc send) {
  return std::make_shared<Tunnel>(std::move(whitelist), std::move(send));
}

size_t Tunnel::StreamCount() const {
  std::lock_guard lock(mu_);
  return streams_.size();
}

void Tunnel::HandleFrame(std::string_view frame) {
  // A frame too short for a header cannot name a stream, so it is dropped without a reply. Unknown
  // types are ignored below.
  if (frame.size() < kHeaderSize) return;
  auto type = static_cast<unsigned char>(frame[0]);
  uint32_t id = ReadU32(frame, 1);
  switch (type) {
    case kOpen: {
      // An open frame without a port gets a close frame, and no stream is created.
      if (frame.size() < kOpenMinSize) {
        sendClose(id);
        return;
      }
      auto port = static_cast<uint16_t>(static_cast<unsigned char>(frame[5]) << 8 |
                                        static_cast<unsigned char>(frame[6]));
      openStream(id, port, frame.substr(kOpenMinSize));
      return;
    }
    case kData: {
      std::shared_ptr<Stream> st;
      {
        std::lock_guard lock(mu_);
        auto it = streams_.find(id);
        // Data for an unknown or already closed id is dropped silently.
        if (it == streams_.end()) return;
        st = it->second;
      }
      // Rewriting and logging run outside both locks, so they never stall other streams.
      std::string payload = st->rewrite(frame.substr(kHeaderSize));
      if (auto line = RequestLine(payload); !line.empty())
        Logf("[proxy] stream %u req: %.*s", id, static_cast<int>(line.size()), line.data());
      size_t queued;
      {
        std::lock_guard lock(st->mu);
        if (st->closed) return;
        // The queue is checked only after this payload has been added. When the bound is crossed,
        // closeStream discards this payload along with everything else that was queued.
        st->pendingBytes += payload.size();
        queued = st->pendingBytes;
        st->pending.push_back(std::move(payload));
        st->wake.notify_all();
      }
      // The stream is closed once more than kMaxQueuedPerStream (8 MiB) is queued.
      if (queued > kMaxQueuedPerStream) {
        Logf("[proxy] stream %u closed: local server is not reading (%zu bytes queued)", id,
             queued);
        closeStream(id, st);
      }
      return;
    }
    case kClose: {
      std::shared_ptr<Stream> st;
      {
        std::lock_guard lock(mu_);
        auto it = streams_.find(id);
        if (it == streams_.end()) return;
        st = it->second;
      }
      closeStream(id, st);
      return;
    }
    default:
      return;
  }
}

void Tunnel::openStream(uint32_t id, uint16_t port, std::string_view host) {
  auto st = std::make_shared<Stream>();
  // Without a host in the open frame, hostFrom stays empty and payloads pass through unchanged.
  if (!host.empty()) {
    st->hostFrom = "Host: " + std::string(host);
    st->hostTo = "Host: localhost:" + std::to_string(port);
  }
  std::shared_ptr<Stream> earlier;
  {
    std::lock_guard lock(mu_);
    if (auto it = streams_.find(id); it != streams_.end()) earlier = it->second;
  }
  // A reused id ends the earlier stream first, so its tasks can never close
  // the new one and the phone gets the close frame it is owed.
  if (earlier) closeStream(id, earlier);
  {
    std::lock_guard lock(mu_);
    streams_[id] = st;
  }
  auto self = shared_from_this();
  // Connecting runs on its own task, so HandleFrame never waits on a local server. self keeps the
  // tunnel alive while the task runs.
  Go([self, id, st, port] { self->dial(id, st, port); });
}

void Tunnel::dial(uint32_t id, std::shared_ptr<Stream> st, uint16_t port) {
  // The whitelist is checked when the stream is dialled, not when the open frame arrives.
  // closeStream tells the phone that the stream was refused.
  if (!whitelist_->IsAllowed(port)) {
    Logf("[proxy] rejected stream %u: port %u not allowed", id, port);
    closeStream(id, st);
    return;
  }
  auto conn = DialLoopback(port);
  if (!conn) {
    Logf("[proxy] dial 127.0.0.1:%u failed: %s", port, conn.error().message().c_str());
    closeStream(id, st);
    return;
  }
  {
    std::lock_guard lock(st->mu);
    // The stream was closed while connecting. The new connection is shut down and then released
    // with this task's reference.
    if (st->closed) {
      (*conn)->Shutdown();
      return;
    }
    st->conn = *conn;
  }
  // Data that arrived while connecting is already queued; the writer sends
  // it first and then whatever follows, in frame order.
  auto self = shared_from_this();
  // The writer is started before readPump takes over this task, so the two directions run
  // independently.
  Go([self, id, st] { self->writeLoop(id, st); });
  Logf("[proxy] stream %u connected -> localhost:%u", id, port);
  readPump(id, st);
}

void Tunnel::writeLoop(uint32_t id, std::shared_ptr<Stream> st) {
  std::shared_ptr<LoopbackConn> conn;
  for (;;) {
    std::string payload;
    {
      std::unique_lock lock(st->mu);
      // closed wins over pending data; closeStream has already cleared the queue by then.
      st->wake.wait(lock, [&] { return st->closed || !st->pending.empty(); });
      if (st->closed) return;
      payload = std::move(st->pending.front());
      st->pending.pop_front();
      st->pendingBytes -= payload.size();
      conn = st->conn;
    }
    // The write happens outside the lock, so HandleFrame can keep queueing while it blocks.
    // Shutdown from closeStream ends a blocked write.
    if (!conn->WriteAll(payload)) {
      closeStream(id, st);
      return;
    }
  }
}

void Tunnel::readPump(uint32_t id, std::shared_ptr<Stream> st) {
  std::shared_ptr<LoopbackConn> conn;
  {
    std::lock_guard lock(st->mu);
    conn = st->conn;
  }
  // conn is null when closeStream already took it.
  if (!conn) return;
  std::vector<char> buf(kReadBufferSize);
  uint64_t forwarded = 0;
  for (;;) {
    auto n = conn->Read(buf.data(), buf.size());
    if (!n || *n == 0) {
      std::string why;
      {
        std::lock_guard lock(st->mu);
        // The closed flag is checked first: a read that failed because closeStream shut the socket
        // is reported as a closed connection, not as the socket error.
        why = st->closed ? "use of closed network connection" : !n ? n.error().message() : "EOF";
      }
      Logf("[proxy] stream %u server closed (%s); forwarded %llu bytes", id, why.c_str(),
           static_cast<unsigned long long>(forwarded));
      closeStream(id, st);
      return;
    }
    std::string frame = MakeFrame(kData, id, std::string_view(buf.data(), *n));
    // A failed send to the phone ends the stream, because its data can no longer be delivered.
    if (auto sent = send_(std::move(frame)); !sent) {
      Logf("[proxy] stream %u send error: %s", id, sent.error().message().c_str());
      closeStream(id, st);
      return;
    }
    forwarded += *n;
  }
}

void Tunnel::closeStream(uint32_t id, const std::shared_ptr<Stream>& st) {
  {
    std::lock_guard lock(mu_);
    auto it = streams_.find(id);
    // The identity check means only the first caller for a given stream goes on. A stale task
    // holding an older stream under a reused id leaves the newer one alone.
    if (it == streams_.end() || it->second != st) return;
    streams_.erase(it);
  }
  bool wasClosed;
  std::shared_ptr<LoopbackConn> conn;
  {
    std::lock_guard lock(st->mu);
    wasClosed = st->closed;
    st->closed = true;
    // The tasks keep their own references to conn. Shutdown wakes their blocked reads and writes,
    // and the descriptor closes when the last reference is dropped.
    conn = std::move(st->conn);
    st->pending.clear();
    st->pendingBytes = 0;
    st->wake.notify_all();
  }
  if (conn) conn->Shutdown();
  if (!wasClosed) sendClose(id);
}

void Tunnel::CloseAll() {
  std::vector<std::pair<uint32_t, std::shared_ptr<Stream>>> all;
  {
    std::lock_guard lock(mu_);
    // The map is copied under mu_ and each stream is closed afterwards, because closeStream locks
    // mu_ itself.
    all.assign(streams_.begin(), streams_.end());
  }
  for (auto& [id, st] : all) closeStream(id, st);
}

void Tunnel::sendClose(uint32_t id) {
  (void)send_(MakeFrame(kClose, id));
}

}  // namespace vantrel
