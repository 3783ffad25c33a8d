// Test peer of the manager's end-to-end suite and benchmark: a process that
// owns any number of Managers, driven by JSON lines on standard input, that
// reports every callback (and every log line) as a JSON line on standard
// output. A browser page (through the Node test) plays the phone.
//
// Commands carry "id" (the connection) and "cmd". Send commands report
// {"ev":"result","op":...,"ok":...,"message":...,"tag":...}; with "async"
// they run on their own thread, so that a test can act (close the page's
// channel, close the manager) while one is waiting on flow control.
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/log.h"
#include "peer_io.h"
#include "process_usage.h"
#include "webrtc/manager.h"

namespace vw = vantrel::webrtc;
using vantrel::Json;
using vantrel::Manager;

namespace vantrel {
// The suite's window onto the manager's channels: the buffered amount it
// samples and the raw transport sends the benchmark compares against.
struct ManagerTestAccess {
  static std::shared_ptr<webrtc::DataChannel> Terminal(const Manager& m, const std::string& id) {
    return m.terminalChannel(id);
  }
  static std::shared_ptr<webrtc::DataChannel> Proxy(const Manager& m) { return m.proxyChannel(); }
  // Takes the id's send lock the way SendToTerminal does, then counts the
  // send locks held: the interleaving of a send with the channel's close.
  static size_t SendLocksAfterLookup(Manager& m, const std::string& id) {
    (void)m.sendLock(id);
    std::shared_lock lock(m.termMu);
    return m.termSendMu.size();
  }
  // Gives the channel's buffered-amount-low slot back to the manager after
  // a raw run has borrowed it.
  static void WatchDrain(Manager& m, const std::shared_ptr<webrtc::DataChannel>& dc,
                         size_t ceiling) {
    m.watchDrain(dc, ceiling);
  }
};
}  // namespace vantrel

namespace {

using Access = vantrel::ManagerTestAccess;

using peer_io::Emit;
using peer_io::Fnv;
using peer_io::Ms;

// Printable ASCII, so the same bytes are valid terminal text and binary.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('!' + i % 94);
  return s;
}

// The payload of a send command: "b64", "text" or "patternSize".
std::string Payload(const Json& cmd) {
  if (cmd.contains("patternSize")) return Pattern(cmd.value("patternSize", size_t{0}));
  if (cmd.contains("b64")) return vantrel::Base64Decode(cmd.value("b64", "")).value_or("");
  return cmd.value("text", "");
}

Json Bytes(Json j, std::string_view data) {
  j["size"] = data.size();
  j["fnv"] = Fnv(data);
  if (data.size() <= 4096) j["b64"] = vantrel::Base64Encode(data);
  return j;
}

std::mutex managers_mu;
std::map<std::string, std::shared_ptr<Manager>> managers;

std::shared_ptr<Manager> Find(const std::string& id) {
  std::lock_guard lock(managers_mu);
  auto it = managers.find(id);
  return it == managers.end() ? nullptr : it->second;
}

void Result(const std::string& id, const std::string& op, const Json& cmd,
            const vantrel::Status& st, Json extra = Json::object()) {
  Json j{{"ev", "result"}, {"id", id}, {"op", op}, {"ok", st.has_value()}};
  if (!st) j["message"] = st.error().message();
  if (cmd.contains("tag")) j["tag"] = cmd["tag"];
  for (auto& [k, v] : extra.items()) j[k] = v;
  Emit(j);
}

void CmdNew(const Json& cmd, const std::string& id) {
  auto servers = peer_io::IceServers<vantrel::ICEServer>(cmd.value("iceServers", Json::array()));
  auto m = cmd.value("profile", "owner") == "guest" ? vantrel::NewGuestManager(servers)
                                                    : vantrel::NewManager(servers);
  if (!m) return Result(id, "new", cmd, std::unexpected(m.error()));
  auto& mgr = **m;
  mgr.OnLocalAnswer.Set([id](const std::string& json) {
    Json j{{"ev", "answer"}, {"id", id}, {"json", json}};
    if (auto parsed = vantrel::ParseJson(json); parsed && parsed->is_object())
      j["sdp"] = parsed->value("sdp", "");
    Emit(j);
  });
  mgr.OnLocalCandidate.Set([id](const std::string& json) {
    Json j{{"ev", "candidate"}, {"id", id}, {"json", json}};
    if (auto parsed = vantrel::ParseJson(json); parsed && parsed->is_object()) {
      j["candidate"] = (*parsed)["candidate"];
      j["sdpMid"] = (*parsed)["sdpMid"];
      j["sdpMLineIndex"] = (*parsed)["sdpMLineIndex"];
    }
    Emit(j);
  });
  if (!cmd.value("quiet", false)) {
    mgr.OnTerminalOpen.Set([id](const std::string& term) {
      Emit({{"ev", "termOpen"}, {"id", id}, {"term", term}});
      // The shared harness waits for "open" with the channel's label.
      Emit({{"ev", "open"}, {"id", id}, {"label", "qor-term-" + term}});
    });
    mgr.OnTerminalMessage.Set([id](const std::string& term, std::string_view data) {
      Emit(Bytes({{"ev", "termMessage"}, {"id", id}, {"term", term}}, data));
    });
    mgr.OnProxyMessage.Set([id](std::string_view data) {
      Emit(Bytes({{"ev", "proxyMessage"}, {"id", id}}, data));
    });
    mgr.OnFileMessage.Set([id](std::string_view data, bool isString) {
      Emit(Bytes({{"ev", "fileMessage"}, {"id", id}, {"isString", isString}}, data));
    });
  }
  mgr.OnConnectionStateChange.Set([id](const std::string& state) {
    Emit({{"ev", "state"}, {"id", id}, {"state", state}});
  });
  {
    std::lock_guard lock(managers_mu);
    managers[id] = *m;
  }
  Emit({{"ev", "created"}, {"id", id}});
}

