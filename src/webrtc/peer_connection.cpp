// The peer connection's engine. One Core per connection owns a GLib main
// context and the thread that runs it: libnice delivers every received
// datagram there, DTLS decrypts it there, usrsctp digests it there, and every
// callback to the owner fires there, after the library calls have returned
// and with none of our locks held. Senders on other threads go straight
// through usrsctp (under the connection's send lock, which nothing usrsctp
// calls back into ever takes), DTLS and libnice.
//
// usrsctp is process-wide: it is started once without its own threads, and a
// single timer thread drives its clock. Each connection registers a small
// integer id as its AF_CONN address; usrsctp hands that id back to the
// output and receive callbacks, which look the connection up in a registry
// of weak references, so a packet for a connection being destroyed is simply
// dropped.
#include "webrtc/peer_connection.h"

#include <agent.h>
#include <arpa/inet.h>
#include <glib.h>
#include <interfaces.h>
#include <netdb.h>
#include <sys/socket.h>
#include <usrsctp.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "common/log.h"
#include "common/random.h"
#include "common/strings.h"
#include "common/tasks.h"
#include "webrtc/dcep.h"
#include "webrtc/dtls_session.h"
#include "webrtc/pair_reader.h"
#include "webrtc/sctp_checksum.h"
#include "webrtc/sctp_congestion_control.h"
#include "webrtc/sdp.h"
#include "webrtc/udp_route.h"
#include "webrtc/webrtc_limits.h"

namespace vantrel::webrtc {

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string RandomIceString(size_t n) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += kChars[UniformRandom(64)];
  return s;
}

// ---- usrsctp, once per process ----

std::mutex g_registry_mu;
std::unordered_map<uintptr_t, std::weak_ptr<Core>>* g_registry =
    new std::unordered_map<uintptr_t, std::weak_ptr<Core>>;
uintptr_t g_next_id = 1;

std::shared_ptr<Core> LookupCore(uintptr_t id) {
  std::lock_guard lock(g_registry_mu);
  auto it = g_registry->find(id);
  return it == g_registry->end() ? nullptr : it->second.lock();
}

int SctpOutput(void* addr, void* buffer, size_t length, uint8_t tos, uint8_t set_df);

// usrsctp's timer handler and its input path take a reference on a socket
// after finding it through the association, with no lock that keeps a
// concurrent usrsctp_close from freeing the socket first; the late
// reference then lands in freed memory. So a socket is only ever closed on
// its connection's loop, where its input runs, and never while the timers
// run: this mutex is held across both.
std::mutex g_sctp_timers_mu;

void CloseSctpSocket(struct socket* s) {
  std::lock_guard lock(g_sctp_timers_mu);
  usrsctp_close(s);
}

void StartSctp() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Without its own threads usrsctp neither opens raw sockets nor runs a
    // clock; our timer thread below is that clock.
    usrsctp_init_nothreads(0, SctpOutput, nullptr);
    // Checksums are ours (sctp_checksum.h): stamped in SctpOutput, checked
    // before usrsctp_conninput.
    usrsctp_enable_crc32c_offload();
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_pr_enable(1);
    // A small delayed-ACK time keeps a bulk sender's window moving.
    usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
    std::thread([] {
      auto last = std::chrono::steady_clock::now();
      for (;;) {
        std::this_thread::sleep_for(kSctpTimerTick);
        auto now = std::chrono::steady_clock::now();
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
        last = now;
        std::lock_guard lock(g_sctp_timers_mu);
        usrsctp_handle_timers(static_cast<uint32_t>(ms));
      }
    }).detach();
  });
}

struct ServerAddress {
  std::string host;
  uint16_t port = 0;
  enum Kind { kStun, kTurnUdp, kTurnTcp, kTurnTls } kind = kStun;
  std::string username, credential;
  std::string ip;  // resolved
};

Result<ServerAddress> ParseIceUrl(std::string_view url) {
  ServerAddress a;
  std::string_view rest;
  bool secure = false;
  if (url.starts_with("stun:")) {
    rest = url.substr(5);
  } else if (url.starts_with("stuns:")) {
    return Fail("stuns: URLs are not supported");
  } else if (url.starts_with("turn:")) {
    rest = url.substr(5);
    a.kind = ServerAddress::kTurnUdp;
  } else if (url.starts_with("turns:")) {
    rest = url.substr(6);
    a.kind = ServerAddress::kTurnTls;
    secure = true;
  } else {
    return Fail(Sprintf("unsupported ICE server URL scheme in %s", Quote(url).c_str()));
  }
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (query == "transport=tcp" && a.kind == ServerAddress::kTurnUdp)
    a.kind = ServerAddress::kTurnTcp;
  std::string_view host = rest, port;
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return Fail("malformed ICE server URL");
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size() && rest[close + 1] == ':') port = rest.substr(close + 2);
  } else if (auto c = rest.rfind(':'); c != std::string_view::npos) {
    host = rest.substr(0, c);
    port = rest.substr(c + 1);
  }
  if (host.empty()) return Fail("malformed ICE server URL");
  a.host = std::string(host);
  int64_t p = secure ? 5349 : 3478;
  if (!port.empty() && (!ParseInt(port, p) || p < 1 || p > 65535))
    return Fail("malformed ICE server port");
  a.port = static_cast<uint16_t>(p);
  return a;
}

// Turns a host name into an address; literal addresses need no lookup.
std::string ResolveHost(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1)
    return host;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return "";
  char buf[INET6_ADDRSTRLEN] = {0};
  std::string out;
  for (addrinfo* r = res; r; r = r->ai_next) {
    if (r->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(r->ai_addr)->sin_addr, buf, sizeof buf);
      out = buf;
      break;
    }
    if (r->ai_family == AF_INET6 && out.empty()) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(r->ai_addr)->sin6_addr, buf, sizeof buf);
      out = buf;
    }
  }
  freeaddrinfo(res);
  return out;
}

bool IsLiteral(const std::string& host) {
  return ResolveHost(host) == host;
}

CandidateInfo DescribeCandidate(const NiceCandidate* c) {
  CandidateInfo info;
  char buf[NICE_ADDRESS_STRING_LEN] = {0};
  nice_address_to_string(&c->addr, buf);
  info.address = buf;
  info.port = static_cast<int>(nice_address_get_port(&c->addr));
  switch (c->type) {
    case NICE_CANDIDATE_TYPE_HOST:
      info.type = "host";
      break;
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE:
      info.type = "srflx";
      break;
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE:
      info.type = "prflx";
      break;
    case NICE_CANDIDATE_TYPE_RELAYED:
      info.type = "relay";
      break;
  }
  info.protocol = c->transport == NICE_CANDIDATE_TRANSPORT_UDP ? "udp" : "tcp";
  return info;
}

}  // namespace

const char* StateName(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::kNew:
      return "new";
    case PeerConnectionState::kConnecting:
      return "connecting";
    case PeerConnectionState::kConnected:
      return "connected";
    case PeerConnectionState::kDisconnected:
      return "disconnected";
    case PeerConnectionState::kFailed:
      return "failed";
    case PeerConnectionState::kClosed:
      return "closed";
  }
  return "unknown";
}

// ---- the engine ----

class Core : public std::enable_shared_from_this<Core> {
 public:
  explicit Core(PeerConnectionConfig config) : config_(std::move(config)) {}
  ~Core();

  Status Start();
  Result<std::string> SetRemoteOffer(std::string_view sdp);
  Status AddRemoteCandidate(const IceCandidate& c);
  void Close();
  PeerConnectionState State() const {
    std::lock_guard lock(state_mu_);
    return state_;
  }
  std::optional<SelectedPair> GetSelectedPair() const {
    std::lock_guard lock(state_mu_);
    return pair_;
  }

  Status Send(const std::shared_ptr<DataChannel>& ch, bool binary, std::string_view data);
  void CloseChannel(const std::shared_ptr<DataChannel>& ch);

  // From usrsctp, any thread.
  void OnSctpOutput(const void* data, size_t size);
  void OnSctpReceive(void* data, size_t size, const sctp_rcvinfo& rcv, int flags);
  void OnSctpWritable(uint32_t sb_free);

  GuardedSlot<void(const IceCandidate&)> on_candidate;
  GuardedSlot<void(std::shared_ptr<DataChannel>)> on_channel;
  GuardedSlot<void(PeerConnectionState)> on_state;

