// Signaling client: dial, join, send, the read loop with its dispatch table,
// and reconnection with doubling waits.
#include "signaling/client.h"

#include "common/callback.h"
#include "common/log.h"
#include "common/tasks.h"
#include "signaling/messages.h"

namespace vantrel::signaling {

namespace {

// How each incoming type reaches its slot. Types are compared exactly;
// anything not listed is dropped.
enum class Arg { kNone, kData, kFrame };
// One row per incoming type: kNone rows set only noArg and every other row sets only withArg, and
// slotName is the label handed to Fire along with the slot.
struct Route {
  std::string_view type;
  const char* slotName;
  std::function<void()> Client::*noArg;
  std::function<void(const std::string&)> Client::*withArg;
  Arg arg;
};

// dispatch scans these rows in order and stops at the first one whose type matches. kData rows
// hand over only the text of the envelope's data member. kFrame rows hand over the whole frame,
// because those messages carry their members at the top level.
const Route kRoutes[] = {
    {type::kSdpOffer, "OnOffer", nullptr, &Client::OnOffer, Arg::kData},
    {type::kSdpAnswer, "OnAnswer", nullptr, &Client::OnAnswer, Arg::kData},
    {type::kIceCandidate, "OnCandidate", nullptr, &Client::OnCandidate, Arg::kData},
    {type::kPeerJoined, "OnPeerJoin", &Client::OnPeerJoin, nullptr, Arg::kNone},
    {type::kEndSession, "OnEndSession", &Client::OnEndSession, nullptr, Arg::kNone},
    {type::kTurnCredentials, "OnTurnCredentials", nullptr, &Client::OnTurnCredentials, Arg::kFrame},
    {type::kLinkEstablished, "OnLinkEstablished", nullptr, &Client::OnLinkEstablished, Arg::kFrame},
    {type::kSessionRegistered, "OnSessionRegistered", nullptr, &Client::OnSessionRegistered,
     Arg::kFrame},
    {type::kGuestJoinRequest, "OnGuestJoinRequest", nullptr, &Client::OnGuestJoinRequest,
     Arg::kFrame},
    {type::kKickGuest, "OnKickGuest", nullptr, &Client::OnKickGuest, Arg::kFrame},
};

}  // namespace

Client::Client(std::string serverURL, std::string roomID)
    : serverURL_(std::move(serverURL)), roomID_(std::move(roomID)) {}

Client::~Client() = default;

std::shared_ptr<Client> NewClient(std::string serverURL, std::string roomID) {
  return std::make_shared<Client>(std::move(serverURL), std::move(roomID));
}

void Client::SetJoinData(std::optional<Json> data) {
  std::lock_guard lock(joinMu_);
  joinData_ = std::move(data);
}

std::optional<Json> Client::JoinData() const {
  std::lock_guard lock(joinMu_);
  return joinData_;
}

// ctx is kept in ctx_ so that a later reconnection dials under the same context. A failed dial
// leaves ctx_ and life_ set but starts no read loop.
Status Client::Connect(std::shared_ptr<Context> ctx) {
  if (!ctx) ctx = Context::Background();
  {
    std::lock_guard lock(mu_);
    // One connection per client: a second Connect would orphan the first
    // connection's read loop.
    if (conn_) return Fail("already connected");
    ctx_ = ctx;
    // Created only by the first Connect; a later Connect keeps the existing one, even after Close
    // has cancelled it.
    if (!life_) life_ = NewChildContext(ctx);
  }
  if (auto s = dial(ctx); !s) return s;
  std::shared_ptr<WebSocket> conn;
  {
    std::lock_guard lock(mu_);
    // Read back under the lock because Close may already have taken the connection; no read loop
    // is started in that case.
    conn = conn_;
  }
  if (conn) Go([self = shared_from_this(), conn] { self->readLoop(conn); });
  return {};
}

// The new connection goes into conn_ before join-room is sent, because sendText writes only
// through conn_. Each failure after that point takes the connection back out and closes it.
Status Client::dial(const std::shared_ptr<Context>& ctx) {
  Logf("Connecting to %s", serverURL_.c_str());
  auto dialCtx = NewChildContext(ctx);
  {
    std::lock_guard lock(mu_);
    if (closed_) return FailWrap("websocket dial error", Error("client closed"));
    // Recording the dial's context lets Close cancel a dial that is still in its handshake.
    dialCtx_ = dialCtx;
  }
  DialOptions opts{options.handshakeTimeout, options.proxy, options.extraRootCertsPEM,
                   kMaxIncomingMessage};
  auto conn = Dial(serverURL_, dialCtx, opts);
  {
    std::lock_guard lock(mu_);
    if (dialCtx_ == dialCtx) dialCtx_ = nullptr;
    // After Close the connection is not installed, so the check below finds conn_ different and
    // closes the fresh connection.
    if (conn && !closed_) conn_ = *conn;
  }
  if (!conn) return FailWrap("websocket dial error", conn.error());
  // Close came while the dial completed: the connection is never used.
  if (auto c = *conn; [&] {
        std::lock_guard lock(mu_);
        return conn_ != c;
      }()) {
    (void)c->Close();
    return FailWrap("websocket dial error", Error("client closed"));
  }

  auto join = JoinData();
  // JoinData is read at every dial, so a SetJoinData made between reconnections takes effect at
  // the next join-room.
  Status sent = join ? Send(type::kJoinRoom, *join) : Send(type::kJoinRoom);
  if (!sent) {
    std::shared_ptr<WebSocket> failed;
    {
      std::lock_guard lock(mu_);
      // Taken back only if it is still the connection just installed; Close may have cleared it
      // already.
      if (conn_ == *conn) failed = std::move(conn_);
    }
    if (failed) (void)failed->Close();
    return FailWrap("failed to join room", sent.error());
  }
  // Runs on a task of its own, so dial returns without waiting for the callback.
  if (OnJoined) Go([self = shared_from_this()] { Fire("OnJoined", self->OnJoined); });
  return {};
}

Status Client::Send(std::string_view type) {
  return sendText(type, "", false);
}

Status Client::Send(std::string_view type, const Json& data) {
  return sendText(type, ToText(data), true);
}

Status Client::Send(std::string_view type, const RawJson& data) {
  return sendText(type, data.text, true);
}

// conn_ is checked before encoding so a disconnected client fails at once, and checked again under
// writeMu_ because Close or the read loop may clear it in between.
Status Client::sendText(std::string_view type, std::string_view rawData, bool hasData) {
  {
    std::lock_guard lock(mu_);
    if (!conn_) return Fail("not connected");
  }
  Message m{std::string(type), roomID_, ""};
  if (hasData) {
    m.Data = std::string(rawData);
    // Data that is present but empty is refused rather than sent as a missing member; Send(type)
    // is how to send no data.
    if (m.Data.empty()) return Fail("invalid JSON data: empty");
  }
  auto text = EncodeMessage(m);
  if (!text) return Fail(text.error());

  // writeMu_ is taken before mu_, as the documented order requires, and held through Write so each
  // envelope goes out whole.
  std::lock_guard write(writeMu_);
  std::shared_ptr<WebSocket> conn;
  {
    std::lock_guard lock(mu_);
    conn = conn_;
  }
  if (!conn) return Fail("not connected");
  return conn->Write(*text);
}

// closed_ is set first, so a dial that finishes afterwards installs nothing and reconnect stops at
// its next check. Cancelling and closing happen after mu_ is released, keeping I/O out of mu_.
Status Client::Close() {
  std::shared_ptr<WebSocket> conn;
  std::shared_ptr<Context> dialCtx, life;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    conn = std::move(conn_);
    dialCtx = dialCtx_;
    life = life_;
  }
  if (dialCtx) dialCtx->Cancel();
  if (life) life->Cancel();
  if (conn) return conn->Close();
  return {};
}

