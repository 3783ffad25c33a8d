// Test peer for the WebRTC end-to-end suites and the benchmark: a process
// that owns any number of our PeerConnections and is driven by JSON lines on
// standard input, reporting every event as a JSON line on standard output.
// A browser page (through the Node test) plays the offering side.
//
// Channel behaviour depends on the label the page chooses:
//   "echo..."  every message is sent straight back with the same type;
//   "sink..."  bytes are counted; the text "END" reports the count;
//   anything else: every message is reported (size, FNV-1a, and the bytes
//   in base64 when small).
#include <unistd.h>
#include <usrsctp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "common/json.h"
#include "peer_io.h"
#include "process_usage.h"
#include "webrtc/peer_connection.h"

namespace vw = vantrel::webrtc;
using vantrel::Json;

namespace {

using peer_io::Emit;
using peer_io::Fnv;
using peer_io::Ms;

// Byte i is i mod 251, so the content repeats every 251 bytes. For example, n = 253 ends with 249,
// 250, 0, 1.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// State for one PeerConnection. Channels are keyed by label, so a later channel with the same
// label replaces the earlier one in the map.
struct Conn {
  std::shared_ptr<vw::PeerConnection> pc;
  // mu guards channels, and it is also the mutex Bulk waits with on low.
  std::mutex mu;
  std::map<std::string, std::shared_ptr<vw::DataChannel>> channels;
  std::map<std::string, uint64_t> sunk_bytes, sunk_msgs;
  // low is notified when a channel's buffered amount drops and when the connection closes.
  std::condition_variable low;  // bulk senders wait here
};

std::mutex conns_mu;
// Connections are keyed by the id from the command. A second "new" with the same id replaces the
// entry.
std::map<std::string, std::shared_ptr<Conn>> conns;

// Find returns a shared copy, so the caller keeps the Conn alive even if "close" erases it later.
std::shared_ptr<Conn> Find(const std::string& id) {
  std::lock_guard lock(conns_mu);
  auto it = conns.find(id);
  return it == conns.end() ? nullptr : it->second;
}

std::shared_ptr<vw::DataChannel> FindChannel(const std::shared_ptr<Conn>& c,
                                             const std::string& label) {
  std::lock_guard lock(c->mu);
  auto it = c->channels.find(label);
  return it == c->channels.end() ? nullptr : it->second;
}

// The id and op are echoed back so the driver can match each error to the command that caused it.
void Error(const std::string& id, const std::string& op, const std::string& message) {
  Emit({{"ev", "error"}, {"id", id}, {"op", op}, {"message", message}});
}

Json Stats() {
  Json stats = peer_io::ProcessUsage();
  stats["ev"] = "stats";
  // SCTP's counters for the whole process: what a bench needs to tell a
  // slow peer from lost packets.
  sctpstat sctp{};
  // usrsctp's counters cover every association in the process, not one connection.
  usrsctp_get_stat(&sctp);
  stats["sctpDataSent"] = sctp.sctps_senddata;
  stats["sctpRetransmitted"] = sctp.sctps_sendretransdata;
  stats["sctpT3Timeouts"] = sctp.sctps_timodata;
  stats["sctpWindowProbes"] = sctp.sctps_timowindowprobe;
  return stats;
}

// Registers the channel and announces it, then installs callbacks chosen by label prefix. The
// callbacks capture only weak pointers to the channel and the Conn. A shared_ptr to the channel
// inside its own callbacks would keep the channel alive through itself.
void WireChannel(const std::string& id, const std::shared_ptr<Conn>& conn,
                 const std::shared_ptr<vw::DataChannel>& ch) {
  std::string label = ch->label();
  {
    std::lock_guard lock(conn->mu);
    conn->channels[label] = ch;
  }
  // Only this event shortens the label, to 64 bytes, with labelBytes giving the full length. The
  // open, close and message events carry the whole label.
  Emit({{"ev", "channel"},
        {"id", id},
        {"label", label.size() > 64 ? label.substr(0, 64) : label},
        {"labelBytes", label.size()},
        {"protocol", ch->protocol()},
        {"stream", ch->id()},
        {"ordered", ch->ordered()}});
  std::weak_ptr<vw::DataChannel> weak = ch;
  std::weak_ptr<Conn> wconn = conn;
  ch->SetOnOpen([id, label] { Emit({{"ev", "open"}, {"id", id}, {"label", label}}); });
  ch->SetOnClose([id, label, wconn, weak] {
    if (auto c = wconn.lock()) {
      std::lock_guard lock(c->mu);
      auto it = c->channels.find(label);
      // The entry is erased only if it still points at this channel, because a newer channel with
      // the same label may have replaced it.
      if (it != c->channels.end() && it->second == weak.lock()) c->channels.erase(it);
    }
    Emit({{"ev", "close"}, {"id", id}, {"label", label}});
  });
  ch->SetOnBufferedAmountLow([wconn] {
    if (auto c = wconn.lock()) c->low.notify_all();
  });
  // rfind with position 0 is a prefix test: "echo-1" matches, "my-echo" does not.
  if (label.rfind("echo", 0) == 0) {
    ch->SetOnMessage([id, label, weak](std::string_view data, bool binary) {
      auto c = weak.lock();
      if (!c) return;
      auto st = binary ? c->SendBinary(data) : c->SendText(data);
      if (!st) Error(id, "echo", st.error().message());
    });
  } else if (label.rfind("sink", 0) == 0) {
    ch->SetOnMessage([id, label, wconn](std::string_view data, bool binary) {
      auto c = wconn.lock();
      if (!c) return;
      // Only a text "END" ends a round, and a binary "END" counts as data. "END" itself is not
      // counted. The totals reset after the report, so the next round starts at zero.
      if (!binary && data == "END") {
        Emit({{"ev", "sunk"},
              {"id", id},
              {"label", label},
              {"bytes", c->sunk_bytes[label]},
              {"messages", c->sunk_msgs[label]}});
        c->sunk_bytes[label] = 0;
        c->sunk_msgs[label] = 0;
        return;
      }
      c->sunk_bytes[label] += data.size();
      c->sunk_msgs[label] += 1;
    });
  } else {
    ch->SetOnMessage([id, label](std::string_view data, bool binary) {
      Json j{{"ev", "message"},     {"id", id},        {"label", label}, {"binary", binary},
             {"size", data.size()}, {"fnv", Fnv(data)}};
      // Messages over 4096 bytes are reported only by size and FNV hash.
      if (data.size() <= 4096) j["b64"] = vantrel::Base64Encode(data);
      Emit(j);
    });
  }
}

// Reads the options with defaults: no ICE servers, "all" unless policy is "relay", and the owner
// timing unless profile is "guest". If creation fails, an error is emitted and nothing is
// registered.
void CmdNew(const Json& cmd, const std::string& id) {
  vw::PeerConnectionConfig cfg;
  cfg.ice_servers = peer_io::IceServers<vw::IceServer>(cmd.value("iceServers", Json::array()));
  if (cmd.value("policy", "all") == "relay") cfg.transport_policy = vw::IceTransportPolicy::kRelay;
  cfg.timing = cmd.value("profile", "owner") == "guest" ? vw::TimingProfile::Guest()
                                                        : vw::TimingProfile::Owner();
  auto pc = vw::NewPeerConnection(cfg);
  if (!pc) return Error(id, "new", pc.error().message());
  auto conn = std::make_shared<Conn>();
  conn->pc = *pc;
  std::weak_ptr<Conn> wconn = conn;
  conn->pc->SetOnLocalCandidate([id](const vw::IceCandidate& c) {
    Emit({{"ev", "candidate"},
          {"id", id},
          {"candidate", c.candidate},
          {"sdpMid", c.sdp_mid},
          {"sdpMLineIndex", c.sdp_mline_index}});
  });
  conn->pc->SetOnConnectionStateChange([id](vw::PeerConnectionState s) {
    Emit({{"ev", "state"}, {"id", id}, {"state", vw::StateName(s)}});
  });
  // New channels are wired only while the Conn still exists. The weak capture keeps the
  // PeerConnection's callback from owning the Conn that owns it.
  conn->pc->SetOnDataChannel([id, wconn](std::shared_ptr<vw::DataChannel> ch) {
    if (auto c = wconn.lock()) WireChannel(id, c, ch);
  });
  {
    std::lock_guard lock(conns_mu);
    conns[id] = conn;
  }
  Emit({{"ev", "created"}, {"id", id}});
}

// Runs on its own thread and sends total bytes in size-byte chunks while keeping the buffered
// amount at or under ceiling. Setting the low threshold to half the ceiling wakes it after half
// the queue drains. With the defaults, it waits until 1048576 - 16389 = 1032187 bytes or fewer are
// buffered. 64 MiB is 4094 full chunks plus a last one of 12298 bytes.
void Bulk(std::shared_ptr<Conn> conn, std::shared_ptr<vw::DataChannel> ch, std::string id,
          std::string label, uint64_t total, size_t size, size_t ceiling) {
  std::string msg = Pattern(size);
  ch->SetBufferedAmountLowThreshold(ceiling / 2);
  auto start = std::chrono::steady_clock::now();
  uint64_t sent = 0;
  size_t peak = 0;
  while (sent < total) {
    {
      std::unique_lock lock(conn->mu);
      // The wait also ends when the channel leaves "open". wait_for returns false only when 10 s
      // pass with the predicate still false. If size exceeds ceiling, the predicate can never hold
      // while the channel is open, so the call reports a stall.
      bool ok = conn->low.wait_for(lock, std::chrono::seconds(10), [&] {
        return ch->BufferedAmount() + size <= ceiling || strcmp(ch->readyState(), "open") != 0;
      });
      if (!ok || strcmp(ch->readyState(), "open") != 0)
        return Error(id, "bulk", "channel stalled or closed");
    }
    size_t n = std::min<uint64_t>(size, total - sent);
    auto st = ch->SendBinary(std::string_view(msg).substr(0, n));
    if (!st) return Error(id, "bulk", st.error().message());
    sent += n;
    // The peak is sampled right after each chunk is queued.
    peak = std::max(peak, ch->BufferedAmount());
  }
  // The time runs until the last chunk is accepted into the buffer, not until it is delivered.
  double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  Emit({{"ev", "bulkQueued"},
        {"id", id},
        {"label", label},
        {"bytes", sent},
        {"ms", ms},
        {"peakBuffered", peak}});
}

// "new" and "stats" need no connection, and every other op needs a known id. Ops past "close" also
// need a known label, so an unknown op on a missing channel reports "no such channel" instead.
void Handle(const Json& cmd) {
  std::string op = cmd.value("cmd", "");
  std::string id = cmd.value("id", "");
  if (op == "new") return CmdNew(cmd, id);
  if (op == "stats") return Emit(Stats());
  auto conn = Find(id);
  if (!conn) return Error(id, op, "no such connection");
  if (op == "offer") {
    auto answer = conn->pc->SetRemoteOffer(cmd.value("sdp", ""));
    if (!answer) return Error(id, op, answer.error().message());
    return Emit({{"ev", "answer"}, {"id", id}, {"sdp", *answer}});
  }
  if (op == "candidate") {
    vw::IceCandidate c;
    c.candidate = cmd.value("candidate", "");
    // Each optional field is taken only when it has the right JSON type, and is otherwise left at
    // its default.
    if (cmd.contains("sdpMid") && cmd["sdpMid"].is_string()) c.sdp_mid = cmd["sdpMid"];
    if (cmd.contains("sdpMLineIndex") && cmd["sdpMLineIndex"].is_number())
      c.sdp_mline_index = cmd["sdpMLineIndex"];
    auto st = conn->pc->AddRemoteCandidate(c);
    // A candidate that is added successfully emits nothing.
    if (!st) Error(id, op, st.error().message());
    return;
  }
  if (op == "pair") {
    auto p = conn->pc->GetSelectedPair();
    Json j{{"ev", "pair"}, {"id", id}};
    // With no selected pair, the event carries only ev and id.
    if (p) {
      auto info = [](const vw::CandidateInfo& c) {
        return Json{
            {"type", c.type}, {"address", c.address}, {"port", c.port}, {"protocol", c.protocol}};
      };
      j["local"] = info(p->local);
      j["remote"] = info(p->remote);
    }
    return Emit(j);
  }
  if (op == "close") {
    auto start = std::chrono::steady_clock::now();
    conn->pc->Close();
    // A bulk sender finds its channel closed and stops; taking its lock
    // first means it is either waiting already or yet to look.
    { std::lock_guard lock(conn->mu); }
    // The connection is closed before the notify, so any woken Bulk sees a channel that is no
    // longer open and stops.
    conn->low.notify_all();
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    {
      std::lock_guard lock(conns_mu);
      // Once erased, the Conn lives on only through a detached Bulk thread, if there is one.
      conns.erase(id);
    }
    return Emit({{"ev", "closed"}, {"id", id}, {"ms", ms}});
  }
  std::string label = cmd.value("label", "");
  auto ch = FindChannel(conn, label);
  if (!ch) return Error(id, op, "no such channel");
  if (op == "send") {
    // A base64 payload that fails to decode becomes empty, and patternSize overrides both b64 and
    // text. With repeat at zero or below, nothing is sent but "sent" is still emitted.
    std::string data = cmd.contains("b64")
                           ? vantrel::Base64Decode(cmd.value("b64", "")).value_or("")
                           : cmd.value("text", "");
    if (cmd.contains("patternSize")) data = Pattern(cmd.value("patternSize", 0));
    bool binary = cmd.value("binary", false);
    int repeat = cmd.value("repeat", 1);
    for (int i = 0; i < repeat; ++i) {
      auto st = binary ? ch->SendBinary(data) : ch->SendText(data);
      if (!st) return Error(id, op, st.error().message());
    }
    return Emit({{"ev", "sent"}, {"id", id}, {"label", label}, {"buffered", ch->BufferedAmount()}});
  }
  if (op == "flood") {
    // Sends without waiting until the transport refuses; reports how much
    // it had accepted.
    std::string data = Pattern(cmd.value("size", 65536));
    uint64_t accepted = 0;
    size_t peak = 0;
    // The loop stops at 100000 sends. At the default 65536 bytes that is 6553600000 bytes, and the
    // final event then has no message or buffered field.
    for (int i = 0; i < 100000; ++i) {
      auto st = ch->SendBinary(data);
      if (!st) {
        return Emit({{"ev", "flooded"},
                     {"id", id},
                     {"label", label},
                     {"accepted", accepted},
                     {"buffered", ch->BufferedAmount()},
                     {"peak", peak},
                     {"message", st.error().message()}});
      }
      accepted += data.size();
      peak = std::max(peak, ch->BufferedAmount());
    }
    return Emit(
        {{"ev", "flooded"}, {"id", id}, {"label", label}, {"accepted", accepted}, {"peak", peak}});
  }
  if (op == "bulk") {
    // The default total is 64 << 20 = 67108864 bytes, and the default ceiling is 1 << 20.
    uint64_t total = cmd.value("total", uint64_t{64} << 20);
    size_t size = cmd.value("size", 16389);
    size_t ceiling = cmd.value("ceiling", 1 << 20);
    // The detached thread holds its own shared_ptrs to the Conn and the channel, so both outlive a
    // later "close".
    std::thread(Bulk, conn, ch, id, label, total, size, ceiling).detach();
    return;
  }
  if (op == "closeChannel") {
    ch->Close();
    return;
  }
  if (op == "buffered") {
    return Emit(
        {{"ev", "buffered"}, {"id", id}, {"label", label}, {"amount", ch->BufferedAmount()}});
  }
  Error(id, op, "unknown command");
}

}  // namespace

int main() {
  std::string line;
  // "ready" is emitted before any input is read, so the driver knows when to start sending
  // commands.
  Emit({{"ev", "ready"}});
  while (std::getline(std::cin, line)) {
    auto cmd = vantrel::ParseJson(line);
    if (!cmd || !cmd->is_object()) {
      Error("", "", "not a JSON object");
      continue;
    }
    Handle(*cmd);
  }
  std::map<std::string, std::shared_ptr<Conn>> all;
  {
    std::lock_guard lock(conns_mu);
    // At end of input the map is swapped out under the lock and each connection is closed outside
    // it.
    all.swap(conns);
  }
  for (auto& [id, c] : all) c->pc->Close();
  return 0;
}
