// App is the one application object of the agent: it owns the session
// identity, the port whitelist and (as they arrive) the signaling client,
// the peer connection, the terminals and the guests, and it reports changes
// to the user interface through emit(). Bound operations may be called from
// any thread; startupCore runs once, on the thread that starts the agent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/identity.h"
#include "app/terminal.h"
#include "attachments/attachments.h"
#include "common/json.h"
#include "common/timer.h"
#include "proxy/whitelist.h"

namespace vantrel {

class Manager;
class Tunnel;
namespace signaling {
class Client;
}
namespace webrtc {
struct IceServer;
}
using ICEServer = webrtc::IceServer;

// The default ICE server list (the public STUN server).
std::vector<ICEServer> stunOnlyServers();
// The servers of a "turn-credentials" frame; empty when it does not decode.
std::vector<ICEServer> parseICEServers(std::string_view frame);

class App : public std::enable_shared_from_this<App> {
 public:
  // Set before start.
  bool headless = false;
  std::vector<int64_t> initialPorts;
  // Receives UI events in window mode (the window shell's bridge); an empty
  // sink drops them.
  std::function<void(const std::string& name, const std::vector<OrderedJson>& values)> emitGUI;

  // Start-up shared by both run modes.
  void startupCore();
  // Headless teardown on a signal: closes the session's connections and
  // terminals (guest sessions are left to the process exit).
  void shutdownHeadless();

  // Bound operations.
  OrderedJson GetSessionInfo() const;
  OrderedJson RefreshSession();
  std::vector<PortEntry> GetPorts() const;
  void AddPort(int64_t port);
  void RemovePort(int64_t port);
  void TogglePort(int64_t port, bool active);
  int64_t DetectMetro() const;

  // UI events: the console form in headless mode, the window otherwise.
  void emit(const std::string& name, std::vector<OrderedJson> values = {});
  void headlessEmit(const std::string& name, const std::vector<OrderedJson>& values);
  void printPairingQR() const;

  // Session duration limit chosen by the phone, in minutes; 0 means none.
  int64_t GetTimeout() const;
  void SetTimeout(int64_t minutes);
  // The kill switch: tells the phone, then rotates the session.
  void KillSession();
  // The session clock starts (or a new window opens) when the phone connects.
  void onSessionConnected();
  // Length of one minute of the session limit; tests shorten it.
  std::chrono::steady_clock::duration minuteLength = std::chrono::minutes(1);

  // Terminals.
  std::shared_ptr<Terminal> getTerminal(const std::string& id) const;
  std::shared_ptr<Terminal> getOrCreateTerminal(const std::string& id);
  void closeTerminal(const std::string& id);
  void closeAllTerminals();
  // Control messages from the phone on a terminal channel.
  void handleTerminalMessage(const std::string& id, std::string_view message);
  // Messages of the file channel.
  void handleFileMessage(std::string_view message, bool isString);

  // The owner's current peer-connection manager, or null.
  std::shared_ptr<Manager> currentManager() const;
  void setManager(std::shared_ptr<Manager> m);

  // The signaling server URL; tests may point it elsewhere before start.
  std::function<std::string()> signalingURL;
  std::shared_ptr<signaling::Client> signalingClient() const;

  // Makes an unstarted shell provider; tests may replace it before start.
  std::function<std::shared_ptr<Provider>()> providerFactory;

  SessionIdentity identity() const;
  int64_t testMaxMin() const { return testMaxMin_; }
  std::shared_ptr<WhitelistManager> whitelist() const { return whitelist_; }
  // Absent when the attachments folder could not be resolved at start-up.
  std::shared_ptr<Receiver> attachRx() const { return attachRx_; }

 private:
  void emitPortsUpdated();
  std::shared_ptr<Provider> newProvider();
  void startTerminalReadLoop(const std::shared_ptr<Terminal>& term);
  void sendTerminalOutput(const std::string& id, std::string_view bytes);
  void replay(const std::shared_ptr<Terminal>& term);
  void fileReply(const Json& reply);
  void installSignalingHandlers(signaling::Client& c);
  void requestTurnAndSetup();
  void onTurnCredentials(std::vector<ICEServer> servers);
  void applyRemoteCandidate(const std::string& candidate);
  void setupWebRTC(std::vector<ICEServer> servers);
  void armSessionTimerLocked();
  void stopSessionTimersLocked();
  void softDisconnect();
  void onConnectionState(const std::shared_ptr<Manager>& bound, const std::string& state);
  std::optional<std::vector<int64_t>> activePorts() const;
  void sendPortsList(const std::string& id);
  void checkPort(const std::string& id, int64_t port);

  int64_t testMaxMin_ = 0;  // set once in startupCore
  std::shared_ptr<WhitelistManager> whitelist_ = NewWhitelistManager();
  std::shared_ptr<Receiver> attachRx_;  // set once in startupCore

  // The identity changes at every rotation while other threads read it;
  // the lock is held only to copy it, so readers see id and PIN together.
  mutable std::mutex identityMu_;
  SessionIdentity identity_;

  std::mutex rotationMu_;  // held across a whole rotation

  mutable std::mutex sigMu_;  // held only to read or swap the client
  std::shared_ptr<signaling::Client> sigClient_;

  mutable std::mutex sessionMu;
  int64_t timeoutMinutes_ = 0;
  std::chrono::steady_clock::time_point sessionConnectedAt_{};
  std::shared_ptr<Timer> sessionMaxTimer_;
  std::shared_ptr<Timer> sessionWarnTimer_;
  bool pendingNewWindow_ = false;

  std::mutex connMu;  // the relay-credential exchange
  std::vector<ICEServer> iceServers_;
  std::optional<std::string> pendingOffer_;
  // The phone trickles its candidates right after the offer; while the offer
  // waits for relay credentials they wait with it, since the manager that is
  // current then is about to be replaced and would drop them.
  std::vector<std::string> pendingCandidates_;
  bool applyingHeldOffer_ = false;  // candidates keep waiting until it is applied
  bool awaitingTurn_ = false;
  std::shared_ptr<Timer> turnTimer_;

  std::mutex setupMu;               // serialises manager rebuilds
  std::shared_ptr<Tunnel> tunnel_;  // the current manager's proxy (atomic access)

  // Swapped when the peer connection is rebuilt; readers copy it under the
  // lock and use the copy.
  mutable std::mutex mgrMu;
  std::shared_ptr<Manager> webrtcManager_;

  mutable std::mutex termMu;
  std::unordered_map<std::string, std::shared_ptr<Terminal>> terminals;

  // Used only by the file channel's handler, one message at a time.
  int64_t fileChunkN_ = 0;
};

std::shared_ptr<App> NewApp();

}  // namespace vantrel
