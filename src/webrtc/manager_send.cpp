// Send operations of the manager: chunked terminal output with flow control,
// in-band control frames, proxy frames and file-channel replies.
#include "common/log.h"
#include "common/strings.h"
#include "terminal/utf8split.h"
#include "webrtc/manager.h"
#include "webrtc/manager_limits.h"

namespace vantrel {

using namespace manager;

namespace {

bool IsOpen(const webrtc::DataChannel& dc) {
  return std::string_view(dc.readyState()) == "open";
}

std::string ControlFrame(std::string_view json) {
  std::string frame(kControlPrefix);
  frame.append(json);
  return frame;
}

}  // namespace

// Waits until the channel's queue is at or below ceiling. The channel's
// buffered-amount-low event (its threshold is the ceiling) wakes the sender
// as soon as there is room; the 5 ms timeout is the fallback look. A wait
// never outlives its channel or the manager: once the channel is no longer
// open, or Close has run, it ends with an error instead of waiting for bytes
// that will never drain.
Status Manager::waitForRoom(const webrtc::DataChannel& dc, size_t ceiling) {
  if (dc.BufferedAmount() <= ceiling) return {};
  std::unique_lock lock(flowMu_);
  while (dc.BufferedAmount() > ceiling) {
    if (closed_) return Fail("peer connection is closed");
    if (!IsOpen(dc)) return Fail("data channel closed while waiting for its queue to drain");
    flowCv_.wait_for(lock, kFlowControlPoll);
  }
  return {};
}

// Taking the lock between a waiter's check and its sleep means a wake-up
// cannot fall in that gap and be lost.
void Manager::wakeSenders() {
  { std::lock_guard lock(flowMu_); }
  flowCv_.notify_all();
}

std::shared_ptr<webrtc::DataChannel> Manager::terminalChannel(const std::string& id) const {
  std::shared_lock lock(termMu);
  auto it = termChannels.find(id);
  return it == termChannels.end() ? nullptr : it->second;
}

std::shared_ptr<std::mutex> Manager::sendLock(const std::string& id) {
  std::unique_lock lock(termMu);
  auto it = termSendMu.find(id);
  if (it != termSendMu.end()) return it->second;
  auto mu = std::make_shared<std::mutex>();
  // The channel may have closed since the caller looked it up (output racing
  // the phone closing a terminal). Its entries are gone then, and recording a
  // lock now would keep one for every terminal that ever closed that way; the
  // send fails on the closed channel anyway.
  if (termChannels.contains(id)) termSendMu.emplace(id, mu);
  return mu;
}

std::shared_ptr<webrtc::DataChannel> Manager::proxyChannel() const {
  std::lock_guard lock(channelMu_);
  return proxyChannel_;
}

std::shared_ptr<webrtc::DataChannel> Manager::fileChannel() const {
  std::lock_guard lock(channelMu_);
  return fileChannel_;
}

Status Manager::SendToTerminal(const std::string& id, std::string_view payload) {
  auto dc = terminalChannel(id);
  if (!dc) return Fail("terminal channel " + Quote(id) + " not found");
  if (!IsValidUtf8(payload))
    Logf(
        "Terminal %s: WARNING: sending non-UTF-8 payload (%zu bytes) \u2014 the iOS client will "
        "drop affected frames",
        id.c_str(), payload.size());
  auto mu = sendLock(id);
  std::lock_guard hold(*mu);
  std::string_view rest = payload;
  while (!rest.empty()) {
    std::string_view chunk = rest;
    if (rest.size() >= kTerminalChunk) {
      auto [complete, held] = SplitAtRuneBoundary(rest.substr(0, kTerminalChunk));
      chunk = complete.empty() ? rest.substr(0, kTerminalChunk) : complete;
    }
    Status st = waitForRoom(*dc, kTerminalBufferedCeiling);
    if (st) st = dc->SendText(chunk);
    if (!st) {
      Logf("Terminal %s: send failed after %zu byte(s) still queued: %s", id.c_str(), rest.size(),
           st.error().message().c_str());
      return FailWrap("failed to send chunk", st.error());
    }
    rest.remove_prefix(chunk.size());
  }
  return {};
}

Status Manager::SendControlToTerminal(const std::string& id, std::string_view json) {
  auto dc = terminalChannel(id);
  if (!dc) return Fail("terminal channel " + Quote(id) + " not found");
  return dc->SendText(ControlFrame(json));
}

void Manager::BroadcastControl(std::string_view json) {
  std::vector<std::shared_ptr<webrtc::DataChannel>> all;
  {
    std::shared_lock lock(termMu);
    for (const auto& [id, dc] : termChannels) all.push_back(dc);
  }
  std::string frame = ControlFrame(json);
  for (const auto& dc : all) (void)dc->SendText(frame);
}

Status Manager::SendProxy(std::string_view frame) {
  auto dc = proxyChannel();
  if (!dc) return Fail("proxy channel is not initialized");
  if (auto st = waitForRoom(*dc, kProxyBufferedCeiling); !st) return st;
  return dc->SendBinary(frame);
}

Status Manager::SendFileControl(std::string_view json) {
  auto dc = fileChannel();
  if (!dc) return Fail("file channel is not initialized");
  return dc->SendText(json);
}

}  // namespace vantrel