 private:
  struct InboxItem {
    enum Kind { kData, kNotification, kEnded } kind = kData;
    uint16_t sid = 0;
    uint32_t ppid = 0;
    bool eor = false;
    std::string bytes;
  };
  struct Outgoing {
    std::shared_ptr<DataChannel> ch;
    uint32_t ppid = 0;
    bool counted = true;  // empty messages carry one byte that counts as none
    std::string payload;
    size_t offset = 0;
  };
  struct InFlight {
    std::shared_ptr<DataChannel> ch;
    size_t bytes = 0;
  };

  bool OnLoop() const { return std::this_thread::get_id() == loop_thread_id_; }
  // A log line that names this connection, so that the lines of several
  // connections in one log can be told apart.
  void Log(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void Post(std::function<void()> fn);
  GSource* AddTimer(std::chrono::milliseconds delay, std::function<bool()> fn);
  static void DropTimer(GSource*& timer);
  void RunLoop();

  // libnice, on the loop.
  static void OnNiceReceive(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer self);
  static void OnNiceCandidate(NiceAgent*, NiceCandidate* c, gpointer self);
  static void OnNiceState(NiceAgent*, guint, guint, guint state, gpointer self);
  static void OnNicePair(NiceAgent*, guint, guint, NiceCandidate* l, NiceCandidate* r,
                         gpointer self);
  void ReadSelectedPairDirectly();
  void OnReaderHandback(const std::optional<sockaddr_storage>& nominator);
  bool IsRemoteCandidate(const sockaddr_storage& address);
  void ApplyServers(std::vector<ServerAddress> servers);
  void SendDatagrams(const std::vector<std::string>& datagrams);
  void FlushOutput();
  friend class OutputBatch;

  // DTLS and SCTP, on the loop.
  void StartDtls();
  void OnDtlsRecord(const uint8_t* data, size_t size);
  void HandleDtlsOutput(DtlsOutput& out);
  void ArmDtlsTimer();
  void SetupSctp();
  void ScheduleDrain();
  void DrainInbox();
  void HandleNotification(const std::string& bytes);
  void HandleMessage(uint16_t sid, uint32_t ppid, std::string& data);
  void HandleOpen(uint16_t sid, const std::string& data);
  void RefuseStream(uint16_t sid, const char* why);
  void ChannelsEnded();
  void SilenceCheck();
  void LoopFlush();

  // With send_mu_ held.
  void FlushLocked();
  void TryResetsLocked();
  void QueueLocked(const std::shared_ptr<DataChannel>& ch, uint32_t ppid, std::string payload,
                   bool counted);
  void UpdateBufferedLocked(DataChannel& ch, std::vector<std::shared_ptr<DataChannel>>* low);

  void SetState(PeerConnectionState s, const char* why);
  bool Terminal() const {
    auto s = State();
    return s == PeerConnectionState::kFailed || s == PeerConnectionState::kClosed;
  }
  template <class Slot, class... Args>
  void Deliver(const char* name, const Slot& slot, Args&&... args) {
    if (user_closed_.load()) return;
    slot.Fire(name, std::forward<Args>(args)...);
  }

  PeerConnectionConfig config_;
  uintptr_t id_ = 0;
  std::string local_ufrag_, local_pwd_;
  uint64_t session_id_ = 0;

  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::thread::id loop_thread_id_;
  std::shared_mutex agent_mu_;  // readers send; the loop writes
  NiceAgent* agent_ = nullptr;
  UdpRoute route_;                      // the selected direct pair's socket, when there is one
  std::unique_ptr<PairReader> reader_;  // loop only: reads route_'s socket once DTLS is up
  // Loop only, for the selected pair: after a hand-back the reader returns
  // once libnice has had time to act on what it was handed; the peer's
  // addresses whose nominations libnice then let pass are only answered.
  GSource* reader_return_timer_ = nullptr;
  std::vector<sockaddr_storage> settled_nominators_;

  // Encrypted SCTP packets not yet sent. A usrsctp call made inside an
  // OutputBatch leaves its packets here and the batch sends them together
  // when it ends; out_send_mu_ keeps the flushes of several threads in order.
  // Sent datagrams' buffers come back to out_spare_ and hold the next
  // packets, so a steady stream allocates nothing per packet.
  std::mutex out_mu_;
  std::vector<std::string> out_pending_;
  std::vector<std::string> out_spare_;
  std::mutex out_send_mu_;
  std::vector<std::string> out_sending_;  // guarded by out_send_mu_
  guint stream_id_ = 0;
  GSource* silence_timer_ = nullptr;  // loop only
  GSource* dtls_timer_ = nullptr;     // loop only

  std::atomic<bool> offer_taken_{false};  // one SetRemoteOffer at a time, and once
  std::atomic<bool> offer_applied_{false};
  std::atomic<bool> user_closed_{false};
  RemoteOffer offer_;  // written once before offer_applied_ is set
  size_t remote_max_message_ = kDefaultRemoteMaxMessageSize;
  std::atomic<size_t> remote_candidates_{0};

  mutable std::mutex state_mu_;
  PeerConnectionState state_ = PeerConnectionState::kNew;
  std::optional<SelectedPair> pair_;

  std::shared_ptr<DtlsSession> dtls_;  // set before offer_applied_, then fixed
  bool dtls_started_ = false;          // loop only
  bool dtls_up_ = false;               // loop only: the handshake has completed
  bool in_conninput_ = false;          // loop only
  bool flush_after_input_ = false;     // loop only: SCTP freed send space meanwhile
  std::atomic<int64_t> last_rx_ms_{0};

  std::mutex inbox_mu_;
  std::vector<InboxItem> inbox_;
  std::atomic<bool> drain_scheduled_{false};
  // Loop only: reassembly per stream, and streams whose message was too big.
  std::map<uint16_t, std::string> partial_;
  size_t partial_bytes_ = 0;
  std::map<uint16_t, bool> discarding_;

  // The send lock: guards the socket pointer, the queue, the in-flight
  // record and the channel table. Held across usrsctp_sendv so that
  // messages leave in order; usrsctp's callbacks never take it.
  std::mutex send_mu_;
  struct socket* sock_ = nullptr;
  bool sctp_up_ = false;
  int sndbuf_ = kSctpSendBufferBytes;
  std::deque<Outgoing> queue_;
  size_t queued_total_ = 0;
  std::deque<InFlight> in_flight_;
  size_t in_flight_total_ = 0;
  std::map<uint16_t, std::shared_ptr<DataChannel>> channels_;
  std::vector<uint16_t> pending_resets_;
  std::vector<std::shared_ptr<DataChannel>> close_after_flush_;
  std::atomic<int64_t> last_sb_free_{kSctpSendBufferBytes};
  std::atomic<bool> flush_scheduled_{false};
};

// Marks a stretch of usrsctp calls on this thread whose packets leave
// together when it ends: a SACK taken in, or a message handed to SCTP, can
// release several packets at once, and one sendmmsg costs little more than
// one send. Packets made outside any batch (usrsctp's timer thread) leave at
// once.
class OutputBatch {
 public:
  explicit OutputBatch(Core* core) : core_(core), outer_(current_) { current_ = core; }
  ~OutputBatch() {
    current_ = outer_;
    if (outer_ != core_) core_->FlushOutput();
  }
  OutputBatch(const OutputBatch&) = delete;
  OutputBatch& operator=(const OutputBatch&) = delete;

  static bool Active(const Core* core) { return current_ == core; }