void Client::readLoop(std::shared_ptr<WebSocket> conn) {
  // The loop owns its connection: it reads until that connection fails, even
  // when Close took it away before the first read, so that a closed client
  // always logs exactly one read error and its reconnection ends at once.
  for (;;) {
    auto frame = conn->Read();
    if (!frame) {
      // Sends fail with "not connected" until a new connection is installed.
      bool current = false;
      {
        std::lock_guard lock(mu_);
        // If Close has already taken and closed this connection, conn_ no longer matches and the
        // connection is not closed twice.
        if (conn_ == conn) {
          conn_ = nullptr;
          current = true;
        }
      }
      if (current) (void)conn->Close();
      Logf("Signaling read error or disconnected: %s", frame.error().message().c_str());
      // Reconnection starts even after Close; reconnect then returns at its first closed_ check.
      Go([self = shared_from_this()] { self->reconnect(); });
      return;
    }
    dispatch(*frame);
  }
}

// A frame that does not decode as an envelope is dropped without a log line, as is a type with no
// route.
void Client::dispatch(const std::string& frame) {
  auto m = DecodeMessage(frame);
  if (!m) return;
  for (const Route& r : kRoutes) {
    if (r.type != m->Type) continue;
    switch (r.arg) {
      case Arg::kNone:
        // this->*r.noArg selects this client's slot named by the row.
        Fire(r.slotName, this->*r.noArg);
        break;
      case Arg::kData:
        Fire(r.slotName, this->*r.withArg, m->Data);
        break;
      case Arg::kFrame:
        Fire(r.slotName, this->*r.withArg, frame);
        break;
    }
    return;
  }
}

