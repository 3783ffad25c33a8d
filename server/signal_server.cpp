// The reference signaling server on Boost.Beast. One io_context on one
// thread serves every connection, so rooms and sessions need no locks; each
// connection is a coroutine that reads, plus a writer coroutine that drains
// its outgoing queue, so a slow client never blocks another.
#include "server/signal_server.h"

#include <openssl/crypto.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <future>
#include <thread>
#include <unordered_map>

#include "common/log.h"
#include "common/strings.h"
#include "server/static_files.h"
#include "signaling/messages.h"

namespace vantrel::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
namespace msg = vantrel::signaling::type;
using signaling::DecodeMessage;
using signaling::EncodeMessage;
using signaling::Message;

namespace {

// as_tuple hands each awaited operation's error back as the first tuple element instead of
// throwing. Every co_await below therefore checks ec itself, and a failed read or write ends its
// loop instead of unwinding the coroutine.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kWebSocketPath = "/ws";

// Types of our own toward the phone (see PROTOCOL.md).
constexpr std::string_view kJoined = "joined";
// Sent to a phone still in the room when the owner's connection leaves.
constexpr std::string_view kPeerLeft = "peer-left";
// Sent to a phone already in the room when an owner joins or rejoins it.
constexpr std::string_view kOwnerJoined = "owner-joined";

// Room ids are 1 to kMaxRoomIdLength characters of ASCII letters, digits, '-', '_' and '.'. For
// example "abc-1.x" passes, while an empty id, "a b" or any non-ASCII byte fails.
bool ValidRoomId(std::string_view id) {
  if (id.empty() || id.size() > kMaxRoomIdLength) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Lengths are compared first, so PINs of different length fail without touching their bytes.
// Equal-length PINs go through CRYPTO_memcmp, whose time does not depend on where the first
// differing byte lies.
bool SamePin(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A client-chosen text fit for a log line: quoted and cut short.
std::string ForLog(std::string_view text) {
  // Example: a 100-character type is logged as its first 64 characters, quoted, followed by "...".
  constexpr size_t kMax = 64;
  if (text.size() > kMax) return Quote(text.substr(0, kMax)) + "...";
  return Quote(text);
}

}  // namespace

struct Session;

// The rooms map holds each Room, keyed by id. owner and phone are weak, so a Session lives only as
// long as its Connection coroutine, and a slot whose lock() is null counts as empty. wrongPins
// only grows; it goes back to zero only when the room is erased and later created anew.
struct Room {
  std::string id;
  std::string pin;
  int wrongPins = 0;
  std::weak_ptr<Session> owner;
  std::weak_ptr<Session> phone;
  std::unique_ptr<asio::steady_timer> linger;  // set while the room is empty
};

enum class Role { kNone, kOwner, kPhone };

// Each Session is shared by its read loop in Serve, its Writer coroutine and its room, which holds
// it weakly. outbox holds frames not yet written, and outboxBytes is the sum of their sizes.
// writing is true while a Writer runs, so only one write is in flight on ws. closeAfterDrain marks
// a refused client: nothing more is queued, and the Writer closes the stream after the last frame.
struct Session {
  explicit Session(tcp::socket sock) : ws(std::move(sock)) {}
  websocket::stream<beast::tcp_stream> ws;
  uint64_t id = 0;
  std::string address;
  Role role = Role::kNone;
  std::string roomId;
  std::deque<std::string> outbox;
  size_t outboxBytes = 0;
  bool writing = false;
  bool closeAfterDrain = false;
  bool gone = false;  // the read loop has ended
};

struct SignalServer::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(ServerOptions o) : options(std::move(o)) {}

  ServerOptions options;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  bool stopped = false;

  // Io thread only.
  std::unordered_map<std::string, Room> rooms;
  // Live connections per remote address. An entry that drops to zero is erased, so closed clients
  // leave nothing behind.
  std::unordered_map<std::string, int> perAddress;
  // Lets CloseAll reach every open connection. It is weak, so it never keeps a session alive.
  std::unordered_map<uint64_t, std::weak_ptr<Session>> sessions;
  // Accepted connections whose Connection coroutine has not finished; AcceptLoop checks it against
  // maxClients.
  int clients = 0;
  uint64_t nextId = 0;

  const ServerLimits& limits() const { return options.limits; }

  // --- sending ---------------------------------------------------------

  void Send(const std::shared_ptr<Session>& s, std::string text) {
    // Once a client is refused or its read loop has ended, further messages to it are dropped
    // silently.
    if (s->gone || s->closeAfterDrain) return;
    // A client whose queue would pass maxOutboxBytes is cut off at the TCP socket. Example: with a
    // limit of 1000, 900 bytes queued and a 200-byte message, the socket is closed and the message
    // is not queued. The pending read in Serve then fails, and Connection leaves the room.
    if (s->outboxBytes + text.size() > limits().maxOutboxBytes) {
      Logf("closing client %llu (%s): it does not read its messages",
           static_cast<unsigned long long>(s->id), s->address.c_str());
      beast::error_code ec;
      beast::get_lowest_layer(s->ws).socket().close(ec);
      return;
    }
    // Both counters change together, so outboxBytes always equals the total size of the queued
    // frames; Writer subtracts each frame once it is written.
    s->outboxBytes += text.size();
    s->outbox.push_back(std::move(text));
    StartWriter(s);
  }

  // OrderedJson keeps insertion order, so "type" and "roomId" lead every envelope. A key of the
  // same name in extra overwrites them. Each message ends with a newline.
  void SendEnvelope(const std::shared_ptr<Session>& s, std::string_view type,
                    const std::string& roomId, OrderedJson extra = OrderedJson::object()) {
    OrderedJson j;
    j["type"] = std::string(type);
    j["roomId"] = roomId;
    for (auto& [k, v] : extra.items()) j[k] = v;
    Send(s, ToText(j) + "\n");
  }

  // Sends an error to the client and closes it once the error has gone out.
  void Refuse(const std::shared_ptr<Session>& s, const std::string& roomId,
              const std::string& message) {
    // The error is queued before closeAfterDrain is set, because Send drops everything once that
    // flag is on. StartWriter is called again so that a Writer runs and closes the stream even
    // when Send queued nothing, for example for a session that was already refused.
    SendEnvelope(s, msg::kError, roomId, OrderedJson{{"message", message}});
    s->closeAfterDrain = true;
    StartWriter(s);
  }

  void StartWriter(const std::shared_ptr<Session>& s) {
    // A running Writer loops until the queue is empty, so it also takes frames pushed while it
    // runs. No Writer starts once the read loop has ended.
    if (s->writing || s->gone) return;
    s->writing = true;
    asio::co_spawn(ioc, Writer(s), asio::detached);
  }

  // A frame leaves the queue only after it has been written in full. On a write error the Writer
  // stops and leaves the rest queued; writing is cleared so that a later Send can start another.
  asio::awaitable<void> Writer(std::shared_ptr<Session> s) {
    while (!s->outbox.empty()) {
      s->ws.text(true);
      auto [ec, n] = co_await s->ws.async_write(asio::buffer(s->outbox.front()), kNoThrow);
      if (ec) {
        s->writing = false;
        co_return;
      }
      s->outboxBytes -= s->outbox.front().size();
      s->outbox.pop_front();
    }
    // For a refused client, the close frame with policy_error goes out only after its error
    // message has been written.
    if (s->closeAfterDrain && !s->gone) {
      co_await s->ws.async_close(websocket::close_code::policy_error, kNoThrow);
    }
    s->writing = false;
  }

  // --- rooms -------------------------------------------------------------

  Room* FindRoom(const std::string& id) {
    // Pointers to unordered_map elements survive later inserts, so this pointer stays valid until
    // that room is erased.
    auto it = rooms.find(id);
    return it == rooms.end() ? nullptr : &it->second;
  }

  // The first connection that names an unknown room creates it and fixes its PIN. Later owner
  // joins must present the same PIN. A room created with an empty PIN is refused to phones (see
  // JoinPhone) and can never be reclaimed.
  void JoinOwner(const std::shared_ptr<Session>& s, const std::string& id, const std::string& pin) {
    Room* room = FindRoom(id);
    if (!room) {
      // The limit counts lingering empty rooms as well, because they stay in the map until their
      // timer fires.
      if (rooms.size() >= limits().maxRooms) {
        Logf("refusing room %s: %zu rooms already", id.c_str(), rooms.size());
        return Refuse(s, id, "server full");
      }
      room = &rooms[id];
      room->id = id;
      room->pin = pin;
    } else {
      // A room that exists belongs to whoever knows its PIN: that is the
      // agent coming back after a blip, possibly before the server noticed
      // the old connection die.
      if (room->pin.empty() || !SamePin(room->pin, pin)) {
        Logf("refusing owner for room %s: the room is taken", id.c_str());
        return Refuse(s, id, "room is taken");
      }
      // The old owner's role is cleared before it is refused. When its Connection later calls
      // Leave, Leave returns at once and neither clears the new owner nor sends peer-left.
      if (auto old = room->owner.lock(); old && old != s) {
        Logf("room %s: a new owner connection replaces client %llu", id.c_str(),
             static_cast<unsigned long long>(old->id));
        old->role = Role::kNone;
        Refuse(old, id, "replaced by a new connection");
      }
    }
    // Destroying the timer cancels its wait; its handler then gets an error and returns, so a room
    // that was rejoined is not erased.
    room->linger.reset();
    room->owner = s;
    s->role = Role::kOwner;
    s->roomId = id;
    Logf("client %llu (%s) owns room %s", static_cast<unsigned long long>(s->id),
         s->address.c_str(), id.c_str());
    // A phone that stayed while the owner was away is told the owner is back, and the owner is
    // told a phone is present.
    if (auto phone = room->phone.lock()) {
      SendEnvelope(phone, kOwnerJoined, id);
      SendEnvelope(s, msg::kPeerJoined, id);
    }
  }

  // The checks run in this order: live owner, PIN set, lockout, PIN match. Because the lockout
  // comes before the comparison, once wrongPins reaches maxWrongPins even the right PIN gets "room
  // locked". Example: with a limit of 5, the sixth attempt after five wrong guesses is locked out
  // until the room is erased.
  void JoinPhone(const std::shared_ptr<Session>& s, const std::string& id, const std::string& pin) {
    Room* room = FindRoom(id);
    // A room that is only lingering, with no owner, looks like no room to a phone.
    if (!room || !room->owner.lock()) {
      Logf("refusing phone for room %s: no such room", id.c_str());
      return Refuse(s, id, "room not found");
    }
    if (room->pin.empty()) {
      Logf("refusing phone for room %s: the room has no PIN", id.c_str());
      return Refuse(s, id, "room does not admit phones");
    }
    if (room->wrongPins >= limits().maxWrongPins) {
      Logf("refusing phone for room %s: locked after %d wrong PINs", id.c_str(), room->wrongPins);
      return Refuse(s, id, "room locked");
    }
    if (!SamePin(room->pin, pin)) {
      ++room->wrongPins;
      Logf("wrong PIN for room %s from %s (%d of %d)", id.c_str(), s->address.c_str(),
           room->wrongPins, limits().maxWrongPins);
      return Refuse(s, id, "wrong pin");
    }
    // As for owners, the previous phone is detached first so that its own Leave leaves the new
    // phone in place.
    if (auto old = room->phone.lock(); old && old != s) {
      old->role = Role::kNone;
      Refuse(old, id, "replaced by a new connection");
    }
    room->phone = s;
    s->role = Role::kPhone;
    s->roomId = id;
    Logf("phone admitted to room %s from %s", id.c_str(), s->address.c_str());
    SendEnvelope(s, kJoined, id);
    if (auto owner = room->owner.lock()) SendEnvelope(owner, msg::kPeerJoined, id);
  }

  // When the owner leaves, a remaining phone gets peer-left; a phone leaving sends nothing to the
  // owner. Role is cleared first, so a second call does nothing. Once both slots are empty the
  // room starts to linger.
  void Leave(const std::shared_ptr<Session>& s) {
    if (s->role == Role::kNone) return;
    Room* room = FindRoom(s->roomId);
    s->role = Role::kNone;
    if (!room) return;
    if (room->owner.lock() == s) {
      room->owner.reset();
      if (auto phone = room->phone.lock()) SendEnvelope(phone, kPeerLeft, room->id);
    }
    if (room->phone.lock() == s) room->phone.reset();
    if (!room->owner.lock() && !room->phone.lock()) Linger(room->id);
  }

  // An empty room stays a while (its PIN lock with it), then goes.
  void Linger(const std::string& id) {
    Room* room = FindRoom(id);
    room->linger = std::make_unique<asio::steady_timer>(ioc, limits().emptyRoomLinger);
    room->linger->async_wait([this, id](beast::error_code ec) {
      if (ec) return;
      Room* r = FindRoom(id);
      if (r && !r->owner.lock() && !r->phone.lock()) rooms.erase(id);
    });
  }

  // --- messages ------------------------------------------------------------

  std::shared_ptr<Session> Peer(const std::shared_ptr<Session>& s) {
    // The owner's peer is the phone, and a phone's peer is the owner. The result is null when
    // there is no room or that slot is empty.
    Room* room = FindRoom(s->roomId);
    if (!room) return nullptr;
    return s->role == Role::kOwner ? room->phone.lock() : room->owner.lock();
  }

  // Malformed messages are dropped and the connection stays open. join-room is routed before the
  // role check because it is the only message a client may send before it is in a room.
  void Handle(const std::shared_ptr<Session>& s, const std::string& text) {
    auto m = DecodeMessage(text);
    if (!m) {
      Logf("dropping malformed message from client %llu: %s",
           static_cast<unsigned long long>(s->id), m.error().message().c_str());
      return;
    }
    if (m->Type == msg::kJoinRoom) return HandleJoin(s, *m);
    if (s->role == Role::kNone) {
      Logf("dropping %s from client %llu: not in a room", ForLog(m->Type).c_str(),
           static_cast<unsigned long long>(s->id));
      return;
    }
    // The envelope is rebuilt with the sender's own room id in place of whatever roomId the client
    // sent. Data passes through unchanged; if encoding fails, nothing is sent.
    if (m->Type == msg::kSdpOffer || m->Type == msg::kSdpAnswer || m->Type == msg::kIceCandidate) {
      auto peer = Peer(s);
      if (!peer) {
        Logf("dropping %s in room %s: no peer", m->Type.c_str(), s->roomId.c_str());
        return;
      }
      auto out = EncodeMessage(Message{m->Type, s->roomId, m->Data});
      if (out) Send(peer, std::move(*out));
      return;
    }
    if (m->Type == msg::kGetTurn) {
      // With no provider, or one that returns something other than an array, the answer carries an
      // empty iceServers array.
      Json servers = options.turnServers ? options.turnServers(s->roomId) : Json::array();
      if (!servers.is_array()) servers = Json::array();
      SendEnvelope(s, msg::kTurnCredentials, s->roomId, OrderedJson{{"iceServers", servers}});
      return;
    }
    // Only a phone's end-session is forwarded; an owner's falls through to the final drop.
    if (m->Type == msg::kEndSession && s->role == Role::kPhone) {
      if (auto owner = Peer(s)) SendEnvelope(owner, msg::kEndSession, s->roomId);
      return;
    }
    if (s->role == Role::kOwner &&
        (m->Type == msg::kRegisterSession || m->Type == msg::kUnlinkConnector ||
         m->Type == msg::kGuestEvent)) {
      // Accounts, links and guests are not kept here; the payload (which
      // carries the connector secret) is never logged.
      Logf("room %s: ignoring %s (not supported by this server)", s->roomId.c_str(),
           m->Type.c_str());
      return;
    }
    // Every other type is logged and dropped, and the connection stays open.
    Logf("dropping %s from client %llu in room %s", ForLog(m->Type).c_str(),
         static_cast<unsigned long long>(s->id), s->roomId.c_str());
  }

  // A second join-room on the same connection is ignored.
  void HandleJoin(const std::shared_ptr<Session>& s, const Message& m) {
    if (s->role != Role::kNone) {
      Logf("dropping a second join-room from client %llu", static_cast<unsigned long long>(s->id));
      return;
    }
    if (!ValidRoomId(m.RoomID)) {
      Logf("refusing client %llu: invalid room id %s", static_cast<unsigned long long>(s->id),
           ForLog(m.RoomID).c_str());
      // The error carries an empty room id, so the rejected id is not echoed back.
      return Refuse(s, "", "invalid room id");
    }
    std::string role, pin;
    auto data = DecodeObject(m.Data.empty() ? "null" : m.Data);
    if (!data || !FieldReader(*data).Get("role", role).Get("pin", pin).ok()) {
      Logf("refusing client %llu: malformed join-room data",
           static_cast<unsigned long long>(s->id));
      return Refuse(s, m.RoomID, "malformed join-room");
    }
    // An empty role takes the owner path and "phone" the phone path; any other role is refused.
    if (role.empty()) return JoinOwner(s, m.RoomID, pin);
    if (role == "phone") return JoinPhone(s, m.RoomID, pin);
    Logf("refusing client %llu: unknown role %s", static_cast<unsigned long long>(s->id),
         ForLog(role).c_str());
    Refuse(s, m.RoomID, "unknown role");
  }

  // --- connections -----------------------------------------------------------

  asio::awaitable<void> Serve(std::shared_ptr<Session> s) {
    auto& stream = beast::get_lowest_layer(s->ws);
    stream.expires_after(limits().handshakeTimeout);
    beast::flat_buffer buf;
    http::request_parser<http::empty_body> parser;
    // A header block over 8 KiB fails the read, and the connection ends without a reply.
    parser.header_limit(8 * 1024);
    auto [rec, rn] = co_await http::async_read(stream, buf, parser, kNoThrow);
    if (rec) co_return;
    auto req = parser.release();
    std::string_view target = req.target();
    // The query is stripped before the comparison, so "/ws?x=1" still upgrades. ServeStatic gets
    // the full target and strips it itself.
    std::string_view path = target.substr(0, target.find('?'));
    if (path != kWebSocketPath || !websocket::is_upgrade(req)) {
      StaticReply reply = path == kWebSocketPath
                              ? StaticReply{426, "text/plain", "WebSocket upgrade required\n"}
                              : ServeStatic(options.webRoot, req.method_string(), target);
      // The reply is HTTP/1.1 (11). keep_alive(false) and the co_return after the write make it
      // the only reply on this connection.
      http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
      res.set(http::field::content_type, reply.contentType);
      res.set(http::field::cache_control, "no-cache");
      res.set("X-Content-Type-Options", "nosniff");
      res.body() = std::move(reply.body);
      res.keep_alive(false);
      // A HEAD reply declares the length the GET body would have and then sends no body.
      if (req.method() == http::verb::head) {
        res.content_length(res.body().size());
        res.body().clear();
      } else {
        res.prepare_payload();
      }
      co_await http::async_write(stream, res, kNoThrow);
      co_return;
    }
    // From here Beast's WebSocket timeouts take over, so the TCP stream's own deadline is turned
    // off and cannot cut an open connection.
    stream.expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = limits().handshakeTimeout;
    t.idle_timeout = limits().idleTimeout;
    t.keep_alive_pings = true;
    s->ws.set_option(t);
    // A larger message fails the read, which ends the loop and the connection.
    s->ws.read_message_max(limits().maxMessageBytes);
    auto [aec] = co_await s->ws.async_accept(req, kNoThrow);
    if (aec) co_return;

    // A connection that does not join in time is closed.
    asio::steady_timer joinDeadline(ioc, limits().joinTimeout);
    // The timer handler holds only a weak pointer. It does nothing if the session is gone, has
    // joined, or the timer was cancelled; otherwise closing the socket fails the pending read.
    std::weak_ptr<Session> weak = s;
    joinDeadline.async_wait([weak](beast::error_code ec) {
      auto s = weak.lock();
      if (ec || !s || s->role != Role::kNone || s->gone) return;
      Logf("closing client %llu: no join-room in time", static_cast<unsigned long long>(s->id));
      beast::error_code cec;
      beast::get_lowest_layer(s->ws).socket().close(cec);
    });

    for (;;) {
      beast::flat_buffer msgBuf;
      auto [ec, n] = co_await s->ws.async_read(msgBuf, kNoThrow);
      if (ec) {
        // Ordinary closes and cancellations are not logged.
        if (ec != websocket::error::closed && ec != asio::error::operation_aborted &&
            ec != asio::error::eof)
          Logf("client %llu disconnected: %s", static_cast<unsigned long long>(s->id),
               ec.message().c_str());
        break;
      }
      // Binary frames are dropped without closing the connection.
      if (!s->ws.got_text()) {
        Logf("dropping a binary message from client %llu", static_cast<unsigned long long>(s->id));
        continue;
      }
      Handle(s, beast::buffers_to_string(msgBuf.data()));
    }
    joinDeadline.cancel();
  }

  // This coroutine owns the Session for the connection's whole life. After Serve returns, the
  // order matters: gone stops further queuing and writers, Leave updates the room and notifies the
  // peer, and only then are the counters that AcceptLoop raised undone.
  asio::awaitable<void> Connection(tcp::socket sock, std::string address) {
    auto s = std::make_shared<Session>(std::move(sock));
    s->id = ++nextId;
    s->address = address;
    sessions[s->id] = s;
    co_await Serve(s);
    s->gone = true;
    Leave(s);
    beast::error_code ec;
    beast::get_lowest_layer(s->ws).socket().close(ec);
    sessions.erase(s->id);
    if (--perAddress[address] <= 0) perAddress.erase(address);
    --clients;
  }

  // Accept errors are logged and the loop goes on, except a cancellation or a closed acceptor,
  // which end it; CloseAll causes the latter.
  asio::awaitable<void> AcceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kNoThrow);
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        Logf("accept failed: %s", ec.message().c_str());
        continue;
      }
      beast::error_code rec;
      auto remote = sock.remote_endpoint(rec);
      // Peers whose address cannot be read all share the single "unknown" count.
      std::string address = rec ? "unknown" : remote.address().to_string();
      // perAddress[address] inserts a zero entry for a new address, which the refusal path erases
      // again.
      if (clients >= limits().maxClients || perAddress[address] >= limits().maxClientsPerAddress) {
        Logf("refusing a connection from %s: too many clients", address.c_str());
        if (perAddress[address] == 0) perAddress.erase(address);
        sock.close(rec);
        continue;
      }
      ++clients;
      ++perAddress[address];
      // Signaling is small messages that each wait for an answer: without
      // this, Nagle holds a frame back until the peer's delayed ACK (~40 ms).
      sock.set_option(tcp::no_delay(true), rec);
      // The counters are raised before the coroutine starts, and Connection lowers them when it
      // ends.
      asio::co_spawn(ioc, Connection(std::move(sock), address), asio::detached);
    }
  }

  // Runs on the io thread, posted by Stop. Closing the acceptor and every socket makes their
  // pending operations complete with errors, and resetting the linger timers cancels their waits.
  void CloseAll() {
    beast::error_code ec;
    acceptor.close(ec);
    for (auto& [id, weak] : sessions)
      if (auto s = weak.lock()) beast::get_lowest_layer(s->ws).socket().close(ec);
    for (auto& [id, room] : rooms) room.linger.reset();
  }
};