 private:
  static thread_local Core* current_;
  Core* core_;
  Core* outer_;
};

thread_local Core* OutputBatch::current_ = nullptr;

namespace {

int SctpOutput(void* addr, void* buffer, size_t length, uint8_t /*tos*/, uint8_t /*set_df*/) {
  auto core = LookupCore(reinterpret_cast<uintptr_t>(addr));
  if (!core) return 0;
  // usrsctp hands over a copy of the packet of its own, which it frees
  // after this call: the checksum goes straight into it.
  StampSctpChecksum({static_cast<uint8_t*>(buffer), length});
  core->OnSctpOutput(buffer, length);
  return 0;
}

int SctpReceive(struct socket* /*sock*/, union sctp_sockstore /*addr*/, void* data, size_t size,
                struct sctp_rcvinfo rcv, int flags, void* ulp_info) {
  auto core = LookupCore(reinterpret_cast<uintptr_t>(ulp_info));
  if (core) core->OnSctpReceive(data, size, rcv, flags);
  if (data) free(data);
  return 1;
}

int SctpWritable(struct socket* /*sock*/, uint32_t sb_free, void* ulp_info) {
  auto core = LookupCore(reinterpret_cast<uintptr_t>(ulp_info));
  if (core) core->OnSctpWritable(sb_free);
  return 0;
}

}  // namespace

Core::~Core() {
  if (thread_.joinable()) thread_.detach();  // only when the loop thread drops the last reference
  if (loop_) g_main_loop_unref(loop_);
  if (ctx_) g_main_context_unref(ctx_);
}

void Core::Log(const char* fmt, ...) const {
  va_list args;
  va_start(args, fmt);
  std::string text = VSprintf(fmt, args);
  va_end(args);
  Logf("webrtc[%ju]: %s", static_cast<uintmax_t>(id_), text.c_str());
}

void Core::Post(std::function<void()> fn) {
  auto* holder = new std::function<void()>(std::move(fn));
  GSource* s = g_idle_source_new();
  g_source_set_priority(s, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      s,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      holder, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  g_source_attach(s, ctx_);
  g_source_unref(s);
}

void Core::DropTimer(GSource*& timer) {
  if (!timer) return;
  g_source_destroy(timer);
  g_source_unref(timer);
  timer = nullptr;
}

GSource* Core::AddTimer(std::chrono::milliseconds delay, std::function<bool()> fn) {
  auto* holder = new std::function<bool()>(std::move(fn));
  GSource* s = g_timeout_source_new(static_cast<guint>(delay.count()));
  g_source_set_callback(
      s,
      [](gpointer p) -> gboolean {
        return (*static_cast<std::function<bool()>*>(p))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      holder, [](gpointer p) { delete static_cast<std::function<bool()>*>(p); });
  g_source_attach(s, ctx_);
  return s;  // the caller holds a reference
}

Status Core::Start() {
  StartSctp();
  auto fp = LocalFingerprintSha256();
  if (!fp) return Fail(fp.error());
  local_ufrag_ = RandomIceString(8);
  local_pwd_ = RandomIceString(24);
  session_id_ = (static_cast<uint64_t>(UniformRandom(1u << 30)) << 20) + UniformRandom(1u << 20);

  ctx_ = g_main_context_new();
  loop_ = g_main_loop_new(ctx_, FALSE);
  agent_ = nice_agent_new_full(ctx_, NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_ICE_TRICKLE);
  if (!agent_) return Fail("cannot create ICE agent");
  g_object_set(agent_, "controlling-mode", FALSE, "ice-tcp", FALSE, "force-relay",
               config_.transport_policy == IceTransportPolicy::kRelay ? TRUE : FALSE, nullptr);
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent_), "upnp"))
    g_object_set(agent_, "upnp", FALSE, nullptr);
  if (config_.include_loopback) {
    // Naming any local address stops libnice from enumerating the
    // interfaces itself, so name them all, loopback included.
    GList* ips = nice_interfaces_get_local_ips(FALSE);
    ips = g_list_append(ips, g_strdup("127.0.0.1"));
    for (GList* i = ips; i; i = i->next) {
      NiceAddress addr;
      nice_address_init(&addr);
      if (nice_address_set_from_string(&addr, static_cast<char*>(i->data)))
        nice_agent_add_local_address(agent_, &addr);
    }
    g_list_free_full(ips, g_free);
  }
  stream_id_ = nice_agent_add_stream(agent_, 1);
  if (!stream_id_) return Fail("cannot create ICE stream");
  nice_agent_set_stream_name(agent_, stream_id_, "application");
  nice_agent_set_local_credentials(agent_, stream_id_, local_ufrag_.c_str(), local_pwd_.c_str());
  g_signal_connect(agent_, "new-candidate-full", G_CALLBACK(OnNiceCandidate), this);
  g_signal_connect(agent_, "component-state-changed", G_CALLBACK(OnNiceState), this);
  g_signal_connect(agent_, "new-selected-pair-full", G_CALLBACK(OnNicePair), this);
  nice_agent_attach_recv(agent_, stream_id_, 1, ctx_, OnNiceReceive, this);

  {
    std::lock_guard lock(g_registry_mu);
    id_ = g_next_id++;
    (*g_registry)[id_] = weak_from_this();
  }
  usrsctp_register_address(reinterpret_cast<void*>(id_));

  silence_timer_ = AddTimer(kSilenceCheckInterval, [this] {
    SilenceCheck();
    return true;
  });
  std::mutex started_mu;
  std::condition_variable started;
  bool running = false;
  thread_ = std::thread([self = shared_from_this(), &started_mu, &started, &running] {
    {
      std::lock_guard lock(started_mu);
      self->loop_thread_id_ = std::this_thread::get_id();
      running = true;
      started.notify_all();
    }
    self->RunLoop();
  });
  std::unique_lock lock(started_mu);
  started.wait(lock, [&] { return running; });
  return {};
}

void Core::RunLoop() {
  g_main_context_push_thread_default(ctx_);
  g_main_loop_run(loop_);
  // Teardown on the loop, where libnice expects it. The reader goes before
  // libnice closes the socket it reads.
  reader_.reset();
  DropTimer(reader_return_timer_);
  DropTimer(silence_timer_);
  DropTimer(dtls_timer_);
  NiceAgent* agent = nullptr;
  {
    std::unique_lock lock(agent_mu_);
    std::swap(agent, agent_);
    route_.Clear();
  }
  if (agent) {
    nice_agent_remove_stream(agent, stream_id_);
    g_object_unref(agent);
  }
  g_main_context_pop_thread_default(ctx_);
}

Result<std::string> Core::SetRemoteOffer(std::string_view sdp) {
  if (user_closed_) return Fail("peer connection is closed");
  if (offer_taken_.exchange(true)) return Fail("remote offer already applied");
  auto offer = ParseOffer(sdp);
  if (!offer) {
    offer_taken_ = false;  // a rejected offer leaves the connection as it was
    return Fail(offer.error());
  }
  auto dtls = DtlsSession::New(offer->fingerprint_algorithm, offer->fingerprint);
  if (!dtls) {
    offer_taken_ = false;
    return Fail(dtls.error());
  }

  std::vector<ServerAddress> servers;
  for (const auto& s : config_.ice_servers) {
    for (const auto& url : s.urls) {
      auto a = ParseIceUrl(url);
      if (!a) {
        offer_taken_ = false;
        return Fail(a.error());
      }
      a->username = s.username;
      a->credential = s.credential;
      servers.push_back(std::move(*a));
    }
  }

  LocalAnswerParams local;
  local.ice_ufrag = local_ufrag_;
  local.ice_pwd = local_pwd_;
  local.fingerprint_sha256 = *LocalFingerprintSha256();
  local.session_id = session_id_;
  local.sctp_port = kSctpPort;
  local.max_message_size = kMaxMessageSize;
  std::string answer = WriteAnswer(*offer, local);

  offer_ = std::move(*offer);
  remote_max_message_ =
      offer_.max_message_size ? offer_.max_message_size : kDefaultRemoteMaxMessageSize;
  dtls_ = std::shared_ptr<DtlsSession>(std::move(*dtls));
  last_rx_ms_ = NowMs();
  offer_applied_ = true;
  SetState(PeerConnectionState::kConnecting, "remote offer applied");

  Post([this] {
    nice_agent_set_remote_credentials(agent_, stream_id_, offer_.ice_ufrag.c_str(),
                                      offer_.ice_pwd.c_str());
    GSList* list = nullptr;
    for (const auto& line : offer_.candidates) {
      std::string a = "a=" + line;
      if (NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(agent_, stream_id_, a.c_str()))
        list = g_slist_append(list, c);
    }
    if (list) {
      nice_agent_set_remote_candidates(agent_, stream_id_, 1, list);
      g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    }
    if (offer_.end_of_candidates) nice_agent_peer_candidate_gathering_done(agent_, stream_id_);
  });

  bool need_dns = std::any_of(servers.begin(), servers.end(),
                              [](const ServerAddress& a) { return !IsLiteral(a.host); });
  if (!need_dns) {
    for (auto& a : servers) a.ip = a.host;
    Post([this, servers = std::move(servers)]() mutable { ApplyServers(std::move(servers)); });
  } else {
    // Name lookups may take seconds; they run apart from the loop, which
    // starts gathering when they are done.
    std::weak_ptr<Core> weak = weak_from_this();
    Go([weak, servers = std::move(servers)]() mutable {
      for (auto& a : servers) a.ip = ResolveHost(a.host);
      if (auto self = weak.lock(); self && !self->user_closed_)
        self->Post([raw = self.get(), servers = std::move(servers)]() mutable {
          raw->ApplyServers(std::move(servers));
        });
    });
  }
  return answer;
}