bool IsOpen(const vw::DataChannel& dc) {
  return std::strcmp(dc.readyState(), "open") == 0;
}

// The reference of the benchmark: the transport's own sends of the same
// messages, paced against the same ceiling the way a plain transport user
// would, by the channel's buffered-amount-low event (borrowed from the
// manager for the run).
vantrel::Status RawSend(Manager& m, const std::shared_ptr<vw::DataChannel>& dc, bool binary,
                        const std::string& payload, size_t size, size_t ceiling) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
  };
  auto gate = std::make_shared<Gate>();
  dc->SetBufferedAmountLowThreshold(ceiling);
  dc->SetOnBufferedAmountLow([gate] {
    { std::lock_guard lock(gate->mu); }
    gate->cv.notify_all();
  });
  vantrel::Status st;
  std::string_view rest = payload;
  while (st && !rest.empty()) {
    {
      std::unique_lock lock(gate->mu);
      while (dc->BufferedAmount() > ceiling && IsOpen(*dc))
        gate->cv.wait_for(lock, std::chrono::milliseconds(100));
    }
    std::string_view chunk = rest.substr(0, size);
    st = binary ? dc->SendBinary(chunk) : dc->SendText(chunk);
    rest.remove_prefix(chunk.size());
  }
  Access::WatchDrain(m, dc, ceiling);
  return st;
}

