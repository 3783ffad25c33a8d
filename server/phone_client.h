// A minimal phone for the reference server: it speaks the phone side of
// PROTOCOL.md over a plain WebSocket, one blocking call at a time. The tests
// and the benchmark use it to stand in for the phone app.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace vantrel::server {

// Threads: one thread at a time.
class PhoneClient {
 public:
  // Dial connects to ws://host:port/path and completes the upgrade.
  static Result<std::unique_ptr<PhoneClient>> Dial(
      const std::string& host, uint16_t port, const std::string& path = "/ws",
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~PhoneClient();

  // Join sends {"type":"join-room","roomId":room,"data":{"role":"phone","pin":pin}}.
  Status Join(const std::string& room, const std::string& pin);
  // Send writes an envelope; data, when given, goes into `data` unchanged.
  Status Send(std::string_view type, const std::string& room,
              std::optional<std::string_view> rawData = std::nullopt);
  // Raw frames, for the bad-input cases.
  Status SendText(std::string_view text);
  Status SendBinary(std::string_view data);

  // Read returns the next message, or an error when the connection ends or
  // nothing arrives in time (a timed-out read stays pending for the next call).
  Result<std::string> Read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // ReadJson reads the next message as a JSON object.
  Result<Json> ReadJson(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  void Close();

 private:
  PhoneClient();
  Status Write(std::string_view data, bool binary, std::chrono::milliseconds timeout);

  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::beast::flat_buffer buf_;
  bool reading_ = false;
  bool readDone_ = false;
  boost::beast::error_code readError_;
};

}  // namespace vantrel::server