void Core::ApplyServers(std::vector<ServerAddress> servers) {
  if (user_closed_) return;
  bool have_stun = false;
  for (const auto& a : servers) {
    if (a.ip.empty()) {
      Log("cannot resolve ICE server %s", a.host.c_str());
      continue;
    }
    if (a.kind == ServerAddress::kStun) {
      if (have_stun) continue;  // libnice takes one STUN server
      have_stun = true;
      g_object_set(agent_, "stun-server", a.ip.c_str(), "stun-server-port",
                   static_cast<guint>(a.port), nullptr);
      continue;
    }
    NiceRelayType type = a.kind == ServerAddress::kTurnUdp   ? NICE_RELAY_TYPE_TURN_UDP
                         : a.kind == ServerAddress::kTurnTcp ? NICE_RELAY_TYPE_TURN_TCP
                                                             : NICE_RELAY_TYPE_TURN_TLS;
    nice_agent_set_relay_info(agent_, stream_id_, 1, a.ip.c_str(), a.port, a.username.c_str(),
                              a.credential.c_str(), type);
  }
  if (!nice_agent_gather_candidates(agent_, stream_id_))
    Log("ICE candidate gathering could not start");
}

Status Core::AddRemoteCandidate(const IceCandidate& c) {
  if (user_closed_) return Fail("peer connection is closed");
  if (!offer_applied_) return Fail("remote description is not set");
  if (!c.sdp_mid.empty()) {
    if (c.sdp_mid != offer_.sections[offer_.data_index].mid) return {};  // a rejected section
  } else if (c.sdp_mline_index != static_cast<int>(offer_.data_index)) {
    return {};
  }
  std::string_view text = TrimSpace(c.candidate);
  if (text.starts_with("a=")) text.remove_prefix(2);
  if (text.empty()) {
    Post([this] { nice_agent_peer_candidate_gathering_done(agent_, stream_id_); });
    return {};
  }
  if (!text.starts_with("candidate:")) return Fail("not an ICE candidate line");
  if (text.size() > 1024) return Fail("ICE candidate line too long");
  if (remote_candidates_.fetch_add(1) >= kMaxRemoteCandidates)
    return Fail("too many remote candidates");
  std::string line = "a=" + std::string(text);
  NiceCandidate* parsed = nullptr;
  {
    std::shared_lock lock(agent_mu_);
    if (!agent_) return Fail("peer connection is closed");
    parsed = nice_agent_parse_remote_candidate_sdp(agent_, stream_id_, line.c_str());
  }
  if (!parsed) {
    // Browsers hide host addresses behind mDNS names that we cannot look
    // up; such a candidate is not an error, just of no use.
    if (line.find(".local ") != std::string::npos) return {};
    return Fail("malformed ICE candidate");
  }
  Post([this, parsed] {
    GSList* list = g_slist_append(nullptr, parsed);
    nice_agent_set_remote_candidates(agent_, stream_id_, 1, list);
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  });
  return {};
}

void Core::OnNiceCandidate(NiceAgent* agent, NiceCandidate* c, gpointer p) {
  auto* self = static_cast<Core*>(p);
  gchar* sdp = nice_agent_generate_local_candidate_sdp(agent, c);
  if (!sdp) return;
  std::string_view text(sdp);
  if (text.starts_with("a=")) text.remove_prefix(2);
  IceCandidate cand{std::string(text), self->offer_.sections[self->offer_.data_index].mid,
                    static_cast<int>(self->offer_.data_index)};
  g_free(sdp);
  self->Deliver("OnLocalCandidate", self->on_candidate, cand);
}

void Core::OnNiceState(NiceAgent*, guint, guint, guint state, gpointer p) {
  auto* self = static_cast<Core*>(p);
  if (state == NICE_COMPONENT_STATE_CONNECTED || state == NICE_COMPONENT_STATE_READY) {
    self->StartDtls();
  } else if (state == NICE_COMPONENT_STATE_FAILED) {
    if (self->State() == PeerConnectionState::kConnecting)
      self->SetState(PeerConnectionState::kFailed, "ICE failed");
  }
}

namespace {
// The peer's address on a direct UDP pair, whose socket we may read and
// write ourselves; nothing for a relayed pair (its datagrams carry TURN
// framing that libnice adds and removes) or a TCP one.
std::optional<std::pair<sockaddr_storage, socklen_t>> DirectUdpPeer(const NiceCandidate* local,
                                                                    const NiceCandidate* remote) {
  if (local->type == NICE_CANDIDATE_TYPE_RELAYED ||
      local->transport != NICE_CANDIDATE_TRANSPORT_UDP)
    return std::nullopt;
  sockaddr_storage to{};
  nice_address_copy_to_sockaddr(&remote->addr, reinterpret_cast<sockaddr*>(&to));
  socklen_t len = to.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  return std::make_pair(to, len);
}
}  // namespace