// Runs one send operation, optionally sampling the channel's buffered
// amount until it returns, and reports the result.
void RunSend(std::shared_ptr<Manager> m, Json cmd, std::string id, std::string op) {
  std::string payload = Payload(cmd);
  std::string term = cmd.value("term", "");
  std::shared_ptr<vw::DataChannel> sampled;
  if (cmd.value("sample", false))
    sampled =
        op == "sendProxy" || op == "rawProxy" ? Access::Proxy(*m) : Access::Terminal(*m, term);
  std::atomic<bool> done{false};
  std::atomic<size_t> peak{0};
  std::thread sampler;
  if (sampled) {
    sampler = std::thread([&] {
      while (!done) {
        peak = std::max(peak.load(), sampled->BufferedAmount());
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
  }
  size_t frame = cmd.value("frameSize", size_t{0});
  auto start = std::chrono::steady_clock::now();
  vantrel::Status st;
  if (op == "sendTerminal") {
    st = m->SendToTerminal(term, payload);
  } else if (op == "sendControl") {
    st = m->SendControlToTerminal(term, payload);
  } else if (op == "sendFile") {
    st = m->SendFileControl(payload);
  } else if (op == "sendProxy") {
    // Frame by frame, as the tunnel's stream tasks call it.
    std::string_view rest = payload;
    do {
      std::string_view f = frame ? rest.substr(0, frame) : rest;
      st = m->SendProxy(f);
      rest.remove_prefix(f.size());
    } while (st && !rest.empty());
  } else if (op == "rawTerminal" || op == "rawProxy") {
    auto dc = op == "rawProxy" ? Access::Proxy(*m) : Access::Terminal(*m, term);
    if (!dc)
      st = vantrel::Fail("no channel");
    else
      st = RawSend(*m, dc, op == "rawProxy", payload, frame ? frame : 8192,
                   cmd.value("ceiling", size_t{256 * 1024}));
  }
  double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  done = true;
  if (sampler.joinable()) sampler.join();
  Json extra{{"ms", ms}};
  if (sampled) extra["peakBuffered"] = peak.load();
  Result(id, op, cmd, st, extra);
}

Json Stats() {
  Json stats = peer_io::ProcessUsage();
  stats["ev"] = "stats";
  return stats;
}

std::vector<std::thread> workers;

void Handle(const Json& cmd) {
  std::string op = cmd.value("cmd", "");
  std::string id = cmd.value("id", "");
  if (op == "new") return CmdNew(cmd, id);
  if (op == "stats") return Emit(Stats());
  if (op == "setenv") {
    std::string name = cmd.value("name", "");
    if (cmd.contains("value") && cmd["value"].is_string())
      setenv(name.c_str(), cmd["value"].get<std::string>().c_str(), 1);
    else
      unsetenv(name.c_str());
    return Emit({{"ev", "env"}, {"name", name}});
  }
  auto m = Find(id);
  if (!m) return Result(id, op, cmd, vantrel::Fail("no such connection"));
  if (op == "offer" || op == "offerJson") {
    std::string json = cmd.value("json", "");
    if (op == "offer")
      json = vantrel::ToText(Json{{"type", "offer"}, {"sdp", cmd.value("sdp", "")}});
    auto st = m->HandleRemoteOffer(json);
    // The harness treats {"ev":"error","op":"offer"} as a refused offer.
    if (!st && op == "offer")
      return Emit({{"ev", "error"}, {"id", id}, {"op", op}, {"message", st.error().message()}});
    return Result(id, op, cmd, st);
  }
  if (op == "candidate") {
    // From the page: rebuilt into the W3C candidate-init form.
    Json c{{"candidate", cmd.value("candidate", "")},
           {"sdpMid", cmd.contains("sdpMid") ? cmd["sdpMid"] : Json()},
           {"sdpMLineIndex", cmd.contains("sdpMLineIndex") ? cmd["sdpMLineIndex"] : Json()},
           {"usernameFragment", nullptr}};
    auto st = m->HandleRemoteCandidate(vantrel::ToText(c));
    if (!st) Result(id, op, cmd, st);
    return;
  }
  if (op == "candidateJson")
    return Result(id, op, cmd, m->HandleRemoteCandidate(cmd.value("json", "")));
  if (op == "relay") {
    auto [isRelay, known] = m->SelectedPairIsRelay();
    return Emit({{"ev", "relay"}, {"id", id}, {"isRelay", isRelay}, {"known", known}});
  }
  if (op == "buffered") {
    auto dc =
        cmd.value("proxy", false) ? Access::Proxy(*m) : Access::Terminal(*m, cmd.value("term", ""));
    return Emit({{"ev", "buffered"}, {"id", id}, {"amount", dc ? dc->BufferedAmount() : 0}});
  }
  if (op == "sendLocks") {
    size_t n = Access::SendLocksAfterLookup(*m, cmd.value("term", ""));
    return Emit({{"ev", "sendLocks"}, {"id", id}, {"count", n}});
  }
  if (op == "terminals") {
    auto ids = m->TerminalIDs();
    return Emit({{"ev", "terminals"}, {"id", id}, {"ids", ids}});
  }
  if (op == "broadcast") {
    m->BroadcastControl(Payload(cmd));
    return Result(id, op, cmd, {});
  }
  if (op == "clearState") {
    m->OnConnectionStateChange.Clear();
    return Result(id, op, cmd, {});
  }
  if (op == "close") {
    auto start = std::chrono::steady_clock::now();
    auto st = m->Close();
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return Result(id, op, cmd, st, {{"ms", ms}});
  }
  if (op == "forget") {
    std::lock_guard lock(managers_mu);
    managers.erase(id);
    return;
  }
  if (op == "sendTerminal" || op == "sendControl" || op == "sendFile" || op == "sendProxy" ||
      op == "rawTerminal" || op == "rawProxy") {
    if (cmd.value("async", false)) {
      workers.emplace_back(RunSend, m, cmd, id, op);
    } else {
      RunSend(m, cmd, id, op);
    }
    return;
  }
  Result(id, op, cmd, vantrel::Fail("unknown command"));
}

}  // namespace

int main() {
  // Every log line also goes out as an event, so tests can wait for one.
  vantrel::SetLogSink([](std::string_view line) {
    constexpr size_t kPrefix = 20;  // "YYYY/MM/DD HH:MM:SS "
    std::string text(line.size() > kPrefix ? line.substr(kPrefix) : line);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    Emit({{"ev", "log"}, {"line", text}});
  });
  Emit({{"ev", "ready"}});
  std::string line;
  while (std::getline(std::cin, line)) {
    auto cmd = vantrel::ParseJson(line);
    if (!cmd || !cmd->is_object()) continue;
    Handle(*cmd);
  }
  // Sends still waiting end with their managers.
  std::map<std::string, std::shared_ptr<Manager>> all;
  {
    std::lock_guard lock(managers_mu);
    all.swap(managers);
  }
  for (auto& [id, m] : all) (void)m->Close();
  for (auto& t : workers) t.join();
  return 0;
}