// With a base of 1 s and kReconnectDoubleBelow at 30, attempt 6 doubles five times, 1→2→4→8→16→32.
// Attempt 7 stops doubling because 32 is not below 30, so it stays at 32 s. Attempt 1 or less
// returns the base unchanged.
std::chrono::steady_clock::duration ReconnectWait(std::chrono::steady_clock::duration base,
                                                  int attempt) {
  // Doubling while below kReconnectDoubleBelow times the base.
  auto delay = base;
  for (int i = 1; i < attempt && delay < base * kReconnectDoubleBelow; ++i) delay *= 2;
  return delay;
}

// ctx and life are read again on every round, so a Close between rounds is seen. attempt counts
// the failed dials of this run and sets the next wait.
void Client::reconnect() {
  const auto base = options.reconnectBaseDelay;
  int attempt = 1;
  for (;;) {
    std::shared_ptr<Context> ctx, life;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      ctx = ctx_ ? ctx_ : Context::Background();
      life = life_ ? life_ : NewChildContext(ctx);
    }
    // A cancelled parent context ends reconnection for good, as Close does.
    if (ctx->Cancelled()) return;
    // Close and the context cut the wait short; the next check then ends.
    if (life->WaitFor(ReconnectWait(base, attempt))) continue;

    auto s = dial(ctx);
    if (!s) {
      {
        std::lock_guard lock(mu_);
        // A dial that failed because Close ran is not logged as a failed attempt.
        if (closed_) return;
      }
      Logf("Signaling reconnect attempt %d failed: %s", attempt, s.error().message().c_str());
      ++attempt;
      continue;
    }
    std::shared_ptr<WebSocket> conn;
    {
      std::lock_guard lock(mu_);
      conn = conn_;
    }
    Logf("Signaling reconnected; rejoined room %s", roomID_.c_str());
    // The new read loop owns the new connection; if it drops, a fresh run starts with attempt back
    // at 1.
    if (conn) Go([self = shared_from_this(), conn] { self->readLoop(conn); });
    return;
  }
}

}  // namespace vantrel::signaling