void Core::OnNicePair(NiceAgent* agent, guint stream, guint component, NiceCandidate* l,
                      NiceCandidate* r, gpointer p) {
  auto* self = static_cast<Core*>(p);
  SelectedPair pair{DescribeCandidate(l), DescribeCandidate(r)};
  {
    std::lock_guard lock(self->state_mu_);
    self->pair_ = pair;
  }
  // A relayed pair has no socket of its own here, and its route stays clear.
  GSocket* socket = nice_agent_get_selected_socket(agent, stream, component);
  if (socket) {
    int fd = g_socket_get_fd(socket);
    int size = kUdpSocketBufferBytes;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  {
    std::unique_lock lock(self->agent_mu_);
    self->route_.Clear();
    auto peer = DirectUdpPeer(l, r);
    if (socket && peer)
      self->route_.Set(socket, reinterpret_cast<sockaddr*>(&peer->first), peer->second);
  }
  // What libnice decided about other pairs held for the one it replaced.
  DropTimer(self->reader_return_timer_);
  self->settled_nominators_.clear();
  self->ReadSelectedPairDirectly();
  if (socket) g_object_unref(socket);
}

void Core::SendDatagrams(const std::vector<std::string>& datagrams) {
  if (datagrams.empty()) return;
  std::shared_lock lock(agent_mu_);
  if (!agent_) return;
  if (route_.Usable()) {
    route_.Send(datagrams);
    return;
  }
  for (const auto& d : datagrams)
    nice_agent_send(agent_, stream_id_, 1, static_cast<guint>(d.size()), d.data());
}

void Core::OnNiceReceive(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer p) {
  auto* self = static_cast<Core*>(p);
  if (len == 0 || !self->dtls_) return;
  auto first = static_cast<uint8_t>(buf[0]);
  // RFC 7983: DTLS records start with 20..63; anything else on this port is
  // not for us (STUN never reaches here; libnice keeps it).
  if (first < 20 || first > 63) return;
  self->OnDtlsRecord(reinterpret_cast<const uint8_t*>(buf), len);
}

void Core::OnDtlsRecord(const uint8_t* data, size_t size) {
  auto out = dtls_->Feed(data, size);
  // Only the peer's own records count as signs of life, so datagrams forged
  // with its address cannot keep a vanished peer "connected".
  if (out.from_peer) {
    last_rx_ms_ = NowMs();
    if (State() == PeerConnectionState::kDisconnected)
      SetState(PeerConnectionState::kConnected, "traffic resumed");
  }
  HandleDtlsOutput(out);
}

// Once DTLS is up on a direct UDP pair, its socket is read here in batches
// rather than by libnice one datagram at a time (see PairReader). A relayed
// pair stays with libnice, which unwraps the TURN framing.
void Core::ReadSelectedPairDirectly() {
  reader_.reset();
  if (!dtls_up_ || user_closed_ || !agent_ || !dtls_) return;
  NiceCandidate* local = nullptr;
  NiceCandidate* remote = nullptr;
  if (!nice_agent_get_selected_pair(agent_, stream_id_, 1, &local, &remote)) return;
  auto peer = DirectUdpPeer(local, remote);
  if (!peer) return;
  GSocket* socket = nice_agent_get_selected_socket(agent_, stream_id_, 1);
  if (!socket) return;
  PairReader::Handlers handlers{
      [this](std::span<const std::span<const uint8_t>> records) {
        OutputBatch batch(this);
        for (auto r : records) OnDtlsRecord(r.data(), r.size());
      },
      [this](const sockaddr_storage& from) { return IsRemoteCandidate(from); },
      [this](const std::optional<sockaddr_storage>& nominator) { OnReaderHandback(nominator); }};
  reader_ = std::make_unique<PairReader>(ctx_, socket, peer->first,
                                         StunResponder(local_ufrag_, offer_.ice_ufrag, local_pwd_),
                                         std::move(handlers), settled_nominators_);
  g_object_unref(socket);
  Log("reading the selected pair's socket directly");
}

// libnice keeps the socket long enough to see the peer's next check (a
// browser pings the pair it uses every few seconds at most) and to act on
// it. If it selects a new pair meanwhile, OnNicePair starts a reader there;
// otherwise the reader returns, and a nomination libnice let pass is only
// answered from then on, so the socket does not go back and forth.
void Core::OnReaderHandback(const std::optional<sockaddr_storage>& nominator) {
  Log(nominator ? "the selected pair's socket is back with libnice (the peer nominates another "
                  "pair)"
                : "the selected pair's socket is back with libnice (a datagram from another "
                  "address)");
  reader_.reset();
  DropTimer(reader_return_timer_);
  reader_return_timer_ = AddTimer(kReaderReturnDelay, [this, nominator] {
    g_source_unref(reader_return_timer_);
    reader_return_timer_ = nullptr;
    if (nominator && settled_nominators_.size() < kMaxRemoteCandidates)
      settled_nominators_.push_back(*nominator);
    if (!reader_) ReadSelectedPairDirectly();
    return false;
  });
}

bool Core::IsRemoteCandidate(const sockaddr_storage& address) {
  if (!agent_) return false;
  NiceAddress wanted;
  nice_address_set_from_sockaddr(&wanted, reinterpret_cast<const sockaddr*>(&address));
  GSList* list = nice_agent_get_remote_candidates(agent_, stream_id_, 1);
  bool found = false;
  for (GSList* i = list; i && !found; i = i->next) {
    auto* c = static_cast<NiceCandidate*>(i->data);
    found = c->transport == NICE_CANDIDATE_TRANSPORT_UDP && nice_address_equal(&c->addr, &wanted);
  }
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  return found;
}

void Core::StartDtls() {
  if (dtls_started_ || !dtls_ || user_closed_) return;
  dtls_started_ = true;
  auto out = dtls_->Start();
  HandleDtlsOutput(out);
}

void Core::HandleDtlsOutput(DtlsOutput& out) {
  SendDatagrams(out.datagrams);
  if (out.handshake_completed) {
    Log(dtls_->SealsOwnRecords() ? "DTLS is up; its records are sealed and opened here"
                                 : "DTLS is up; OpenSSL keeps its records");
    SetupSctp();
    dtls_up_ = true;
    ReadSelectedPairDirectly();
  }
  if (!out.plaintext.empty()) {
    struct socket* sock = nullptr;
    {
      std::lock_guard lock(send_mu_);
      sock = sock_;
    }
    if (sock) {
      OutputBatch batch(this);
      in_conninput_ = true;
      for (auto& p : out.plaintext) {
        if (!SctpChecksumValid({reinterpret_cast<const uint8_t*>(p.data()), p.size()})) continue;
        usrsctp_conninput(reinterpret_cast<void*>(id_), p.data(), p.size(), 0);
      }
      in_conninput_ = false;
      if (flush_after_input_) {
        flush_after_input_ = false;
        LoopFlush();
      }
    }
    DrainInbox();
  }
  if (out.error) {
    Log("%s", out.error->message().c_str());
    SetState(PeerConnectionState::kFailed, "DTLS failed");
    ChannelsEnded();
  } else if (out.peer_closed) {
    ChannelsEnded();
    SetState(PeerConnectionState::kClosed, "DTLS close_notify");
  }
  ArmDtlsTimer();
}

void Core::ArmDtlsTimer() {
  DropTimer(dtls_timer_);
  if (!dtls_ || user_closed_) return;
  auto next = dtls_->NextTimeout();
  if (!next) return;
  dtls_timer_ = AddTimer(std::max(*next, std::chrono::milliseconds(1)), [this] {
    auto out = dtls_->HandleTimeout();
    // The timer re-arms itself through HandleDtlsOutput; this source ends.
    g_source_unref(dtls_timer_);
    dtls_timer_ = nullptr;
    HandleDtlsOutput(out);
    return false;
  });
}

void Core::SetupSctp() {
  // Must exist before the first decrypted packet reaches usrsctp: the peer's
  // INIT can arrive right behind its Finished message.
  struct socket* s = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, SctpReceive, SctpWritable,
                                    0, reinterpret_cast<void*>(id_));
  if (!s) {
    Log("cannot create SCTP socket: %s", strerror(errno));
    SetState(PeerConnectionState::kFailed, "SCTP socket");
    return;
  }
  usrsctp_set_non_blocking(s, 1);
  linger lg{1, 0};  // close() aborts, so the peer learns at once
  usrsctp_setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  sctp_assoc_value reset{};
  reset.assoc_id = SCTP_FUTURE_ASSOC;
  reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ | SCTP_ENABLE_CHANGE_ASSOC_REQ;
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof reset);
  int on = 1;
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on);
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on);
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_EXPLICIT_EOR, &on, sizeof on);
  for (uint16_t type :
       {SCTP_ASSOC_CHANGE, SCTP_REMOTE_ERROR, SCTP_SHUTDOWN_EVENT, SCTP_STREAM_RESET_EVENT,
        SCTP_SEND_FAILED_EVENT, SCTP_STREAM_CHANGE_EVENT}) {
    sctp_event ev{};
    ev.se_assoc_id = SCTP_ALL_ASSOC;
    ev.se_on = 1;
    ev.se_type = type;
    usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_EVENT, &ev, sizeof ev);
  }
  sctp_initmsg init{};
  init.sinit_num_ostreams = kSctpStreams;
  init.sinit_max_instreams = kSctpStreams;
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init);
  int sndbuf = kSctpSendBufferBytes, rcvbuf = kSctpReceiveBufferBytes;
  usrsctp_setsockopt(s, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  usrsctp_setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  socklen_t len = sizeof sndbuf;
  if (usrsctp_getsockopt(s, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len) != 0)
    sndbuf = kSctpSendBufferBytes;
  sctp_paddrparams pp{};
  pp.spp_assoc_id = SCTP_FUTURE_ASSOC;
  pp.spp_flags = SPP_PMTUD_DISABLE | SPP_HB_ENABLE;
  pp.spp_pathmtu = kSctpPathMtu;
  pp.spp_hbinterval = static_cast<uint32_t>(config_.timing.keepalive_interval.count());
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &pp, sizeof pp);
  if (int err = UseRttBasedCongestionControl(s))
    Log("keeping SCTP's standard congestion control: %s", strerror(err));

  sockaddr_conn local{};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(kSctpPort);
  local.sconn_addr = reinterpret_cast<void*>(id_);
  if (usrsctp_bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    Log("cannot bind SCTP socket: %s", strerror(errno));
    CloseSctpSocket(s);
    SetState(PeerConnectionState::kFailed, "SCTP bind");
    return;
  }
  {
    std::lock_guard lock(send_mu_);
    sock_ = s;
    sndbuf_ = sndbuf;
  }
  // Both ends send INIT; the collision resolves itself. Connecting (rather
  // than only listening) is what makes our sends work without an accept.
  sockaddr_conn remote = local;
  remote.sconn_port = htons(offer_.sctp_port);
  if (usrsctp_connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 &&
      errno != EINPROGRESS) {
    Log("SCTP connect failed: %s", strerror(errno));
  }
}