Result<std::pair<std::string, uint16_t>> ParseListen(const std::string& listen) {
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) return Fail("invalid listen address " + Quote(listen));
  std::string host = listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  int64_t port = 0;
  if (!ParseInt(listen.substr(colon + 1), port) || port < 0 || port > 65535)
    return Fail("invalid listen port in " + Quote(listen));
  if (host.empty()) host = "0.0.0.0";
  return std::make_pair(host, static_cast<uint16_t>(port));
}

SignalServer::SignalServer(ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {}

SignalServer::~SignalServer() {
  Stop();
}

// open, reuse_address, bind and listen run in turn, each only if the previous one succeeded, and
// the first error is reported. The accept loop is queued before the thread starts running the
// io_context.
Status SignalServer::Start() {
  auto hp = ParseListen(impl_->options.listen);
  if (!hp) return Fail(hp.error());
  beast::error_code ec;
  auto addr = asio::ip::make_address(hp->first, ec);
  if (ec) return Fail("invalid listen host " + Quote(hp->first));
  tcp::endpoint ep(addr, hp->second);
  auto& acc = impl_->acceptor;
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return Fail(Sprintf("listen %s: %s", impl_->options.listen.c_str(), ec.message().c_str()));
  asio::co_spawn(impl_->ioc, impl_->AcceptLoop(), asio::detached);
  // The thread keeps a raw Impl pointer; impl_ outlives it because Stop, also called by the
  // destructor, joins the thread.
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
  return {};
}

uint16_t SignalServer::Port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  // Returns 0 when the acceptor is not bound.
  return ec ? 0 : ep.port();
}

void SignalServer::Stop() {
  // Returns at once if the server was never started or is already stopped, since a joined thread
  // is no longer joinable.
  if (!impl_->thread.joinable()) return;
  std::promise<void> done;
  // Room and session state belong to the io thread, so CloseAll is posted there. Waiting on the
  // promise ensures every socket is closed before the io_context stops.
  asio::post(impl_->ioc, [&] {
    impl_->CloseAll();
    done.set_value();
  });
  done.get_future().wait();
  impl_->ioc.stop();
  impl_->thread.join();
}

}  // namespace vantrel::server
