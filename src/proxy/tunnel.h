// Tunnel carries TCP streams between the phone and servers on this
// computer's loopback interface, multiplexed over the proxy data channel.
// Each message is one frame: type (open, data, close), a 4-byte stream id
// chosen by the phone, and a body. HandleFrame is called on the channel's
// delivery thread and never blocks on a local server; CloseAll may be called
// from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/error.h"
#include "proxy/whitelist.h"

namespace vantrel {

class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  using SendFunc = std::function<Status(std::string frame)>;

  Tunnel(std::shared_ptr<WhitelistManager> whitelist, SendFunc send);

  void HandleFrame(std::string_view frame);
  // Closes every stream at once (each gets its close frame, if the channel
  // still takes it); used when the tunnel's peer connection goes away.
  void CloseAll();

  size_t StreamCount() const;

  struct Stream;

 private:
  void openStream(uint32_t id, uint16_t port, std::string_view host);
  void dial(uint32_t id, std::shared_ptr<Stream> st, uint16_t port);
  void writeLoop(uint32_t id, std::shared_ptr<Stream> st);
  void readPump(uint32_t id, std::shared_ptr<Stream> st);
  // Closes the stream if it is still the one recorded under id.
  void closeStream(uint32_t id, const std::shared_ptr<Stream>& st);
  void sendClose(uint32_t id);

  std::shared_ptr<WhitelistManager> whitelist_;
  SendFunc send_;
  mutable std::mutex mu_;
  std::unordered_map<uint32_t, std::shared_ptr<Stream>> streams_;
};

std::shared_ptr<Tunnel> NewTunnel(std::shared_ptr<WhitelistManager> whitelist,
                                  Tunnel::SendFunc send);

// Frames as the phone sends them (also used by tests and the browser phone's
// reference tooling).
std::string MakeFrame(unsigned char type, uint32_t id, std::string_view body = {});
std::string MakeOpenFrame(uint32_t id, uint16_t port, std::string_view host);

}  // namespace vantrel