void Core::OnSctpOutput(const void* data, size_t size) {
  auto dtls = dtls_;
  if (!dtls) return;
  bool sealed = false;
  {
    // Sealed under out_mu_ so that records enter the queue in the order of
    // their sequence numbers even when several threads send; out of order,
    // the peer's SCTP reports gaps, which can make ours retransmit.
    std::lock_guard lock(out_mu_);
    std::string record;
    if (!out_spare_.empty()) {
      record = std::move(out_spare_.back());
      out_spare_.pop_back();
    }
    sealed = dtls->SealInto(data, size, record);
    if (sealed)
      out_pending_.push_back(std::move(record));
    else
      out_spare_.push_back(std::move(record));
  }
  if (!sealed) {
    // OpenSSL's records, or a failure that Encrypt reports.
    auto out = dtls->Encrypt(data, size);
    if (out.error) Log("%s", out.error->message().c_str());
    if (out.datagrams.empty()) return;
    std::lock_guard lock(out_mu_);
    for (auto& d : out.datagrams) out_pending_.push_back(std::move(d));
  }
  if (!OutputBatch::Active(this)) FlushOutput();
}

void Core::FlushOutput() {
  std::lock_guard order(out_send_mu_);
  {
    std::lock_guard lock(out_mu_);
    out_sending_.swap(out_pending_);
  }
  if (out_sending_.empty()) return;
  SendDatagrams(out_sending_);
  std::lock_guard lock(out_mu_);
  for (auto& d : out_sending_) {
    if (out_spare_.size() >= kSpareDatagrams) break;
    d.clear();
    out_spare_.push_back(std::move(d));
  }
  out_sending_.clear();
}

void Core::OnSctpReceive(void* data, size_t size, const sctp_rcvinfo& rcv, int flags) {
  InboxItem item;
  if (!data) {
    item.kind = InboxItem::kEnded;
  } else {
    item.kind = (flags & MSG_NOTIFICATION) ? InboxItem::kNotification : InboxItem::kData;
    item.sid = rcv.rcv_sid;
    item.ppid = ntohl(rcv.rcv_ppid);
    item.eor = (flags & MSG_EOR) != 0;
    item.bytes.assign(static_cast<const char*>(data), size);
  }
  {
    std::lock_guard lock(inbox_mu_);
    inbox_.push_back(std::move(item));
  }
  // Inside usrsctp_conninput on the loop, the caller drains when it
  // returns; from anywhere else (usrsctp's timer thread, a sender) the loop
  // is asked to.
  if (!(OnLoop() && in_conninput_)) ScheduleDrain();
}

void Core::ScheduleDrain() {
  if (drain_scheduled_.exchange(true)) return;
  Post([this] {
    drain_scheduled_ = false;
    DrainInbox();
  });
}

void Core::OnSctpWritable(uint32_t sb_free) {
  // Read as signed: partial writes can overfill the buffer, and the free
  // space then goes below zero.
  last_sb_free_ = static_cast<int32_t>(sb_free);
  // A SACK taken in on the loop: what it makes room for is handed to SCTP as
  // soon as the input is done, so it leaves in the same send as the packets
  // the SACK released, without another turn of the loop.
  if (OnLoop() && in_conninput_) {
    flush_after_input_ = true;
    return;
  }
  if (flush_scheduled_.exchange(true)) return;
  Post([this] {
    flush_scheduled_ = false;
    LoopFlush();
  });
}

void Core::DrainInbox() {
  std::vector<InboxItem> items;
  {
    std::lock_guard lock(inbox_mu_);
    items.swap(inbox_);
  }
  for (auto& item : items) {
    switch (item.kind) {
      case InboxItem::kEnded:
        if (!Terminal()) {
          ChannelsEnded();
          SetState(PeerConnectionState::kClosed, "SCTP socket ended");
        }
        break;
      case InboxItem::kNotification:
        if (item.eor) HandleNotification(item.bytes);
        break;
      case InboxItem::kData: {
        if (discarding_.count(item.sid)) {
          if (item.eor) discarding_.erase(item.sid);
          break;
        }
        auto it = partial_.find(item.sid);
        if (it == partial_.end() && item.eor) {
          HandleMessage(item.sid, item.ppid, item.bytes);
          break;
        }
        std::string& buf = partial_[item.sid];
        if (buf.size() + item.bytes.size() > kMaxMessageSize ||
            partial_bytes_ + item.bytes.size() > kMaxReassemblyBytes) {
          partial_bytes_ -= buf.size();
          partial_.erase(item.sid);
          if (!item.eor) discarding_[item.sid] = true;
          RefuseStream(item.sid, "message larger than the advertised maximum");
          break;
        }
        buf += item.bytes;
        partial_bytes_ += item.bytes.size();
        if (item.eor) {
          std::string msg = std::move(buf);
          partial_bytes_ -= msg.size();
          partial_.erase(item.sid);
          HandleMessage(item.sid, item.ppid, msg);
        }
        break;
      }
    }
  }
}

void Core::HandleNotification(const std::string& bytes) {
  if (bytes.size() < 8) return;  // the notification header
  const auto* n = reinterpret_cast<const sctp_notification*>(bytes.data());
  switch (n->sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      if (bytes.size() < sizeof(sctp_assoc_change)) return;
      uint16_t st = n->sn_assoc_change.sac_state;
      if (st == SCTP_COMM_UP) {
        {
          std::lock_guard lock(send_mu_);
          sctp_up_ = true;
          FlushLocked();
        }
        SetState(PeerConnectionState::kConnected, "SCTP association up");
      } else if (st == SCTP_COMM_LOST || st == SCTP_SHUTDOWN_COMP || st == SCTP_CANT_STR_ASSOC) {
        if (Terminal()) return;
        // A link that went silent is the silence timer's to report; an
        // association torn down while the peer still talks was closed by it.
        bool silent = NowMs() - last_rx_ms_ >= config_.timing.disconnected_timeout.count();
        ChannelsEnded();
        SetState(silent ? PeerConnectionState::kFailed : PeerConnectionState::kClosed,
                 "SCTP association ended");
      }
      break;
    }
    case SCTP_SHUTDOWN_EVENT:
      if (!Terminal()) {
        ChannelsEnded();
        SetState(PeerConnectionState::kClosed, "SCTP shutdown");
      }
      break;
    case SCTP_STREAM_RESET_EVENT: {
      if (bytes.size() < sizeof(sctp_stream_reset_event)) return;
      const auto& ev = n->sn_strreset_event;
      size_t count =
          (std::min<size_t>(ev.strreset_length, bytes.size()) - sizeof(sctp_stream_reset_event)) /
          sizeof(uint16_t);
      std::vector<std::shared_ptr<DataChannel>> closed;
      {
        std::lock_guard lock(send_mu_);
        if (ev.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) {
          for (size_t i = 0; i < count; ++i) {
            uint16_t sid = ev.strreset_stream_list[i];
            partial_bytes_ -= partial_.count(sid) ? partial_[sid].size() : 0;
            partial_.erase(sid);
            auto it = channels_.find(sid);
            if (it == channels_.end()) continue;
            auto ch = it->second;
            // The peer closed its direction: close ours too (unless we began).
            if (ch->state_ != DataChannel::ReadyState::kClosing) pending_resets_.push_back(sid);
            ch->state_ = DataChannel::ReadyState::kClosed;
            channels_.erase(it);
            closed.push_back(ch);
          }
        }
        TryResetsLocked();
      }
      for (auto& ch : closed) Deliver("DataChannel.OnClose", ch->on_close_);
      break;
    }
    case SCTP_REMOTE_ERROR:
      Log("SCTP peer reported an error");
      break;
    default:
      break;
  }
}

void Core::HandleMessage(uint16_t sid, uint32_t ppid, std::string& data) {
  if (ppid == kPpidControl) {
    if (data.empty()) return;
    auto type = static_cast<uint8_t>(data[0]);
    if (type == kDcepOpen) {
      HandleOpen(sid, data);
    } else if (type != kDcepAck) {
      Log("ignoring unknown DCEP message type %u on stream %u", type, sid);
    }
    return;
  }
  std::shared_ptr<DataChannel> ch;
  {
    std::lock_guard lock(send_mu_);
    auto it = channels_.find(sid);
    if (it != channels_.end()) ch = it->second;
  }
  if (!ch || ch->state_ != DataChannel::ReadyState::kOpen) return;
  switch (ppid) {
    case kPpidString:
      Deliver("DataChannel.OnMessage", ch->on_message_, std::string_view(data), false);
      break;
    case kPpidBinary:
      Deliver("DataChannel.OnMessage", ch->on_message_, std::string_view(data), true);
      break;
    case kPpidStringEmpty:
      Deliver("DataChannel.OnMessage", ch->on_message_, std::string_view(), false);
      break;
    case kPpidBinaryEmpty:
      Deliver("DataChannel.OnMessage", ch->on_message_, std::string_view(), true);
      break;
    default:
      break;  // deprecated or unknown payload types carry nothing we use
  }
}

void Core::RefuseStream(uint16_t sid, const char* why) {
  Log("refusing data channel on stream %u: %s", sid, why);
  std::shared_ptr<DataChannel> ch;
  {
    std::lock_guard lock(send_mu_);
    auto it = channels_.find(sid);
    if (it != channels_.end()) {
      ch = it->second;
      ch->state_ = DataChannel::ReadyState::kClosed;
      channels_.erase(it);
    }
    pending_resets_.push_back(sid);
    TryResetsLocked();
  }
  if (ch) Deliver("DataChannel.OnClose", ch->on_close_);
}

void Core::HandleOpen(uint16_t sid, const std::string& data) {
  auto open = ParseDcepOpen(data, kMaxLabelBytes);
  if (!open) return RefuseStream(sid, open.error().message().c_str());
  // The DTLS server (the peer: we are always the client) opens odd streams.
  if (sid % 2 == 0) return RefuseStream(sid, "peer opened an even stream id");

  auto ch = std::make_shared<DataChannel>();
  ch->core_ = weak_from_this();
  ch->label_ = std::move(open->label);
  ch->protocol_ = std::move(open->protocol);
  ch->stream_ = sid;
  ch->ordered_ = open->ordered;
  ch->reliability_type_ = open->reliability;
  ch->reliability_param_ = open->reliability_param;
  ch->state_ = DataChannel::ReadyState::kOpen;
  {
    std::lock_guard lock(send_mu_);
    if (channels_.count(sid)) {
      Log("ignoring a second DCEP open on stream %u", sid);
      return;
    }
    if (channels_.size() >= kMaxOpenChannels) {
      pending_resets_.push_back(sid);
      TryResetsLocked();
      Log("refusing data channel on stream %u: too many channels", sid);
      return;
    }
    channels_[sid] = ch;
    // The ACK goes out ordered, ahead of anything the owner sends on it.
    QueueLocked(ch, kPpidControl, DcepAck(), false);
    FlushLocked();
  }
  Deliver("OnDataChannel", on_channel, ch);
  if (ch->state_ == DataChannel::ReadyState::kOpen) Deliver("DataChannel.OnOpen", ch->on_open_);
}

void Core::ChannelsEnded() {
  std::vector<std::shared_ptr<DataChannel>> closed;
  {
    std::lock_guard lock(send_mu_);
    for (auto& [sid, ch] : channels_) {
      ch->state_ = DataChannel::ReadyState::kClosed;
      closed.push_back(ch);
    }
    channels_.clear();
    queue_.clear();
    queued_total_ = 0;
  }
  for (auto& ch : closed) Deliver("DataChannel.OnClose", ch->on_close_);
}

void Core::QueueLocked(const std::shared_ptr<DataChannel>& ch, uint32_t ppid, std::string payload,
                       bool counted) {
  size_t n = counted ? payload.size() : 0;
  queue_.push_back(Outgoing{ch, ppid, counted, std::move(payload), 0});
  ch->queued_bytes_ += n;
  queued_total_ += n;
  UpdateBufferedLocked(*ch, nullptr);
}

void Core::UpdateBufferedLocked(DataChannel& ch, std::vector<std::shared_ptr<DataChannel>>* low) {
  size_t amount = ch.queued_bytes_ + ch.in_flight_bytes_;
  ch.buffered_ = amount;
  size_t threshold = ch.threshold_;
  if (amount > threshold) {
    ch.above_threshold_ = true;
  } else if (ch.above_threshold_) {
    ch.above_threshold_ = false;
    if (low) low->push_back(ch.shared_from_this());
  }
}

void Core::FlushLocked() {
  if (!sock_ || !sctp_up_) return;
  OutputBatch batch(this);
  while (!queue_.empty()) {
    Outgoing& m = queue_.front();
    DataChannel& ch = *m.ch;
    sctp_sendv_spa spa{};
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
    spa.sendv_sndinfo.snd_sid = ch.stream_;
    spa.sendv_sndinfo.snd_ppid = htonl(m.ppid);
    // EOR on every piece: a piece that usrsctp takes only in part stays
    // unfinished, and the rest follows from the head of the queue.
    spa.sendv_sndinfo.snd_flags = SCTP_EOR;
    if (m.ppid != kPpidControl) {
      if (!ch.ordered_) spa.sendv_sndinfo.snd_flags |= SCTP_UNORDERED;
      if (ch.reliability_type_ == 0x01 || ch.reliability_type_ == 0x02) {
        spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
        spa.sendv_prinfo.pr_policy =
            ch.reliability_type_ == 0x01 ? SCTP_PR_SCTP_RTX : SCTP_PR_SCTP_TTL;
        spa.sendv_prinfo.pr_value = ch.reliability_param_;
      }
    }
    size_t left = m.payload.size() - m.offset;
    ssize_t n = usrsctp_sendv(sock_, m.payload.data() + m.offset, left, nullptr, 0, &spa,
                              sizeof spa, SCTP_SENDV_SPA, 0);
    if (n < 0) {
      if (errno == EWOULDBLOCK || errno == EAGAIN) break;
      // A stream being reset or a dead association: the message is lost,
      // as it would be in a browser.
      size_t dropped = m.counted ? left : 0;
      ch.queued_bytes_ -= dropped;
      queued_total_ -= dropped;
      UpdateBufferedLocked(ch, nullptr);
      queue_.pop_front();
      continue;
    }
    size_t taken = static_cast<size_t>(n);
    m.offset += taken;
    if (m.counted && taken) {
      ch.queued_bytes_ -= taken;
      queued_total_ -= taken;
      ch.in_flight_bytes_ += taken;
      in_flight_.push_back(InFlight{m.ch, taken});
      in_flight_total_ += taken;
    }
    if (m.offset < m.payload.size()) break;
    queue_.pop_front();
  }
  if (!close_after_flush_.empty()) {
    auto pending = std::move(close_after_flush_);
    close_after_flush_.clear();
    for (auto& ch : pending) {
      if (ch->queued_bytes_ == 0)
        pending_resets_.push_back(ch->stream_);
      else
        close_after_flush_.push_back(ch);
    }
    TryResetsLocked();
  }
}

void Core::TryResetsLocked() {
  if (pending_resets_.empty() || !sock_) return;
  std::sort(pending_resets_.begin(), pending_resets_.end());
  pending_resets_.erase(std::unique(pending_resets_.begin(), pending_resets_.end()),
                        pending_resets_.end());
  size_t len = sizeof(sctp_reset_streams) + pending_resets_.size() * sizeof(uint16_t);
  std::vector<uint8_t> buf(len);
  auto* srs = reinterpret_cast<sctp_reset_streams*>(buf.data());
  srs->srs_assoc_id = SCTP_ALL_ASSOC;
  srs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  srs->srs_number_streams = static_cast<uint16_t>(pending_resets_.size());
  for (size_t i = 0; i < pending_resets_.size(); ++i) srs->srs_stream_list[i] = pending_resets_[i];
  if (usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, srs,
                         static_cast<socklen_t>(len)) == 0) {
    pending_resets_.clear();
  }
  // Otherwise a reset is still in progress; the next stream-reset event or
  // silence tick tries again.
}

void Core::LoopFlush() {
  std::vector<std::shared_ptr<DataChannel>> low;
  {
    std::lock_guard lock(send_mu_);
    int64_t free_space = last_sb_free_;
    {
      int64_t outstanding = std::max<int64_t>(0, sndbuf_ - free_space);
      std::map<DataChannel*, std::shared_ptr<DataChannel>> touched;
      // What SCTP still holds is the newest part of what we handed it, so
      // the oldest records are the acknowledged ones.
      while (!in_flight_.empty() && static_cast<int64_t>(in_flight_total_) > outstanding) {
        InFlight& f = in_flight_.front();
        size_t acked =
            std::min<size_t>(f.bytes, in_flight_total_ - static_cast<size_t>(outstanding));
        f.bytes -= acked;
        in_flight_total_ -= acked;
        f.ch->in_flight_bytes_ -= acked;
        touched[f.ch.get()] = f.ch;
        if (f.bytes == 0) in_flight_.pop_front();
      }
      FlushLocked();
      for (auto& [raw, ch] : touched) UpdateBufferedLocked(*ch, &low);
    }
  }
  for (auto& ch : low) Deliver("DataChannel.OnBufferedAmountLow", ch->on_buffered_low_);
}

Status Core::Send(const std::shared_ptr<DataChannel>& ch, bool binary, std::string_view data) {
  if (user_closed_) return Fail("peer connection is closed");
  if (ch->state_ != DataChannel::ReadyState::kOpen) return Fail("data channel is not open");
  if (data.size() > remote_max_message_)
    return Fail(Sprintf("message of %zu bytes is larger than the peer accepts (%zu)", data.size(),
                        remote_max_message_));
  uint32_t ppid = binary ? kPpidBinary : kPpidString;
  std::string payload(data);
  bool counted = true;
  if (data.empty()) {
    // An empty message travels as one zero byte under its own identifier.
    ppid = binary ? kPpidBinaryEmpty : kPpidStringEmpty;
    payload.assign(1, '\0');
    counted = false;
  }
  std::lock_guard lock(send_mu_);
  if (queued_total_ + data.size() > kMaxQueuedSendBytes) return Fail("send queue is full");
  QueueLocked(ch, ppid, std::move(payload), counted);
  FlushLocked();
  UpdateBufferedLocked(*ch, nullptr);
  return {};
}

void Core::CloseChannel(const std::shared_ptr<DataChannel>& ch) {
  std::lock_guard lock(send_mu_);
  if (ch->state_ != DataChannel::ReadyState::kOpen) return;
  ch->state_ = DataChannel::ReadyState::kClosing;
  if (ch->queued_bytes_ > 0) {
    close_after_flush_.push_back(ch);
  } else {
    pending_resets_.push_back(ch->stream_);
    TryResetsLocked();
  }
}

void Core::SilenceCheck() {
  if (user_closed_) return;
  {
    std::lock_guard lock(send_mu_);
    TryResetsLocked();
  }
  auto s = State();
  if (s == PeerConnectionState::kNew || s == PeerConnectionState::kFailed ||
      s == PeerConnectionState::kClosed)
    return;
  int64_t silent = NowMs() - last_rx_ms_;
  if (silent >= config_.timing.failed_timeout.count()) {
    ChannelsEnded();
    SetState(PeerConnectionState::kFailed, "no packet from the peer");
  } else if (s == PeerConnectionState::kConnected &&
             silent >= config_.timing.disconnected_timeout.count()) {
    SetState(PeerConnectionState::kDisconnected, "no packet from the peer");
  }
}

void Core::SetState(PeerConnectionState s, const char* why) {
  {
    std::lock_guard lock(state_mu_);
    if (state_ == s || state_ == PeerConnectionState::kFailed ||
        state_ == PeerConnectionState::kClosed)
      return;
    state_ = s;
  }
  if (user_closed_) return;
  Log("connection state %s (%s)", StateName(s), why);
  if (s == PeerConnectionState::kConnected) {
    if (auto pair = GetSelectedPair())
      Log("selected pair local=%s (%s/%s) <-> remote=%s (%s/%s)", pair->local.address.c_str(),
          pair->local.type.c_str(), pair->local.protocol.c_str(), pair->remote.address.c_str(),
          pair->remote.type.c_str(), pair->remote.protocol.c_str());
  }
  if (OnLoop()) {
    Deliver("OnConnectionStateChange", on_state, s);
  } else {
    Post([this, s] { Deliver("OnConnectionStateChange", on_state, s); });
  }
}

void Core::Close() {
  if (user_closed_.exchange(true)) return;
  {
    std::lock_guard lock(state_mu_);
    state_ = PeerConnectionState::kClosed;
  }
  struct socket* sock = nullptr;
  {
    std::lock_guard lock(send_mu_);
    std::swap(sock, sock_);
    queue_.clear();
    in_flight_.clear();
    // Closed without a word: nothing is reported after Close, but a sender
    // that looks sees the channel is gone.
    for (auto& [sid, ch] : channels_) ch->state_ = DataChannel::ReadyState::kClosed;
    for (auto& ch : close_after_flush_) ch->state_ = DataChannel::ReadyState::kClosed;
    channels_.clear();
    close_after_flush_.clear();
  }
  // Tell the peer: an ABORT (SO_LINGER 0) and a DTLS close_notify. The
  // socket is closed on the loop (see CloseSctpSocket), and the registry
  // entry goes after it, so the ABORT still finds its way out.
  auto farewell = [this, sock] {
    if (sock) CloseSctpSocket(sock);
    if (dtls_) SendDatagrams(dtls_->Shutdown().datagrams);
    usrsctp_deregister_address(reinterpret_cast<void*>(id_));
    std::lock_guard lock(g_registry_mu);
    g_registry->erase(id_);
  };
  if (!loop_ || !thread_.joinable()) {
    farewell();  // the loop never ran: nothing else can touch the socket
    return;
  }
  auto last = [this, farewell] {
    farewell();
    g_main_loop_quit(loop_);  // the loop ends once the running callback returns
  };
  if (OnLoop()) {
    last();
    thread_.detach();  // we are inside a callback on the loop
  } else {
    Post(last);
    thread_.join();
  }
}

// ---- public wrappers ----

const char* DataChannel::readyState() const {
  switch (state_.load()) {
    case ReadyState::kConnecting:
      return "connecting";
    case ReadyState::kOpen:
      return "open";
    case ReadyState::kClosing:
      return "closing";
    case ReadyState::kClosed:
      return "closed";
  }
  return "closed";
}

Status DataChannel::SendText(std::string_view data) {
  auto core = core_.lock();
  if (!core) return Fail("peer connection is closed");
  return core->Send(shared_from_this(), false, data);
}

Status DataChannel::SendBinary(std::string_view data) {
  auto core = core_.lock();
  if (!core) return Fail("peer connection is closed");
  return core->Send(shared_from_this(), true, data);
}

size_t DataChannel::BufferedAmount() const {
  return buffered_.load();
}
void DataChannel::SetBufferedAmountLowThreshold(size_t bytes) {
  threshold_ = bytes;
}
size_t DataChannel::BufferedAmountLowThreshold() const {
  return threshold_.load();
}

void DataChannel::Close() {
  if (auto core = core_.lock()) core->CloseChannel(shared_from_this());
}

PeerConnection::~PeerConnection() {
  Close();
}

Result<std::string> PeerConnection::SetRemoteOffer(std::string_view offer_sdp) {
  return core_->SetRemoteOffer(offer_sdp);
}
Status PeerConnection::AddRemoteCandidate(const IceCandidate& candidate) {
  return core_->AddRemoteCandidate(candidate);
}
PeerConnectionState PeerConnection::State() const {
  return core_->State();
}
std::optional<SelectedPair> PeerConnection::GetSelectedPair() const {
  return core_->GetSelectedPair();
}
void PeerConnection::Close() {
  core_->Close();
}
void PeerConnection::SetOnLocalCandidate(std::function<void(const IceCandidate&)> fn) {
  core_->on_candidate.Set(std::move(fn));
}
void PeerConnection::SetOnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> fn) {
  core_->on_channel.Set(std::move(fn));
}
void PeerConnection::SetOnConnectionStateChange(std::function<void(PeerConnectionState)> fn) {
  core_->on_state.Set(std::move(fn));
}

Result<std::shared_ptr<PeerConnection>> NewPeerConnection(PeerConnectionConfig config) {
  auto core = std::make_shared<Core>(std::move(config));
  if (auto st = core->Start(); !st) {
    core->Close();
    return std::unexpected(st.error());  // the caller says what failed
  }
  return std::make_shared<PeerConnection>(std::move(core));
}

}  // namespace vantrel::webrtc
